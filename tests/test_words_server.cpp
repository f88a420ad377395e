// The words the server handles itself, seen from outside: the real binary
// on a copy of the sample world, clients over loopback TCP. Climbing from
// the cave's rope spot and between floors, summoning, finding a player, the
// spellbook, buying the cottage, its guest list, leaving a house, and the
// staff restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <utility>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const SampleCharacter SELWYN{444444, "Selwyn", "quellmark4"};
const uint16_t SPELLBOOK_CLIENT_ID = 401;

struct Pos {
    uint16_t x = 0, y = 0;
    uint8_t z = 0;
};

// The client numbers effects from 1.
Body effect(const Pos& pos, uint8_t type)
{
    return BodyWriter().u8(0x83).u16(pos.x).u16(pos.y).u8(pos.z).u8(static_cast<uint8_t>(type + 1)).body();
}

Body message(uint8_t mclass, const std::string& text)
{
    return BodyWriter().u8(0xB4).u8(mclass).str(text).body();
}

bool receives(Connection& connection, const Body& part, int timeoutMs = 5000)
{
    return !waitForPacket(connection, [&](const Body& body) { return contains(body, part); }, timeoutMs).empty();
}

// Every part arrives, in one packet or several.
bool receivesAll(Connection& connection, const std::vector<Body>& parts, int timeoutMs = 5000)
{
    std::vector<bool> seen(parts.size(), false);
    const auto all = [&] { return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }); };
    waitForPacket(
        connection,
        [&](const Body& body) {
            for (size_t i = 0; i < parts.size(); ++i)
                seen[i] = seen[i] || contains(body, parts[i]);
            return all();
        },
        timeoutMs);
    return all();
}

void startAt(const SampleWorld& world, const std::string& file, const Pos& pos)
{
    placeCharacter(world.file("data/players/" + file), pos.x, pos.y, pos.z);
}

// Logs out and waits until the character file holds the text.
std::string logOutAndRead(const SampleWorld& world, Connection& connection, const std::string& file,
                          const std::string& wanted)
{
    connection.sendBody(logoutRequest());
    connection.readUntilClosed(5000);
    std::string saved;
    for (int tries = 0; tries < 100 && saved.find(wanted) == std::string::npos; ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        saved = readWholeFile(world.file("data/players/" + file));
    }
    return saved;
}

// The gold a character file holds in coins of every worth.
long long coinsIn(const std::string& file)
{
    const std::pair<const char*, long long> coins[] = {{"2148", 1}, {"2152", 100}, {"2160", 10000}};
    long long sum = 0;
    for (const auto& [id, worth] : coins) {
        const std::string start = std::string("<item id=\"") + id + "\" count=\"";
        for (size_t at = file.find(start); at != std::string::npos; at = file.find(start, at + 1))
            sum += std::stoll(file.substr(at + start.size())) * worth;
    }
    return sum;
}

} // namespace

// Selwyn (premium, 35 mana) on the rope spot of the cave climbs out to the
// square south of it on the ground floor.
TEST(WordsServer, ExaniTeraClimbsFromTheRopeSpot)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    startAt(world, "selwyn.xml", Pos{171, 44, 8});
    Connection selwyn = enterAs(world, SELWYN);
    ASSERT_TRUE(selwyn.sendBody(say("exani tera")));
    EXPECT_TRUE(receives(selwyn, effect(Pos{171, 45, 7}, 10)));
    const std::string saved = logOutAndRead(world, selwyn, "selwyn.xml", "<spawn x=\"171\" y=\"45\" z=\"7\"/>");
    EXPECT_NE(saved.find("<spawn x=\"171\" y=\"45\" z=\"7\"/>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<mana now=\"15\""), std::string::npos) << saved;
}

// Over the gap in the tower's upper floor Selwyn climbs down to the south,
// onto the ramp below, and back up to the north, each with the flash at
// both ends.
TEST(WordsServer, ExaniHurDownAndUpChangeTheFloor)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    startAt(world, "selwyn.xml", Pos{169, 38, 6});
    editCharacter(world, "selwyn.xml", "maglevel=\"0\"", "maglevel=\"3\"");
    editCharacter(world, "selwyn.xml", "<mana now=\"35\" max=\"35\"", "<mana now=\"200\" max=\"200\"");
    Connection selwyn = enterAs(world, SELWYN);
    ASSERT_TRUE(selwyn.sendBody(say("exani hur down")));
    EXPECT_TRUE(receivesAll(selwyn, {effect(Pos{169, 38, 6}, 10), effect(Pos{169, 39, 7}, 10)}));
    // Turn north and go up again.
    ASSERT_TRUE(selwyn.sendBody(BodyWriter().u8(0x6F).body()));
    ASSERT_TRUE(selwyn.sendBody(say("exani hur up")));
    EXPECT_TRUE(receivesAll(selwyn, {effect(Pos{169, 39, 7}, 10), effect(Pos{169, 38, 6}, 10)}));
    const std::string saved = logOutAndRead(world, selwyn, "selwyn.xml", "lastlogout=\"1");
    EXPECT_NE(saved.find("<spawn x=\"169\" y=\"38\" z=\"6\"/>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<mana now=\"100\""), std::string::npos) << saved;
}

// Selwyn, a druid with 300 mana outside the protection zone, summons a rat
// for 200 mana.
TEST(WordsServer, UtevoResPlacesASummonForItsMana)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    startAt(world, "selwyn.xml", Pos{145, 50, 7});
    editCharacter(world, "selwyn.xml", "<mana now=\"35\" max=\"35\"", "<mana now=\"300\" max=\"300\"");
    Connection selwyn = enterAs(world, SELWYN);
    ASSERT_TRUE(selwyn.sendBody(say("utevo res \"Rat")));
    EXPECT_TRUE(receives(selwyn, BodyWriter().str("Rat").body()));
    const std::string saved = logOutAndRead(world, selwyn, "selwyn.xml", "<mana now=\"100\"");
    EXPECT_NE(saved.find("<mana now=\"100\" max=\"300\""), std::string::npos) << saved;
}

// Aldric in the temple finds Brann west of him; outside every house Brann
// is told that he is in none.
TEST(WordsServer, ExivaFindsAPlayerAndAlanaSioOutsideAHouseIsRefused)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    startAt(world, "brann.xml", Pos{145, 50, 7});
    editCharacter(world, "aldric.xml", "<mana now=\"35\" max=\"35\"", "<mana now=\"100\" max=\"100\"");
    Connection brann = enterAs(world, BRANN);
    Connection aldric = enterAs(world, ALDRIC);
    ASSERT_TRUE(aldric.sendBody(say("exiva \"brann")));
    EXPECT_TRUE(receives(aldric, message(22, "brann is to the west.")));
    ASSERT_TRUE(aldric.sendBody(say("exiva \"Bra~")));
    EXPECT_TRUE(receives(aldric, message(22, "Brann is to the west.")));

    ASSERT_TRUE(brann.sendBody(say("alana sio")));
    EXPECT_TRUE(receives(brann, message(23, "You are not in a house.")));
}

// Brann's spellbook opens as a writable window listing the spell he learned.
TEST(WordsServer, UsedSpellbookOpensItsWindow)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    editCharacter(world, "brann.xml", "<slot slotid=\"6\">", "<slot slotid=\"5\"><item id=\"2175\"/></slot><slot slotid=\"6\">");
    editCharacter(world, "brann.xml", "<spells/>", "<spells><spell words=\"utevo lux\"/></spells>");
    Connection brann = enterAs(world, BRANN);
    ASSERT_TRUE(brann.sendBody(
        BodyWriter().u8(0x82).u16(0xFFFF).u16(5).u8(0).u16(SPELLBOOK_CLIENT_ID).u8(0).u8(0).body()));
    const std::string text = "'light' \xB7 'utevo lux' \xB7 mana: 20 \xB7 level: 0\n";
    // The record: 0x96, the window's number, the item, the length and the text.
    const Body window =
        BodyWriter().u16(SPELLBOOK_CLIENT_ID).u16(static_cast<uint16_t>(text.size())).str(text).body();
    const Body seen = waitForPacket(brann, [&](const Body& body) { return contains(body, window); });
    ASSERT_FALSE(seen.empty());
    const auto at = std::search(seen.begin(), seen.end(), window.begin(), window.end());
    ASSERT_GE(at - seen.begin(), 5);
    EXPECT_EQ(*(at - 5), 0x96);
}

// The cottage without an owner: Selwyn, premium with five crystal coins,
// buys it at its door for 42 squares at 1000 gold; the house file names her
// at once and the gold is gone.
TEST(WordsServer, PremiumPlayerWithGoldBuysTheCottage)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    world.server().stop();
    writeFile(world.file("data/houses/cottage.xml"),
              "<?xml version=\"1.0\"?>\n<house><frontdoor x=\"150\" y=\"61\" z=\"7\"/><guest name=\"Mirela\"/></house>\n");
    startAt(world, "selwyn.xml", Pos{151, 61, 7});
    BackgroundServer server(world.path());
    ASSERT_TRUE(server.waitFor(" npcs online.\n")) << server.output();

    Connection selwyn = enterAs(world, SELWYN);
    ASSERT_TRUE(selwyn.sendBody(say("!pricehouse")));
    EXPECT_TRUE(receives(selwyn, message(19, " The price of this house is 42000 pieces of gold ")));
    ASSERT_TRUE(selwyn.sendBody(say("!buyhouse")));
    EXPECT_TRUE(receives(selwyn, message(19, "You bought a house.")));
    // The house file is written by the writer thread a moment later.
    std::string house;
    for (int tries = 0; tries < 100 && house.find("Selwyn") == std::string::npos; ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        house = readWholeFile(world.file("data/houses/cottage.xml"));
    }
    EXPECT_NE(house.find("<owner name=\"Selwyn\"/>"), std::string::npos) << house;
    EXPECT_NE(house.find("<guest name=\"Mirela\"/>"), std::string::npos) << house;
    ASSERT_TRUE(selwyn.sendBody(say("!buyhouse")));
    EXPECT_TRUE(receives(selwyn, message(19, "You own this house.")));

    const std::string saved = logOutAndRead(world, selwyn, "selwyn.xml", "lastlogout=\"1");
    EXPECT_EQ(coinsIn(saved), 50050 - 42000) << saved;
}

// Aldric, the owner, opens the guest list by "aleta sio" and makes Mirela
// and Brann its guests (the list sent with CR LF line ends): Brann walks
// in, Selwyn is not invited.
TEST(WordsServer, EditedGuestListLetsTheNewGuestIn)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    startAt(world, "aldric.xml", Pos{146, 63, 7});
    startAt(world, "brann.xml", Pos{151, 61, 7});
    startAt(world, "selwyn.xml", Pos{152, 61, 7});
    Connection aldric = enterAs(world, ALDRIC);
    ASSERT_TRUE(aldric.sendBody(say("aleta sio")));
    const std::string list = "Mirela\n";
    EXPECT_TRUE(receives(aldric, BodyWriter()
                                     .u8(0x97)
                                     .u8(0x01)
                                     .u8(0x4E)
                                     .u8(0xC5)
                                     .u16(static_cast<uint16_t>(list.size()))
                                     .str(list)
                                     .body()));
    Body answer = BodyWriter().u8(0x8A).u32(0).u16(0).u8(0).body();
    // As a client that ends its lines with CR LF sends it: the carriage
    // returns are no part of the names.
    const std::string guests = "Mirela\r\nBrann\r\n";
    answer.insert(answer.end(), guests.begin(), guests.end());
    ASSERT_TRUE(aldric.sendBody(answer));

    Connection brann = enterAs(world, BRANN);
    for (int step = 0; step < 3; ++step)
        ASSERT_TRUE(brann.sendBody(BodyWriter().u8(0x68).body()));
    const std::string inside = "<spawn x=\"148\" y=\"61\" z=\"7\"/>";
    const std::string saved = logOutAndRead(world, brann, "brann.xml", inside);
    EXPECT_NE(saved.find(inside), std::string::npos) << saved;

    Connection selwyn = enterAs(world, SELWYN);
    for (int step = 0; step < 3; ++step)
        ASSERT_TRUE(selwyn.sendBody(BodyWriter().u8(0x68).body()));
    EXPECT_TRUE(receives(selwyn, message(23, "You are not invited.")));
}

// The staff's "/reset 1" tells everyone the one-minute text, and from then
// on no character may enter.
TEST(WordsServer, ResetAnnouncesTheRestartAndRefusesLogins)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Connection aldric = enterAs(world, ALDRIC);
    Connection quill = enterAs(world, QUILL);
    ASSERT_TRUE(quill.sendBody(say("/reset 1")));
    const Body text = message(
        25, "Server is going down in 1 minute, please save your character and log out during this time.");
    EXPECT_TRUE(receives(aldric, text));
    EXPECT_TRUE(receives(quill, text));

    Body first;
    Connection brann = gameLogin(world.port(), BRANN.number, BRANN.name, BRANN.password, first);
    EXPECT_TRUE(contains(first, BodyWriter().u8(0x14).str("Server is going down, please try again later.").body()));
}

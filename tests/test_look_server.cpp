// Looking at things from outside: the real binary on a copy of the sample
// world, clients over loopback TCP. The temple bed tells its sleeper, the
// cottage door its house, staff see an item's id and square, a player sees
// himself and others; the account manager may look too, and a look that
// names nothing gets no answer. A sleeper's login frees his bed.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

struct Square {
    uint16_t x, y;
    uint8_t z;
};

Body lookRequest(const Square& at, uint16_t clientId, uint8_t stackPos = 1)
{
    return BodyWriter().u8(0x8C).u16(at.x).u16(at.y).u8(at.z).u16(clientId).u8(stackPos).body();
}

// The text of the next packet that is one information line alone, as each
// look answer goes out in a packet of its own; empty when none comes.
std::string nextLook(Connection& connection)
{
    std::string text;
    waitForPacket(connection, [&](const Body& body) {
        BodyReader in(body);
        if (in.u8() != 0xB4 || in.u8() != 22)
            return false;
        const std::string line = in.str();
        if (!in.ok() || !in.atEnd())
            return false;
        text = line;
        return true;
    });
    return text;
}

} // namespace

TEST(LookServer, BedDoorStaffSuffixAndCreatures)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();

    Body first;
    LoginView quillView, aldricView;
    Connection quill = gameLogin(world.port(), QUILL.number, QUILL.name, QUILL.password, first);
    ASSERT_TRUE(readLoginView(first, quillView));
    Connection manager = gameLogin(world.port(), KESH.number, KESH.name, KESH.password, first);
    ASSERT_EQ(parseGameLoginAnswer(first).kind, GameLoginAnswer::Kind::Accepted);
    Connection aldric = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
    ASSERT_TRUE(readLoginView(first, aldricView));
    const Square aldricAt{aldricView.x, aldricView.y, aldricView.z};

    const std::string bed = "You see a bed.\n Nobody is sleeping there.";
    const Square wall{155, 48, 7}; // the temple's north-west corner, item 1026
    struct Case {
        const char* what;
        Connection* who;
        Square at;
        uint16_t clientId;
        std::string text;
    };
    const Case cases[] = {
        {"the temple bed's head", &aldric, {156, 49, 7}, 322, bed},
        {"the temple bed's foot", &aldric, {156, 50, 7}, 323, bed},
        {"the account manager at the bed", &manager, {156, 49, 7}, 322, bed},
        {"the cottage door", &aldric, {150, 61, 7}, 196,
         "You see a door.\n It belongs to house 'cottage'.\n Aldric owns this house."},
        {"staff at a wall", &quill, wall, 188, "You see a stone wall.\nId: 1026. Pos: 155 48 7."},
        {"a player at the same wall", &aldric, wall, 188, "You see a stone wall."},
        {"a sword in the hand, near by any measure", &aldric, {0xFFFF, 5, 0}, 380,
         "You see a iron sword (Atk:14 Def:12).\nIt weighs 35.0 oz."},
        {"staff at the backpack he carries", &quill, {0xFFFF, 3, 0}, 223,
         "You see a backpack (Vol:20).\nIt weighs 18.0 oz.\nId: 3940. Pos: 65535 3 0."},
        {"oneself", &aldric, aldricAt, 99, "You see yourself. You are Knight."},
        {"another player", &quill, aldricAt, 99, "You see Aldric (Level 8). He is Knight."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.who->sendBody(lookRequest(c.at, c.clientId)));
        EXPECT_EQ(nextLook(*c.who), c.text);
    }

    // Looks that name nothing: a closed container, an empty inventory slot,
    // a square without a tile. The next answer is the bed's.
    SCOPED_TRACE("looks that name nothing");
    ASSERT_TRUE(aldric.sendBody(lookRequest({0xFFFF, 0x40 | 5, 0}, 322)));
    ASSERT_TRUE(aldric.sendBody(lookRequest({0xFFFF, 10, 0}, 322)));
    ASSERT_TRUE(aldric.sendBody(lookRequest({20, 20, 7}, 322)));
    ASSERT_TRUE(aldric.sendBody(BodyWriter().u8(0x8C).u16(156).body()));
    ASSERT_TRUE(aldric.sendBody(lookRequest({156, 49, 7}, 322)));
    EXPECT_EQ(nextLook(aldric), bed);
}

// A sleeper away from the world: the bed names him; his login frees it, on
// the map and in the file, and he regains for the time away.
TEST(LookServer, SleepersBedNamesHimUntilHisLoginFreesIt)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    world.server().stop();
    writeFile(world.file("data/world/beds.xml"),
              "<?xml version=\"1.0\"?>\n<beds><bed x=\"156\" y=\"49\" z=\"7\" id=\"1762\" name=\"Aldric\"/></beds>\n");
    // 100 minutes away: 100 points of each at one a minute.
    const std::string path = world.file("data/players/aldric.xml");
    std::string character = readWholeFile(path);
    const auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = character.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        character.replace(at, from.size(), to);
    };
    replace("lastlogout=\"0\"", "lastlogout=\"" + std::to_string(std::time(nullptr) - 6000) + "\"");
    replace("<health now=\"185\"", "<health now=\"85\"");
    replace("<mana now=\"35\"", "<mana now=\"5\"");
    writeFile(path, character);
    BackgroundServer server(world.path());
    ASSERT_TRUE(server.waitFor(" npcs online.\n")) << server.output();

    Body first;
    Connection brann = gameLogin(world.port(), BRANN.number, BRANN.name, BRANN.password, first);
    ASSERT_EQ(parseGameLoginAnswer(first).kind, GameLoginAnswer::Kind::Accepted);
    ASSERT_TRUE(brann.sendBody(lookRequest({156, 49, 7}, 330)));
    EXPECT_EQ(nextLook(brann), "You see a bed.\n Aldric is sleeping there.");

    Connection aldric = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
    ASSERT_EQ(parseGameLoginAnswer(first).kind, GameLoginAnswer::Kind::Accepted);
    // His placement frees the bed a moment after his login is answered:
    // Brann sees the head's square redrawn.
    const Body headRedrawn = BodyWriter().u8(0x69).u16(156).u16(49).u8(7).body();
    EXPECT_FALSE(waitForPacket(brann, [&](const Body& body) {
                     return std::search(body.begin(), body.end(), headRedrawn.begin(), headRedrawn.end()) !=
                            body.end();
                 }).empty());
    ASSERT_TRUE(brann.sendBody(lookRequest({156, 49, 7}, 322)));
    EXPECT_EQ(nextLook(brann), "You see a bed.\n Nobody is sleeping there.");
    // The beds file reaches the disk through the stores' writer.
    const std::string freed = "<bed x=\"156\" y=\"49\" z=\"7\" id=\"1754\" name=\"Nobody\"/>";
    EXPECT_NE(waitForFileText(world.file("data/world/beds.xml"), freed).find(freed), std::string::npos);

    ASSERT_TRUE(aldric.sendBody(logoutRequest()));
    aldric.readUntilClosed(5000);
    std::string saved;
    for (int tries = 0; tries < 100 && saved.find("<mana now=\"35\"") == std::string::npos; ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        saved = readWholeFile(path);
    }
    EXPECT_NE(saved.find("<health now=\"185\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("<mana now=\"35\""), std::string::npos) << saved;
}

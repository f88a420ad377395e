// Thrown items and mail seen from outside: the real binary on a copy of the
// sample world. Coins go into the plaza fountain and down the hole at the
// end of the dirt path; a parcel and letters go into the depot's mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const uint16_t COIN = 342;         // gold coin, by client id
const uint16_t COBBLESTONE = 111;  // the plaza's ground
const uint16_t PARCEL = 213;
const uint16_t LETTER = 215;
const uint8_t SLOT_HEAD = 1;
const uint8_t SLOT_LEGS = 7;
const uint8_t SLOT_AMMO = 10;
// Depot 1, as a character file holds it.
const char* const DEPOT = "<depots><depot depotid=\"1\"><item id=\"2591\"><inside><item id=\"2594\"/></inside>"
                          "</item></depot></depots>";

struct Pos {
    uint16_t x, y;
    uint8_t z;
};

void placeCharacter(const SampleWorld& world, const std::string& file, const Pos& pos)
{
    editCharacter(world, file, "<spawn x=\"160\" y=\"54\" z=\"7\"/>",
                  "<spawn x=\"" + std::to_string(pos.x) + "\" y=\"" + std::to_string(pos.y) + "\" z=\"" +
                      std::to_string(pos.z) + "\"/>");
}

// The ammunition slot of the copied file holds the item element.
void carryInAmmoSlot(const SampleWorld& world, const std::string& file, const std::string& item)
{
    editCharacter(world, file, "</inventory>", "<slot slotid=\"10\">" + item + "</slot></inventory>");
}

Body throwRequest(const Pos& from, uint16_t clientId, uint8_t stackpos, const Pos& to, uint8_t count)
{
    return BodyWriter()
        .u8(0x78)
        .u16(from.x).u16(from.y).u8(from.z)
        .u16(clientId)
        .u8(stackpos)
        .u16(to.x).u16(to.y).u8(to.z)
        .u8(count)
        .body();
}

Pos slot(uint8_t number)
{
    return {0xFFFF, number, 0};
}

Body emptySlot(uint8_t number)
{
    return BodyWriter().u8(0x79).u8(number).body();
}

Body effect(const Pos& at, uint8_t clientEffect)
{
    return BodyWriter().u8(0x83).u16(at.x).u16(at.y).u8(at.z).u8(clientEffect).body();
}

Connection login(const SampleWorld& world, const SampleCharacter& who, uint32_t* id = nullptr)
{
    Body first;
    Connection connection = gameLogin(world.port(), who.number, who.name, who.password, first);
    LoginView view;
    EXPECT_TRUE(readLoginView(first, view));
    if (id)
        *id = view.id;
    return connection;
}

// The character file once it holds the part (a save writes it whole).
std::string fileWith(const SampleWorld& world, const std::string& file, const std::string& part)
{
    std::string saved;
    for (int tries = 0; tries < 100 && saved.find(part) == std::string::npos; ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        saved = readWholeFile(world.file("data/players/" + file));
    }
    return saved;
}

} // namespace

// Aldric stands by the fountain: a whole pile thrown in vanishes with the
// splash (effect 1, the client's 2); the cobblestone beside him is no thing
// to throw away.
TEST(ThrowServer, FountainSwallowsAPileButNoGround)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world, "aldric.xml", {155, 60, 7});
    carryInAmmoSlot(world, "aldric.xml", "<item id=\"2148\" count=\"40\"/>");
    uint32_t id = 0;
    Connection aldric = login(world, ALDRIC, &id);
    const Pos fountain{154, 60, 7};

    ASSERT_TRUE(aldric.sendBody(throwRequest(slot(SLOT_AMMO), COIN, 0, fountain, 40)));
    awaitAll(aldric, {effect(fountain, 2), emptySlot(SLOT_AMMO)});

    // Nothing happens to the ground: read up to the answer of a turn that
    // follows it.
    ASSERT_TRUE(aldric.sendBody(throwRequest({155, 61, 7}, COBBLESTONE, 0, fountain, 1)));
    ASSERT_TRUE(aldric.sendBody(BodyWriter().u8(0x6F).body()));
    const Body answer = awaitAll(aldric, {BodyWriter().u8(0x63).u8(0).u32(id).u8(0).body()});
    EXPECT_FALSE(contains(answer, effect(fountain, 2)));
    EXPECT_FALSE(contains(answer, BodyWriter().u8(0x6C).u16(155).u16(61).u8(7).body()));
}

// Aldric at the hole throws 20 of his 50 coins: 30 stay in the slot, and
// Brann in the cave below sees the 20 land on the ladder's square.
TEST(ThrowServer, SplitPileFallsDownTheHole)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world, "aldric.xml", {167, 66, 7});
    carryInAmmoSlot(world, "aldric.xml", "<item id=\"2148\" count=\"50\"/>");
    placeCharacter(world, "brann.xml", {168, 65, 8});
    Connection brann = login(world, BRANN);
    Connection aldric = login(world, ALDRIC);

    ASSERT_TRUE(aldric.sendBody(throwRequest(slot(SLOT_AMMO), COIN, 0, {168, 66, 7}, 20)));
    awaitAll(aldric, {BodyWriter().u8(0x78).u8(SLOT_AMMO).u16(COIN).u8(30).body()});
    awaitAll(brann, {BodyWriter().u8(0x6A).u16(168).u16(66).u8(8).u16(COIN).u8(20).body()});
}

// Brann at the mailbox: a parcel to Mirela, who is out of the world, lands
// in her depot file with her last login kept; a letter to Aldric, in the
// world with his depot closed, reaches his depot without a word; a letter
// to a town that does not exist simply lands on the mailbox.
TEST(ThrowServer, MailToCharactersOutOfAndInTheWorld)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world, "brann.xml", {144, 43, 7});
    carryInAmmoSlot(world, "brann.xml",
                    "<item id=\"2595\"><inside><item id=\"2599\" text=\"Mirela&#10;Quellmark\"/></inside></item>");
    editCharacter(world, "brann.xml", "</inventory>",
                  "<slot slotid=\"7\"><item id=\"2597\" text=\"Aldric&#10;quellmark&#10;The key is under the "
                  "stone.\"/></slot><slot slotid=\"1\"><item id=\"2597\" text=\"Aldric&#10;nowhere\"/></slot>"
                  "</inventory>");
    editCharacter(world, "mirela.xml", "lastlogin=\"0\"", "lastlogin=\"1234567\"");
    editCharacter(world, "aldric.xml", "<depots/>", DEPOT);
    Connection aldric = login(world, ALDRIC);
    Connection brann = login(world, BRANN);
    const Pos mailbox{143, 43, 7};

    ASSERT_TRUE(brann.sendBody(throwRequest(slot(SLOT_AMMO), PARCEL, 0, mailbox, 1)));
    awaitAll(brann, {emptySlot(SLOT_AMMO)});
    const std::string stamped = "<item id=\"2596\"><inside><item id=\"2599\"";
    const std::string mirela = fileWith(world, "mirela.xml", stamped);
    EXPECT_GT(mirela.find(stamped), mirela.find("<depot depotid=\"1\"><item id=\"2591\"><inside>")) << mirela;
    EXPECT_NE(mirela.find("lastlogin=\"1234567\""), std::string::npos) << mirela;

    ASSERT_TRUE(brann.sendBody(throwRequest(slot(SLOT_LEGS), LETTER, 0, mailbox, 1)));
    awaitAll(brann, {emptySlot(SLOT_LEGS)});
    ASSERT_TRUE(brann.sendBody(throwRequest(slot(SLOT_HEAD), LETTER, 0, mailbox, 1)));
    awaitAll(brann, {emptySlot(SLOT_HEAD), BodyWriter().u8(0x6A).u16(143).u16(43).u8(7).u16(LETTER).body()});

    // Everything Aldric's client got, up to his logout.
    ASSERT_TRUE(aldric.sendBody(logoutRequest()));
    EXPECT_EQ(aldric.readUntilClosed(3000).find("You received"), std::string::npos);
    const std::string letter = "<item id=\"2598\" text=\"Aldric&#10;quellmark&#10;The key is under the stone.\"";
    const std::string saved = fileWith(world, "aldric.xml", letter);
    EXPECT_NE(saved.find(letter), std::string::npos) << saved;
}

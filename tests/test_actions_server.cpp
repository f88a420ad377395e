// Item actions seen from outside: the real binary on a copy of the sample
// world, clients over loopback TCP. The cottage door refuses its guest and
// closes and opens for the staff, the cave's ladder climbs, its lever opens the niche, its quest
// chest gives its sword once (also after a relogin), food is eaten, and the
// start-up names a doubled unique id and a missing script.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const uint16_t DOOR_CLIENT_ID = 195;
const uint16_t OPEN_DOOR_CLIENT_ID = 196;
const uint16_t LADDER_CLIENT_ID = 202;
const uint16_t LEVER_CLIENT_ID = 464;
const uint16_t PULLED_LEVER_CLIENT_ID = 465;
const uint16_t CHEST_CLIENT_ID = 225;
const uint16_t MEAT_CLIENT_ID = 423;

struct Pos {
    uint16_t x = 0, y = 0;
    uint8_t z = 0;
};

BodyWriter& position(BodyWriter& out, const Pos& pos)
{
    return out.u16(pos.x).u16(pos.y).u8(pos.z);
}

void startAt(const SampleWorld& world, const char* file, const Pos& pos)
{
    placeCharacter(world.file(std::string("data/players/") + file), pos.x, pos.y, pos.z);
}

Body useRequest(const Pos& pos, uint16_t clientId, uint8_t stackpos)
{
    BodyWriter out;
    out.u8(0x82);
    position(out, pos).u16(clientId).u8(stackpos).u8(0);
    return out.body();
}

// The item at a square's stack position changed into another.
Body updateRecord(const Pos& pos, uint8_t stackpos, uint16_t clientId)
{
    BodyWriter out;
    out.u8(0x6B);
    position(out, pos).u8(stackpos).u16(clientId);
    return out.body();
}

bool seen(Connection& connection, const Body& part)
{
    return !waitForPacket(connection, [&](const Body& body) { return contains(body, part); }).empty();
}

// Logs out and waits until the character's file holds the text.
bool savedWith(const SampleWorld& world, Connection& connection, const char* file, const std::string& text)
{
    if (!connection.sendBody(logoutRequest()))
        return false;
    connection.readUntilClosed(5000);
    for (int tries = 0; tries < 100; ++tries) {
        if (readWholeFile(world.file(std::string("data/players/") + file)).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

} // namespace

// The cottage's guest may not use its door, which stays open; the staff
// may: it closes, and opens again.
TEST(ActionServer, DoorClosesAndOpensByUse)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    startAt(world, "gamemaster quill.xml", Pos{151, 61, 7});
    startAt(world, "mirela.xml", Pos{151, 62, 7});
    Connection quill = enterAs(world, QUILL);
    Connection mirela = enterAs(world, MIRELA);
    const Pos door{150, 61, 7};

    ASSERT_TRUE(mirela.sendBody(useRequest(door, OPEN_DOOR_CLIENT_ID, 1)));
    EXPECT_TRUE(seen(mirela, textLine(23, "You are not allowed to open this door.")));
    ASSERT_TRUE(quill.sendBody(useRequest(door, OPEN_DOOR_CLIENT_ID, 1)));
    EXPECT_TRUE(seen(quill, updateRecord(door, 1, DOOR_CLIENT_ID)));
    ASSERT_TRUE(quill.sendBody(useRequest(door, DOOR_CLIENT_ID, 1)));
    EXPECT_TRUE(seen(quill, updateRecord(door, 1, OPEN_DOOR_CLIENT_ID)));
}

// Next to the cave's ladder, a use brings Aldric up to the square south of
// it on the floor above.
TEST(ActionServer, LadderClimbs)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    startAt(world, "aldric.xml", Pos{167, 66, 8});
    Connection aldric = enterAs(world, ALDRIC);

    ASSERT_TRUE(aldric.sendBody(useRequest(Pos{168, 66, 8}, LADDER_CLIENT_ID, 1)));
    // Where he stands is what his file keeps at the logout.
    EXPECT_TRUE(savedWith(world, aldric, "aldric.xml", "<spawn x=\"168\" y=\"67\" z=\"7\"/>"));
}

// The wall of the niche keeps Aldric out until he pulls the lever: it turns,
// the wall goes and the step west succeeds.
TEST(ActionServer, LeverOpensTheNiche)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    const Pos at{162, 44, 8};
    const Pos niche{161, 44, 8};
    const Pos lever{163, 44, 8};
    startAt(world, "aldric.xml", at);
    Connection aldric = enterAs(world, ALDRIC);
    const Body stepWest = BodyWriter().u8(0x68).body();
    BodyWriter step;
    step.u8(0x6D);
    position(step, at).u8(1);
    position(step, niche);

    ASSERT_TRUE(aldric.sendBody(stepWest));
    EXPECT_TRUE(seen(aldric, textLine(23, "Sorry, not possible.")));

    ASSERT_TRUE(aldric.sendBody(useRequest(lever, LEVER_CLIENT_ID, 1)));
    BodyWriter wallGone;
    wallGone.u8(0x6C);
    position(wallGone, niche).u8(1);
    const Body pulled = updateRecord(lever, 1, PULLED_LEVER_CLIENT_ID);
    bool gone = false, turned = false;
    waitForPacket(aldric, [&](const Body& body) {
        gone = gone || contains(body, wallGone.body());
        turned = turned || contains(body, pulled);
        return gone && turned;
    });
    EXPECT_TRUE(gone);
    EXPECT_TRUE(turned);

    ASSERT_TRUE(aldric.sendBody(stepWest));
    EXPECT_TRUE(seen(aldric, step.body()));
}

// The quest chest gives Aldric its sword into his free hand once; it is
// empty for him afterwards, also after he logged in again.
TEST(ActionServer, QuestChestGivesItsItemOnce)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    startAt(world, "aldric.xml", Pos{160, 58, 8});
    const Pos chest{159, 57, 8};
    const Body found = textLine(22, "You have found an iron sword.");
    const Body empty = textLine(22, "It is empty.");
    {
        Connection aldric = enterAs(world, ALDRIC);
        ASSERT_TRUE(aldric.sendBody(useRequest(chest, CHEST_CLIENT_ID, 1)));
        Body first = waitForPacket(aldric, [&](const Body& body) { return contains(body, found); });
        ASSERT_FALSE(first.empty());
        EXPECT_TRUE(contains(first, BodyWriter().u8(0x78).u8(6).u16(380).body()));
        ASSERT_TRUE(aldric.sendBody(useRequest(chest, CHEST_CLIENT_ID, 1)));
        EXPECT_TRUE(seen(aldric, empty));
        ASSERT_TRUE(savedWith(world, aldric, "aldric.xml", "key=\"5001\""));
    }
    Connection again = enterAs(world, ALDRIC);
    ASSERT_TRUE(again.sendBody(useRequest(chest, CHEST_CLIENT_ID, 1)));
    const Body answer =
        waitForPacket(again, [&](const Body& body) { return contains(body, empty) || contains(body, found); });
    EXPECT_TRUE(contains(answer, empty));
}

// Aldric eats one of the two pieces of meat in his left hand.
TEST(ActionServer, FoodIsEaten)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    const std::string path = world.file("data/players/aldric.xml");
    std::string text = readWholeFile(path);
    const std::string hand = "<slot slotid=\"5\"><item id=\"2413\"/></slot>";
    const size_t at = text.find(hand);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + hand.size(), "<slot slotid=\"6\"><item id=\"2666\" count=\"2\"/></slot>");
    writeFile(path, text);
    Connection aldric = enterAs(world, ALDRIC);

    ASSERT_TRUE(aldric.sendBody(useRequest(Pos{0xFFFF, 6, 0}, MEAT_CLIENT_ID, 0)));
    EXPECT_TRUE(seen(aldric, BodyWriter().u8(0x78).u8(6).u16(MEAT_CLIENT_ID).u8(1).body()));
}

// A second item with the quest chest's unique id and an entry whose script
// is missing are named at start-up; the server still serves.
TEST(ActionServer, StartUpNamesADoubledUniqueIdAndAMissingScript)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    world.server().stop();
    const std::string houseItems = world.file("data/houseitems.xml");
    std::string items = readWholeFile(houseItems);
    const size_t tile = items.find("</tile>");
    ASSERT_NE(tile, std::string::npos);
    items.insert(tile, "<item id=\"2120\" uniqueId=\"5001\"/>");
    writeFile(houseItems, items);
    const std::string actionsFile = world.file("data/actions/actions.xml");
    std::string entries = readWholeFile(actionsFile);
    const size_t end = entries.find("</actions>");
    ASSERT_NE(end, std::string::npos);
    entries.insert(end, "<action itemid=\"2120\" script=\"nowhere.lua\"/>");
    writeFile(actionsFile, entries);

    BackgroundServer server(world.path());
    ASSERT_TRUE(server.waitFor(" npcs online.\n")) << server.output();
    const std::string output = server.output();
    EXPECT_NE(output.find("Duplicate uniqueId 5001\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Error: Can not open data/actions/scripts/nowhere.lua\n"), std::string::npos) << output;
}

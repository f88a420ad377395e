// Thrown items that change floor and mail to a character in the world, in a
// small world of their own: where a thing lands after a floor change, which
// throws are refused before anything moves, and a letter reaching an open
// depot window.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "container.h"
#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "map.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

enum : unsigned short {
    GRASS = 700,
    HOLE = 701,
    UP_NORTH = 702,
    UP_EAST = 703,
    UP_SOUTH = 704,
    UP_WEST = 705,
    COIN = 2148,
    DEPOT = 2590,
    MAILBOX = 2593,
    LETTER = 2597,
    LETTER_STAMPED = 2598,
};

const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;
const uint32_t DOWN = 1u << 8;
const uint32_t NORTH_UP = 1u << 9;
const uint32_t EAST_UP = 1u << 10;
const uint32_t SOUTH_UP = 1u << 11;
const uint32_t WEST_UP = 1u << 12;

using R = RecordingProtocol;

class ThrowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {HOLE, ITEM_GROUP_GROUND, DOWN, "hole"},
                      {UP_NORTH, 0, F_ALWAYSONTOP | NORTH_UP, "ramp"},
                      {UP_EAST, 0, F_ALWAYSONTOP | EAST_UP, "ramp"},
                      {UP_SOUTH, 0, F_ALWAYSONTOP | SOUTH_UP, "ramp"},
                      {UP_WEST, 0, F_ALWAYSONTOP | WEST_UP, "ramp"},
                      {COIN, 0, CARRY | F_STACKABLE, "coin", 0.1},
                      {DEPOT, ITEM_GROUP_CONTAINER, 0, "locker", 0, {{22, u16le(2)}}},
                      {MAILBOX, 0, F_BLOCKING, "mailbox"},
                      {LETTER, ITEM_GROUP_WRITEABLE, CARRY, "letter", 0.5},
                      {LETTER_STAMPED, 0, CARRY, "stamped letter", 0.5},
                  }),
                  0);
    }

    void SetUp() override
    {
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/\"\n"));
        std::filesystem::create_directories(dir.file("players"));
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
    }

    void TearDown() override
    {
        for (auto& client : clients)
            leaveWorld(game, client->player);
        game.flushSendBuffers();
    }

    Tile* set(const Position& pos, unsigned short ground)
    {
        return game.getMap()->setTile(static_cast<uint16_t>(pos.x), static_cast<uint16_t>(pos.y),
                                      static_cast<uint8_t>(pos.z), ground);
    }

    Item* put(const Position& pos, unsigned short id, unsigned short count = 0)
    {
        Item* item = Item::CreateItem(id, count);
        item->pos = pos;
        game.getTile(pos)->addThing(item);
        return item;
    }

    RecordingClient& client(const std::string& name, const Position& pos)
    {
        clients.push_back(std::make_unique<RecordingClient>(name));
        enterWorld(game, clients.back()->player, pos);
        return *clients.back();
    }

    TempDir dir;
    Game game;
    std::vector<std::unique_ptr<RecordingClient>> clients;
};

// The ramps a square carries, by the ways they lead up.
std::vector<unsigned short> ramps(const std::string& ways)
{
    std::vector<unsigned short> ids;
    for (char way : ways)
        ids.push_back(way == 'N' ? UP_NORTH : way == 'E' ? UP_EAST : way == 'S' ? UP_SOUTH : UP_WEST);
    return ids;
}

} // namespace

// Down a hole the thing lands below, off the foot of a ramp there; up a ramp
// it lands one floor up, one square the way the ramp leads.
TEST_F(ThrowTest, TeleportPositionRows)
{
    struct Case {
        bool hole;
        const char* ways; // the ramps below a hole, or on the square itself
        int dx, dy, dz;
    };
    const Case cases[] = {
        {true, "NE", -1, 1, 1}, {true, "NW", 1, 1, 1},  {true, "SE", -1, -1, 1}, {true, "SW", 1, -1, 1},
        {true, "N", 0, 1, 1},   {true, "S", 0, -1, 1},  {true, "E", -1, 0, 1},   {true, "W", 1, 0, 1},
        {true, "", 0, 0, 1},    {false, "NE", 1, -1, -1}, {false, "NW", -1, -1, -1}, {false, "SE", 1, 1, -1},
        {false, "SW", -1, 1, -1}, {false, "N", 0, -1, -1}, {false, "S", 0, 1, -1}, {false, "E", 1, 0, -1},
        {false, "W", -1, 0, -1},
    };
    int x = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hole ? "hole over " : "ramp ") + c.ways);
        x += 4;
        const Position at(x, 50, 7);
        const Position below(x, 50, 8);
        set(at, c.hole ? HOLE : GRASS);
        if (c.hole)
            set(below, GRASS);
        for (unsigned short ramp : ramps(c.ways))
            put(c.hole ? below : at, ramp);
        EXPECT_TRUE(game.checkChangeFloor(game.getTile(at), game.getTile(below)));
        EXPECT_EQ(game.getTeleportPos(at), Position(x + c.dx, 50 + c.dy, 7 + c.dz));
    }
}

TEST_F(ThrowTest, WhichSquaresChangeFloor)
{
    set(Position(30, 30, 7), HOLE);
    set(Position(31, 30, 7), HOLE);
    set(Position(31, 30, 8), GRASS);
    set(Position(32, 30, 7), GRASS);
    EXPECT_FALSE(game.checkChangeFloor(nullptr, nullptr));
    EXPECT_FALSE(game.checkChangeFloor(game.getTile(Position(30, 30, 7)), nullptr));
    EXPECT_TRUE(game.checkChangeFloor(game.getTile(Position(31, 30, 7)), game.getTile(Position(31, 30, 8))));
    EXPECT_FALSE(game.checkChangeFloor(game.getTile(Position(32, 30, 7)), nullptr));
    EXPECT_EQ(game.getTeleportPos(Position(32, 30, 7)), Position(32, 30, 7));
}

// A throw down a hole takes what the ordinary move would take, or nothing:
// a count of 0 or above the pile, another id, a thing out of reach, and a
// landing square without tile leave the pile as it was.
TEST_F(ThrowTest, RefusedThrowsMoveNothing)
{
    for (int x = 38; x <= 44; ++x)
        for (int y = 38; y <= 42; ++y)
            set(Position(x, y, 7), GRASS);
    set(Position(42, 40, 7), HOLE);
    set(Position(42, 40, 8), GRASS);
    // A ramp on floor 7 whose landing on floor 6 has no tile.
    put(Position(40, 38, 7), UP_NORTH);
    RecordingClient& thrower = client("Thrower", Position(41, 40, 7));
    Item* pile = Item::CreateItem(COIN, 50);
    thrower->addItemInventory(pile, SLOT_AMMO, true);
    const Position slot(0xFFFF, SLOT_AMMO, 0);

    struct Case {
        const char* name;
        unsigned short id;
        Position from;
        Position to;
        unsigned char count;
    };
    const Case refused[] = {
        {"count 0", COIN, slot, Position(42, 40, 7), 0},
        {"count above the pile", COIN, slot, Position(42, 40, 7), 51},
        {"another id", GRASS, slot, Position(42, 40, 7), 10},
        {"the ground next to the thrower", GRASS, Position(40, 40, 7), Position(42, 40, 7), 1},
        {"landing without tile", COIN, slot, Position(40, 38, 7), 10},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(game.canTeleportItem(thrower.player, c.id, c.to, c.from, 0, c.count));
        EXPECT_FALSE(game.canDelete(thrower.player, c.id, c.to, c.from, 0, c.count));
        EXPECT_EQ(thrower->getItem(SLOT_AMMO), pile);
        EXPECT_EQ(pile->getItemCountOrSubtype(), 50);
    }

    // Twenty of the pile fall; the rest stays in the slot.
    ASSERT_TRUE(game.canTeleportItem(thrower.player, COIN, Position(42, 40, 7), slot, 0, 20));
    EXPECT_EQ(pile->getItemCountOrSubtype(), 30);
    const Item* fallen = game.getTile(Position(42, 40, 8))->getTopDownItem();
    ASSERT_NE(fallen, nullptr);
    EXPECT_EQ(fallen->getID(), COIN);
    EXPECT_EQ(fallen->getItemCountOrSubtype(), 20);
}

// A letter to a character in the world whose depot window is open: the
// message and the new entry; another town is no address, and a character
// whose login is under way is not written to.
TEST_F(ThrowTest, LetterReachesAnOpenDepot)
{
    writeFile(dir.file("players/rhea.xml"), "<player name=\"Rhea\"/>");
    writeFile(dir.file("players/tomas.xml"), "<player name=\"Tomas\"/>");
    for (int x = 48; x <= 52; ++x)
        set(Position(x, 60, 7), GRASS);
    put(Position(51, 60, 7), MAILBOX);
    RecordingClient& sender = client("Sender", Position(50, 60, 7));
    RecordingClient& rhea = client("Rhea", Position(48, 60, 7));
    Container* depot = Item::CreateItem(DEPOT)->getContainer();
    ASSERT_TRUE(rhea->addDepot(depot, 1));
    rhea->addContainer(0, depot);
    const Position slot(0xFFFF, SLOT_RIGHT, 0);
    const Position mailbox(51, 60, 7);
    const auto letterTo = [&](const std::string& text) {
        Item* letter = Item::CreateItem(LETTER);
        letter->setText(text);
        sender->addItemInventory(letter, SLOT_RIGHT, true);
        return letter;
    };

    Item* unknownTown = letterTo("Rhea\nnowhere");
    EXPECT_FALSE(game.playerSendMail(sender.player, slot, 0, LETTER, mailbox));
    EXPECT_EQ(sender->getItem(SLOT_RIGHT), unknownTown);

    unknownTown->setText("Tomas\ncity");
    {
        const Game::CharacterLoad loading(game, "tomas");
        EXPECT_TRUE(game.playerSendMail(sender.player, slot, 0, LETTER, mailbox));
    }
    EXPECT_EQ(sender->getItem(SLOT_RIGHT), unknownTown);
    EXPECT_TRUE(game.charactersLoading.empty());

    unknownTown->setText("rhea\nCity\nWith the key.");
    rhea.calls().clear();
    EXPECT_TRUE(game.playerSendMail(sender.player, slot, 0, LETTER, mailbox));
    EXPECT_EQ(sender->getItem(SLOT_RIGHT), nullptr);
    ASSERT_EQ(depot->size(), 1u);
    const Item* delivered = depot->getItem(0);
    EXPECT_EQ(delivered->getID(), LETTER_STAMPED);
    EXPECT_EQ(delivered->getText(), "rhea\nCity\nWith the key.");
    EXPECT_EQ(rhea.calls(), (std::vector<std::string>{
                                R::line("sendTextMessage", MSG_ADVANCE, "You received a new letter."),
                                R::line("sendItemAddContainer", depot, delivered)}));

    // The depot holds two: a third letter stays with its sender.
    letterTo("Rhea\ncity");
    EXPECT_TRUE(game.playerSendMail(sender.player, slot, 0, LETTER, mailbox));
    Item* last = letterTo("Rhea\ncity");
    EXPECT_TRUE(game.playerSendMail(sender.player, slot, 0, LETTER, mailbox));
    EXPECT_EQ(sender->getItem(SLOT_RIGHT), last);
    EXPECT_EQ(depot->size(), 2u);
}

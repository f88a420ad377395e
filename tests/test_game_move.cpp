// Moving things: creature steps and pushes, drags and throws on the map,
// stacks, item moves between containers, slots and the ground, floor changes
// and what a move sets off where it ends. One small world holds a square of
// every kind these moves care about.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "container.h"
#include "game.h"
#include "houses.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "magiceffectitem.h"
#include "map.h"
#include "monster.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

// The ids in the 600s get their behaviour from the group, flags and attributes loaded in
// SetUpTestSuite. Others, such as TRAP, DESTROYER, TILE_UP and TRAPDOOR, are loaded with nothing
// but a group and a name to describe them, so what they do hangs on the number itself and
// renumbering them would break the tests.
enum : unsigned short {
    GRASS = 600,
    WALL = 602,       // blocks and stops throws
    CRATE = 603,      // blocks, can be moved, not picked up
    STATUE = 604,     // fixed
    STAIRS = 605,     // leads up to the north
    RAMP = 606,       // leads up to the north, for a ramp below a gap
    HOLE = 607,       // ground that leads down
    LADDER_FOOT = 608, // below the hole: arrival to the north of it
    TELEPORTER = 609,
    SWORD = 630,
    SHIELD = 631,
    AXE = 632,        // needs both hands
    RING = 633,
    BAG = 620,        // holds 2
    BACKPACK = 621,   // holds 20
    BOX = 1650,       // a z-item
    FIRE_FIELD = 1492,
    TRAP = 2579,
    TRAP_SPRUNG = 2578,
    DESTROYER = 2494,
    PARCEL = 2595,
    COIN = 2148,
    CHEST = 2589,
    DEPOT = 2590,
    DEPOT_INNER = 2594,
    TILE_UP = 416,
    TILE_DOWN = 417,
    TRAPDOOR = 293,
    TRAPDOOR_OPEN = 294,
};

// The two flags are separate permissions. CRATE is loaded with F_MOVEABLE alone, which lets it be
// dragged over the map but not picked up, while things meant for slots and containers carry both.
const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;
const uint32_t FLOORCHANGE_DOWN = 1u << 8;
const uint32_t FLOORCHANGE_NORTH = 1u << 9;

using Client = RecordingClient;

// A monster the test keeps: it counts its move notices.
struct Rat : Monster {
    Rat() : Monster("Rat") {}
    // The empty useThing and releaseThing keep reference counting away from the rat. The fixture
    // owns it through a unique_ptr, so a release somewhere in the game must not delete it.
    void useThing() override {}
    void releaseThing() override {}
    void onThingDisappear(const Thing*, unsigned char) override {}
    void onThingTransform(const Thing*, int) override {}
    void onThingAppear(const Thing*) override {}
    void onThingMove(const Creature*, const Thing*, const Position*, unsigned char, unsigned char,
                     unsigned char) override
    {
        ++moves;
    }
    int moves = 0;
};

using R = RecordingProtocol;

// Builds the expected text with R::line, so an expectation has the same form as the recorded calls
// it is compared with. Refused drags and pushes are answered this way, while a refused step is
// usually answered as in refusedStep.
std::string cancel(const char* text)
{
    return R::line("sendCancel", text);
}

// Two calls in a fixed order, the message and then the cancel-walk, separated by one blank exactly
// as joined() separates them. Comparing the whole string therefore also checks that nothing else
// was sent.
std::string refusedStep(const char* text)
{
    return R::line("sendTextMessage", MSG_SMALLINFO, text) + " " + R::line("sendCancelWalk");
}

// An empty list gives an empty string, and a blank goes in only before the second and later calls.
// One string comparison thus covers the number, the order and the wording of the calls.
std::string joined(const std::vector<std::string>& calls)
{
    std::string text;
    for (const std::string& call : calls)
        text += (text.empty() ? "" : " ") + call;
    return text;
}

// The squares of the world (floor 7 unless named).
const Position PILE(102, 100, 7);           // three boxes
// One square east of the pile and one floor up: a smaller z is higher, so floor 6 lies above floor
// 7.
const Position ABOVE_NEXT_TO_PILE(103, 100, 6);
const Position STAIRS_SQUARE(95, 100, 7);   // up to (95, 99, 6)
const Position TRAPDOOR_SQUARE(96, 105, 7); // falls to (96, 105, 8)
const Position HOLE_SQUARE(97, 105, 7);     // down to (97, 106, 8)
const Position HOUSE_SQUARE(105, 105, 7);
const Position CHEST_SQUARE(101, 91, 7);    // depot id 7, in a protection zone
const Position TELEPORT_SQUARE(104, 100, 7); // to (90, 90, 7)
const Position FIELD_SQUARE(106, 100, 7);
const Position TRAP_SQUARE(107, 100, 7);
const Position DESTROYER_SQUARE(98, 98, 7);
const Position SWITCH_SQUARE(99, 102, 7);
const Position PARCEL_SQUARE(103, 103, 7);
const Position NO_GROUND(97, 97, 7);
const Position WALL_SQUARE(100, 96, 7);
const Position PREMIUM_SQUARE(93, 96, 7);   // exit (90, 97, 7)
const Position PREMIUM_CLOSED(94, 96, 7);   // no exit

// Every test gets a fresh Game with the squares built by SetUp, while configuration and item types
// are loaded per suite. The helpers step, drag and push turn a situation into the request
// thingMove expects, looking up stack positions and ids on the tile. Creatures come in through
// rat() and client(), which record them in entered so that TearDown can take them out again before
// the fixture's members are destroyed.
class GameMoveTest : public ::testing::Test {
protected:
    // Runs once per suite, and again for the suite of the derived inventory fixture, which
    // inherits it. The loaded types are shared by the tests of a suite, so a test changes its own
    // items and squares but not this table.
    static void SetUpTestSuite()
    {
        // The configuration's defaults: access 3 for staff, 10 items a house tile.
        ASSERT_TRUE(loadConfigText(""));
        // Each row gives id, group, flags and name, then a weight and extra attributes where they
        // matter. The weights feed the capacity tests: a coin weighs 0.1, so 40 coins weigh 4.
        // Attribute 22 holds a container's capacity, 2 for the bag and 20 for the backpack, and
        // several tests rely on two items filling the bag.
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {459, ITEM_GROUP_GROUND, 0, "cliff"},
                      {TILE_UP, ITEM_GROUP_GROUND, 0, "tile"},
                      {TILE_DOWN, ITEM_GROUP_GROUND, 0, "pressed tile"},
                      {TRAPDOOR, ITEM_GROUP_GROUND, 0, "trapdoor"},
                      {TRAPDOOR_OPEN, ITEM_GROUP_GROUND, 0, "open trapdoor"},
                      {HOLE, ITEM_GROUP_GROUND, FLOORCHANGE_DOWN, "hole"},
                      {WALL, 0, F_BLOCKING | F_BLOCKPROJECTILE | F_ALWAYSONTOP, "wall"},
                      {CRATE, 0, F_BLOCKING | F_MOVEABLE, "crate", 100},
                      {STATUE, 0, 0, "statue"},
                      {STAIRS, 0, F_ALWAYSONTOP | FLOORCHANGE_NORTH, "stairs"},
                      {RAMP, 0, F_ALWAYSONTOP | FLOORCHANGE_NORTH, "ramp"},
                      {LADDER_FOOT, 0, F_ALWAYSONTOP | (1u << 11), "ladder foot"},
                      {TELEPORTER, ITEM_GROUP_TELEPORT, F_ALWAYSONTOP, "teleporter"},
                      {SWORD, 0, CARRY, "sword", 35},
                      {SHIELD, 0, CARRY, "shield", 50},
                      {AXE, 0, CARRY, "axe", 40, {{21, u16le(6)}}},
                      {RING, 0, CARRY, "ring", 1, {{21, u16le(9)}}},
                      {BAG, ITEM_GROUP_CONTAINER, CARRY, "bag", 8, {{22, u16le(2)}}},
                      {BACKPACK, ITEM_GROUP_CONTAINER, CARRY, "backpack", 18, {{22, u16le(20)}}},
                      {BOX, 0, CARRY, "box", 5},
                      {FIRE_FIELD, ITEM_GROUP_MAGICFIELD, 0, "fire field"},
                      {TRAP, 0, 0, "trap"},
                      {TRAP_SPRUNG, 0, 0, "sprung trap"},
                      {DESTROYER, 0, 0, "destroyer"},
                      {PARCEL, 0, CARRY, "parcel", 2},
                      {COIN, 0, CARRY | F_STACKABLE, "coin", 0.1},
                      {CHEST, ITEM_GROUP_CONTAINER, 0, "depot chest", 0, {{22, u16le(30)}}},
                      {DEPOT, ITEM_GROUP_CONTAINER, 0, "locker", 0, {{22, u16le(30)}}},
                      {DEPOT_INNER, ITEM_GROUP_CONTAINER, CARRY, "depot box", 0, {{22, u16le(30)}}},
                  }),
                  0);
    }

    void SetUp() override
    {
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
        // A square of 21 by 21 grass tiles, from 90 to 110 both ways. Beyond it floor 7 has no
        // tiles at all, and tests lean on that edge: (89, 90) is a step to nowhere, and row 111 is
        // the gap a walker falls through.
        for (int x = 90; x <= 110; ++x)
            for (int y = 90; y <= 110; ++y)
                set(Position(x, y, 7), GRASS);

        // Three boxes count as a full floor of height. From plain ground the pile is too high to
        // climb, but a step from its top to the east arrives on floor 6, for which the next line
        // lays a square.
        for (int i = 0; i < 3; ++i)
            put(PILE, BOX);
        set(ABOVE_NEXT_TO_PILE, GRASS);
        put(STAIRS_SQUARE, STAIRS);
        set(Position(95, 99, 6), GRASS);
        set(TRAPDOOR_SQUARE, TRAPDOOR);
        set(Position(96, 105, 8), GRASS);
        set(HOLE_SQUARE, HOLE);
        set(Position(97, 105, 8), GRASS);
        // Lies directly under the hole. Its floor change flag moves the arrival one square to the
        // north, so a walker entering the hole at (97, 105, 7) ends on (97, 104, 8) and needs
        // ground there.
        put(Position(97, 105, 8), LADDER_FOOT);
        set(Position(97, 104, 8), GRASS);
        // A ramp under the gap south of the map's edge.
        set(Position(100, 111, 8), GRASS);
        // Floor 7 has no tile at (100, 111), so a step south from (100, 110, 7) meets this ramp
        // one floor down. As the ramp leads up to the north, coming down it ends on its south
        // side, at (100, 112, 8).
        put(Position(100, 111, 8), RAMP);
        set(Position(100, 112, 8), GRASS);
        // The owner is a name that no client in these tests carries, so entry depends on the guest
        // list. The tile is given the address of the fixture's house, which is why a guest added
        // in the middle of a test counts for the next step.
        house.owner = "Owner";
        game.getTile(HOUSE_SQUARE)->setHouse(&house);
        // The zone covers (99..101, 91..93), so y 93 is its last row inside and y 94 the first
        // outside. The tests of stepping in, walking out and being pushed use exactly that border.
        for (int x = 99; x <= 101; ++x)
            for (int y = 91; y <= 93; ++y)
                game.getTile(Position(x, y, 7))->setPz();
        put(CHEST_SQUARE, CHEST)->getContainer()->depot = 7;
        Item* teleporter = put(TELEPORT_SQUARE, TELEPORTER);
        teleporter->getTeleport()->setDestPos(Position(90, 90, 7));
        // Made with new instead of Item::CreateItem, so its first reference has to be taken by
        // hand; the test that swaps the field gives it back with releaseThing. Its list of
        // conditions is empty: stepping on it does no harm, but it still counts as a field for the
        // push rule.
        field = new MagicEffectItem({{FIRE_FIELD, {10000, {}}}});
        field->useThing();
        field->pos = FIELD_SQUARE;
        game.getTile(FIELD_SQUARE)->addThing(field);
        put(TRAP_SQUARE, TRAP);
        put(DESTROYER_SQUARE, DESTROYER);
        set(SWITCH_SQUARE, TILE_UP);
        put(PARCEL_SQUARE, PARCEL);
        // Keeps the tile but strips its ground, which is a different case from a square that has
        // no tile. The release comes first, as the pointer is the only way to the old ground once
        // it is set to null.
        Tile* bare = game.getTile(NO_GROUND);
        bare->ground->releaseThing();
        bare->ground = nullptr;
        put(WALL_SQUARE, WALL);
        // Maps a premium square to its exit. A position of all zeros stands for no exit: whoever
        // is turned back then stays on the square the move began from.
        game.premiumTiles = {{PREMIUM_SQUARE, Position(90, 97, 7)}, {PREMIUM_CLOSED, Position(0, 0, 0)}};
    }

    void TearDown() override
    {
        // Calls leaveWorld directly and not leave(), which erases from entered and would
        // invalidate this loop. The flushes come afterwards, while the clients and rats still
        // exist, since the fixture's members are destroyed after TearDown has returned.
        for (Creature* creature : entered)
            leaveWorld(game, creature);
        game.flushSendBuffers();
        // The player's own removals by type hand their items to the server's world.
        g_game.flushSendBuffers();
    }

    // Lays a tile with its ground, also where grass already lies, as for the trapdoor and the
    // hole. It has to come before put() on a square outside the grass, because put() uses the tile
    // it looks up without checking for null.
    Tile* set(const Position& pos, unsigned short ground)
    {
        return game.getMap()->setTile(static_cast<uint16_t>(pos.x), static_cast<uint16_t>(pos.y),
                                      static_cast<uint8_t>(pos.z), ground);
    }

    // A new item on a square; the square keeps it.
    Item* put(const Position& pos, unsigned short id, unsigned short count = 0)
    {
        // The position is written before the item joins the tile, because tests and drags read it
        // from the item itself. A count matters for stacks; other items are made with 0.
        Item* item = Item::CreateItem(id, count);
        item->pos = pos;
        game.getTile(pos)->addThing(item);
        return item;
    }

    // The rat lives on the heap behind a unique_ptr, so the returned reference stays valid when
    // the vector grows. client() works the same way, which lets a test hold several creatures at
    // once.
    Rat& rat(const Position& pos)
    {
        rats.push_back(std::make_unique<Rat>());
        enter(rats.back().get(), pos);
        return *rats.back();
    }

    Client& client(const std::string& name, const Position& pos)
    {
        clients.push_back(std::make_unique<Client>(name));
        enter(clients.back()->player, pos);
        return *clients.back();
    }

    // Into the world without its entry steps: the square, the registries.
    void enter(Creature* creature, const Position& pos)
    {
        enterWorld(game, creature, pos);
        entered.push_back(creature);
    }

    // Out of the world again before the test ends, making room on its square.
    void leave(Creature* creature)
    {
        leaveWorld(game, creature);
        // Without this TearDown would take the creature out of the world a second time. The
        // creature must be in the list: if find returned the end, erasing it would be undefined.
        entered.erase(std::find(entered.begin(), entered.end(), creature));
    }

    // A step of the creature itself, as its walk request makes it.
    void step(Creature* creature, const Position& to)
    {
        // Passes the creature both as mover and as moved thing, which is what sets its own step
        // apart from a push. Rules that differ between the two, such as leaving a protection zone,
        // depend on it.
        game.thingMove(creature, creature, to.x, to.y, static_cast<unsigned char>(to.z), 1);
    }

    // A client's drag of the top item of a square.
    void drag(Creature* mover, const Position& from, const Position& to, unsigned char count = 1)
    {
        // Fills in the stack position and id that a well-behaved client would send, so a refusal
        // seen through drag() comes from a move rule and not from a mismatched request. The square
        // must hold an item, since a null one would be dereferenced for its id. A stack moves by a
        // single unit unless count says otherwise.
        Tile* tile = game.getTile(from);
        Item* item = tile->getTopDownItem();
        game.thingMove(mover, from.x, from.y, static_cast<unsigned char>(from.z),
                       static_cast<unsigned char>(tile->getThingStackPos(item)), item->getID(), to.x, to.y,
                       static_cast<unsigned char>(to.z), count);
    }

    void push(Creature* mover, Creature* pushed, const Position& to)
    {
        // The request names the creature by its stack position and gives 0 where a drag gives an
        // item id. The tile is found through pushed->pos, so that position and the tile's contents
        // have to agree.
        Tile* tile = game.getTile(pushed->pos);
        game.thingMove(mover, pushed->pos.x, pushed->pos.y, static_cast<unsigned char>(pushed->pos.z),
                       static_cast<unsigned char>(tile->getThingStackPos(pushed)), 0, to.x, to.y,
                       static_cast<unsigned char>(to.z), 1);
    }

    // A container opened in the player's client under an id.
    Container* carryBackpack(Client& c, unsigned char cid = 0)
    {
        // Putting the backpack in its slot and opening it are two separate steps: inventory
        // requests name a container by its open id, so an unopened one could not be addressed. The
        // id defaults to 0.
        Item* backpack = Item::CreateItem(BACKPACK, 0);
        c->addItemInventory(backpack, SLOT_BACKPACK, true);
        c->addContainer(cid, backpack->getContainer());
        return backpack->getContainer();
    }

    // Members are destroyed from the last to the first, so clients and rats go before the game
    // does. That is why TearDown must already have taken them out of the world. The list entered
    // owns nothing and points into both vectors, and field is likewise a plain pointer.
    TempDir dir;
    Game game;
    House house;
    MagicEffectItem* field = nullptr;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<Rat>> rats;
    std::vector<Creature*> entered;
};

// ---------------------------------------------------------------------------
// The rules on the map and their exact lines.

TEST_F(GameMoveTest, GroundRefusalsTellTheMoverTheirLineAndChangeNothing)
{
    Client& ann = client("Ann", Position(100, 100, 7));
    Client& bob = client("Bob", Position(101, 100, 7));

    struct Case {
        const char* what;
        Position itemAt;      // where a sword or a crate is put; x 0: a push of Bob
        // An id of 0 selects a push of Bob instead of a drag; itemAt is then left unused.
        unsigned short id;
        Position to;
        std::string expected; // Ann's calls
    };
    const std::vector<Case> cases = {
        {"item two squares away", Position(102, 102, 7), SWORD, Position(101, 101, 7), cancel("Too far away...")},
        {"thrown 7 squares", Position(100, 101, 7), SWORD, Position(107, 101, 7),
         cancel("Destination is out of reach.")},
        {"over a wall", Position(100, 99, 7), SWORD, Position(100, 95, 7), cancel("You cannot throw there.")},
        {"onto a wall", Position(100, 99, 7), SWORD, WALL_SQUARE, cancel("There is not enough room.")},
        {"blocking item onto a creature", Position(99, 100, 7), CRATE, Position(101, 100, 7),
         cancel("There is not enough room.")},
        {"onto a square without ground", Position(99, 99, 7), SWORD, NO_GROUND, cancel("Sorry not possible.")},
        {"a fixed thing", Position(99, 101, 7), STATUE, Position(98, 101, 7),
         cancel("You cannot move this object.")},
        {"pushed to the floor below", Position(), 0, Position(102, 100, 8), cancel("Too far away.")},
        {"pushed to the floor above", Position(), 0, Position(102, 100, 6), cancel("Destination is out of reach.")},
        {"pushed two squares", Position(), 0, Position(103, 102, 7), cancel("Destination is out of reach.")},
        {"pushed onto stairs", Position(), 0, Position(101, 101, 7), cancel("Sorry, not possible.")},
        {"pushed onto a parcel", Position(), 0, Position(102, 101, 7), cancel("Sorry not possible.")},
    };
    // Bob stands at (101, 100), so the stairs and the parcel are one step away from him and
    // distance cannot be the reason for refusal. The grass laid on floors 8 and 6 does the same
    // for the pushes across floors: a square exists there, and the move is still refused.
    put(Position(101, 101, 7), STAIRS);
    put(Position(102, 101, 7), PARCEL);
    set(Position(102, 100, 8), GRASS);
    set(Position(102, 100, 6), GRASS);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ann.calls().clear();
        if (c.id == 0) {
            push(ann.player, bob.player, c.to);
            EXPECT_EQ(bob->pos, Position(101, 100, 7));
        } else {
            // Items of earlier rows stay where they were refused, so (100, 99) holds two swords by
            // the fourth row. That does no harm, because the newest item lies on top and is the
            // one drag() picks.
            Item* item = put(c.itemAt, c.id);
            drag(ann.player, c.itemAt, c.to);
            EXPECT_EQ(item->pos, c.itemAt);
            EXPECT_EQ(game.getTile(c.itemAt)->getTopDownItem(), item);
        }
        EXPECT_EQ(joined(ann.calls()), c.expected);
    }

    // Exactly six squares is within reach.
    Item* sword = put(Position(100, 101, 7), SWORD);
    drag(ann.player, Position(100, 101, 7), Position(106, 101, 7));
    EXPECT_EQ(sword->pos, Position(106, 101, 7));
}

TEST_F(GameMoveTest, StepAndPushRulesOfProtectionZonesAndPushability)
{
    Client& ann = client("Ann", Position(100, 94, 7));
    Client& bob = client("Bob", Position(101, 94, 7));

    // Locked after an attack: no way into a protection zone, by itself or pushed.
    ann->pzLocked = 1;
    step(ann.player, Position(100, 93, 7));
    EXPECT_EQ(ann->pos, Position(100, 94, 7));
    EXPECT_EQ(joined(ann.calls()), refusedStep("You can not enter a protection zone after attacking another player."));
    bob.calls().clear();
    push(bob.player, ann.player, Position(101, 93, 7));
    EXPECT_EQ(joined(bob.calls()), cancel("Sorry, not possible."));
    ann->pzLocked = 0;

    // Inside a zone a player may walk out but not be pushed out.
    step(ann.player, Position(100, 93, 7));
    ASSERT_EQ(ann->pos, Position(100, 93, 7));
    bob.calls().clear();
    push(bob.player, ann.player, Position(100, 94, 7));
    EXPECT_EQ(ann->pos, Position(100, 93, 7));
    EXPECT_EQ(joined(bob.calls()), cancel("Sorry, not possible."));
    step(ann.player, Position(100, 94, 7));
    EXPECT_EQ(ann->pos, Position(100, 94, 7));

    // A player in its step cannot be pushed, except by staff.
    ann->lastMove = KVSYS_WORLD_TIME();
    bob.calls().clear();
    push(bob.player, ann.player, Position(99, 94, 7));
    EXPECT_EQ(joined(bob.calls()), cancel("Sorry, not possible."));
    bob->access = 3;
    push(bob.player, ann.player, Position(99, 94, 7));
    EXPECT_EQ(ann->pos, Position(99, 94, 7));

    // Nobody is pushed onto a field laid by magic; a player may walk there.
    bob->access = 0;
    ann->lastMove = 0;
    // Both players are set down by hand, which avoids the rules and notices of a real move.
    // Position and tiles have to change together, or push() would look for Ann on the wrong
    // square. Bob ends up diagonally next to her, and the field lies one step to her east, so only
    // the field can stop the push.
    ann->pos = Position(105, 100, 7);
    game.getTile(Position(99, 94, 7))->removeThing(ann.player);
    game.getTile(ann->pos)->addThing(ann.player);
    bob->pos = Position(104, 101, 7);
    game.getTile(Position(101, 94, 7))->removeThing(bob.player);
    game.getTile(bob->pos)->addThing(bob.player);
    bob.calls().clear();
    push(bob.player, ann.player, FIELD_SQUARE);
    EXPECT_EQ(joined(bob.calls()), cancel("Sorry, not possible."));
    step(ann.player, FIELD_SQUARE);
    EXPECT_EQ(ann->pos, FIELD_SQUARE);
}

TEST_F(GameMoveTest, HouseTilesHoldTenItemsAndLetInOnlyInvitedPlayers)
{
    Client& ann = client("Ann", Position(105, 104, 7));
    // The default limit is 10 items a tile. Nine swords and the bag make 10, which is allowed; one
    // more sword would make 11 and is refused.
    for (int i = 0; i < 9; ++i)
        put(HOUSE_SQUARE, SWORD);
    // An empty bag counts one: the tenth item.
    Item* bag = put(Position(104, 104, 7), BAG);
    drag(ann.player, bag->pos, HOUSE_SQUARE);
    EXPECT_EQ(bag->pos, HOUSE_SQUARE);
    Item* sword = put(Position(104, 104, 7), SWORD);
    ann.calls().clear();
    drag(ann.player, sword->pos, HOUSE_SQUARE);
    EXPECT_EQ(sword->pos, Position(104, 104, 7));
    EXPECT_EQ(joined(ann.calls()), cancel("You cannot put more items on a house tile."));

    ann.calls().clear();
    step(ann.player, HOUSE_SQUARE);
    EXPECT_EQ(ann->pos, Position(105, 104, 7));
    EXPECT_EQ(joined(ann.calls()), refusedStep("You are not invited."));
    // The same step is repeated with nothing changed but the guest list, so the invitation alone
    // decides.
    house.guests.push_back("Ann");
    step(ann.player, HOUSE_SQUARE);
    EXPECT_EQ(ann->pos, HOUSE_SQUARE);
    EXPECT_FALSE(ann->recheckHouseRights);
}

// ---------------------------------------------------------------------------
// Steps, pushes and drags that go through.

TEST_F(GameMoveTest, StepTellsSpectatorsPlayersFirstAndFacesTheStep)
{
    Client& ann = client("Ann", Position(100, 100, 7));
    Client& bob = client("Bob", Position(103, 103, 7));
    Rat& rat = this->rat(Position(98, 98, 7));
    ann->direction = SOUTH;

    // The step goes one square east and one north at once. Ann was turned south beforehand, so
    // facing east afterwards can only come from this step.
    step(ann.player, Position(101, 99, 7));
    EXPECT_EQ(ann->pos, Position(101, 99, 7));
    // Diagonal: the step in x decides.
    EXPECT_EQ(ann->direction, EAST);
    const Position from(100, 100, 7);
    const std::string moved =
        R::line("sendThingMove", ann.player, static_cast<const Thing*>(ann.player), &from, 1, 1, 1, false);
    EXPECT_EQ(joined(bob.calls()), moved);
    EXPECT_EQ(rat.moves, 1);

    // A staff-invisible walker is seen by itself and staff only; monsters
    // hear of it all the same.
    ann->gmInvisible = true;
    ann.calls().clear();
    bob.calls().clear();
    step(ann.player, Position(101, 100, 7));
    EXPECT_TRUE(bob.calls().empty());
    EXPECT_EQ(ann.calls().size(), 1u);
    EXPECT_EQ(rat.moves, 2);
    // Bob's list was still empty after the unseen step, so the single call checked below belongs
    // to the next one and comes from his raised access.
    bob->access = 3;
    step(ann.player, Position(101, 101, 7));
    EXPECT_EQ(bob.calls().size(), 1u);
}

TEST_F(GameMoveTest, ClientRequestMustNameTheTopDownItemByItsId)
{
    Client& ann = client("Ann", Position(100, 100, 7));
    const Position square(100, 101, 7);
    Item* lower = put(square, SWORD);
    Item* upper = put(square, SHIELD);
    Tile* tile = game.getTile(square);
    // Sends the raw request instead of using drag(), which would always name the top item
    // correctly. The first request has the right id but the lower item, the second the top item
    // with the wrong id. Both are dropped without a line to the client, and only the third moves
    // something.
    const auto request = [&](Item* item, unsigned short id) {
        game.thingMove(ann.player, square.x, square.y, 7, static_cast<unsigned char>(tile->getThingStackPos(item)),
                       id, 99, 101, 7, 1);
    };
    request(lower, SWORD);
    request(upper, SWORD);
    EXPECT_EQ(lower->pos, square);
    EXPECT_EQ(upper->pos, square);
    EXPECT_TRUE(ann.calls().empty());
    request(upper, SHIELD);
    EXPECT_EQ(upper->pos, Position(99, 101, 7));
}

TEST_F(GameMoveTest, StacksArriveAsNewItemsMergedUpTo100)
{
    Client& ann = client("Ann", Position(100, 100, 7));
    Client& bob = client("Bob", Position(104, 104, 7));
    const Position from(100, 101, 7);
    const Position to(101, 101, 7);
    Item* fifty = put(from, COIN, 50);
    Item* eighty = put(to, COIN, 80);

    // Moving 30 of 50 leaves 20 behind. On the target 80 and 30 make 110, so the stack there is
    // filled to 100 and the other 10 become a second stack on top of it.
    drag(ann.player, from, to, 30);
    EXPECT_EQ(fifty->getItemCountOrSubtype(), 20);
    EXPECT_EQ(eighty->getItemCountOrSubtype(), 100);
    Tile* toTile = game.getTile(to);
    ASSERT_EQ(toTile->downItems.size(), 2u);
    EXPECT_EQ(toTile->getTopDownItem()->getItemCountOrSubtype(), 10);
    // Both squares are redrawn; there is no move notice.
    EXPECT_EQ(joined(bob.calls()), R::line("sendUpdateTwoTiles", from, to));

    // The whole stack onto an empty square: a new stack, the old one released.
    const Position empty(99, 101, 7);
    drag(ann.player, from, empty, 20);
    EXPECT_TRUE(game.getTile(from)->downItems.empty());
    Item* arrived = game.getTile(empty)->getTopDownItem();
    ASSERT_NE(arrived, nullptr);
    EXPECT_NE(arrived, fifty);
    EXPECT_EQ(arrived->getItemCountOrSubtype(), 20);
    EXPECT_TRUE(fifty->isRemoved); // still readable: released only at the flush

    // More coins than the stack holds: nothing happens, nothing is said.
    ann.calls().clear();
    drag(ann.player, empty, from, 21);
    EXPECT_EQ(arrived->getItemCountOrSubtype(), 20);
    EXPECT_TRUE(ann.calls().empty());
}

// ---------------------------------------------------------------------------
// Floor changes.

TEST_F(GameMoveTest, FloorChangesOfStepsTableOfSquares)
{
    struct Case {
        const char* what;
        Position start;
        Position to;
        Position arrival;
    };
    // A floor change shifts the arrival as well as the floor. Stairs at (95, 100, 7) that lead
    // north end on (95, 99, 6), one square north and one floor up, while the trapdoor drops
    // straight down with x and y unchanged.
    const std::vector<Case> cases = {
        {"stairs to the north lead up north", Position(95, 101, 7), STAIRS_SQUARE, Position(95, 99, 6)},
        {"a trapdoor opens and drops", Position(96, 104, 7), TRAPDOOR_SQUARE, Position(96, 105, 8)},
        {"a hole leads down by the square below", Position(97, 104, 7), HOLE_SQUARE, Position(97, 104, 8)},
        {"off a pile up onto the floor above", PILE, Position(103, 100, 7), ABOVE_NEXT_TO_PILE},
        {"off the edge down a ramp", Position(100, 110, 7), Position(100, 111, 7), Position(100, 112, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The walkers stay in the world for the whole loop. The rows use separate starts and
        // arrivals, so none finds another in its way, and each is expected at stack position 1,
        // directly above the ground at 0.
        Client& walker = client(c.what, c.start);
        step(walker.player, c.to);
        EXPECT_EQ(walker->pos, c.arrival);
        EXPECT_EQ(game.getTile(c.arrival)->getThingStackPos(walker.player), 1);
    }
    EXPECT_EQ(game.getTile(TRAPDOOR_SQUARE)->ground->getID(), TRAPDOOR_OPEN);
}

TEST_F(GameMoveTest, PilesAreClimbedStepByStepAndRefuseTooHighSteps)
{
    Client& ann = client("Ann", Position(101, 101, 7));
    // Plain ground onto three boxes: too high.
    step(ann.player, PILE);
    EXPECT_EQ(ann->pos, Position(101, 101, 7));
    // Here the cancel-walk comes before the line, and the line is a sendCancel, so refusedStep()
    // does not fit this refusal.
    EXPECT_EQ(joined(ann.calls()), R::line("sendCancelWalk") + " " + cancel("Sorry, not possible."));

    // Two boxes need one below the feet.
    const Position two(101, 102, 7);
    put(two, BOX);
    put(two, BOX);
    ann.calls().clear();
    step(ann.player, two);
    EXPECT_EQ(ann->pos, Position(101, 101, 7));
    put(Position(101, 101, 7), BOX);
    // What counts is the difference in height. From bare ground two boxes were refused, but with
    // one box under Ann the climb is from 1 to 2 and passes.
    step(ann.player, two);
    EXPECT_EQ(ann->pos, two);

    // A ground of 459 above stops the climb: the step is an ordinary one.
    Client& bob = client("Bob", PILE);
    set(Position(103, 101, 6), 459);
    // From the same pile a step to (103, 100) goes up to floor 6. Here the square above the target
    // has ground 459, so Bob stays on floor 7.
    step(bob.player, Position(103, 101, 7));
    EXPECT_EQ(bob->pos, Position(103, 101, 7));

    // Walking off the floor above a pile lands on it.
    for (int i = 0; i < 3; ++i)
        put(Position(90, 90, 7), BOX);
    set(Position(91, 90, 6), GRASS);
    Client& cid = client("Cid", Position(91, 90, 6));
    // Floor 6 has no tile at (90, 90), so Cid walks off its edge. The three boxes below reach up
    // to that floor, and he comes to stand on top of them.
    step(cid.player, Position(90, 90, 6));
    EXPECT_EQ(cid->pos, Position(90, 90, 7));
}

TEST_F(GameMoveTest, MonstersKeepOffFloorChangesButRollDownRamps)
{
    Rat& stairsRat = rat(Position(95, 101, 7));
    step(&stairsRat, STAIRS_SQUARE);
    EXPECT_EQ(stairsRat.pos, Position(95, 101, 7));

    Rat& edge = rat(Position(100, 110, 7));
    step(&edge, Position(100, 111, 7));
    EXPECT_EQ(edge.pos, Position(100, 112, 8));
    // Above nothing at all it simply stays.
    Rat& other = rat(Position(101, 110, 7));
    // Unlike column 100, column 101 has no tile on floor 8 under the gap either, so there is
    // nothing to land on and the rat keeps its place.
    step(&other, Position(101, 111, 7));
    EXPECT_EQ(other.pos, Position(101, 110, 7));
}

TEST_F(GameMoveTest, TeleportItemsSendStepsAndDraggedItemsOnButNotThrowsFromTheInventory)
{
    Client& ann = client("Ann", Position(103, 100, 7));
    step(ann.player, TELEPORT_SQUARE);
    EXPECT_EQ(ann->pos, Position(90, 90, 7));

    Client& bob = client("Bob", Position(103, 101, 7));
    Item* sword = put(Position(103, 101, 7), SWORD);
    drag(bob.player, sword->pos, TELEPORT_SQUARE);
    EXPECT_EQ(sword->pos, Position(90, 90, 7));

    Item* shield = Item::CreateItem(SHIELD, 0);
    bob->addItemInventory(shield, SLOT_LEFT, true);
    // This overload moves from a slot to the ground. The shield comes to rest on the teleporter's
    // own square, where the dragged sword before it was sent on to (90, 90, 7).
    game.thingMove(bob.player, SLOT_LEFT, 0, SHIELD, true, TELEPORT_SQUARE, 1);
    EXPECT_EQ(shield->pos, TELEPORT_SQUARE);
    EXPECT_EQ(bob->getItem(SLOT_LEFT), nullptr);
}

// A player's own step that ends without a move is answered with exactly one
// cancel-walk, whichever rule stopped it, even one that tells nothing itself.
TEST_F(GameMoveTest, OwnStepsThatEndWithoutAMoveAreAnsweredWithOneCancelWalk)
{
    const Position nowhereGate(108, 108, 7);
    // The destination lies far outside the grass and has no tile, so the teleport cannot be
    // carried out. No rule explains this to the player, which leaves the cancel-walk as the one
    // expected call.
    put(nowhereGate, TELEPORTER)->getTeleport()->setDestPos(Position(50, 50, 7));
    struct Case {
        const char* what;
        Position start;
        Position to;
        std::string calls;
    };
    const Case cases[] = {
        {"into a wall", Position(100, 97, 7), WALL_SQUARE, refusedStep("Sorry, not possible.")},
        {"into a square without a tile", Position(90, 90, 7), Position(89, 90, 7),
         refusedStep("Sorry, not possible.")},
        {"onto a teleporter to a square without a tile", Position(108, 107, 7), nowhereGate,
         R::line("sendCancelWalk")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client& walker = client(c.what, c.start);
        // Goes through playerStep and not the step() helper, because the promise of exactly one
        // cancel-walk is made for the player's own request. Comparing the joined calls would also
        // show a second one.
        game.playerStep(walker.player, c.to);
        EXPECT_EQ(walker->pos, c.start);
        EXPECT_EQ(joined(walker.calls()), c.calls);
        leave(walker.player);
    }
}

// ---------------------------------------------------------------------------
// What a move sets off where it ends.

TEST_F(GameMoveTest, DepotNoticeMakesAMissingDepotAndCountsItsItems)
{
    Client& ann = client("Ann", Position(100, 93, 7));
    step(ann.player, Position(100, 92, 7));
    // Ann had no depot 7 before. Stepping next to the chest, whose container carries depot id 7,
    // creates it. The new depot already counts as 1 item, so one added sword makes the later
    // notice say 2, in the plural form.
    ASSERT_NE(ann->getDepot(7), nullptr);
    EXPECT_EQ(ann->getDepot(7)->getID(), DEPOT);
    const Position from(100, 93, 7);
    EXPECT_EQ(joined(ann.calls()), R::line("sendThingMove", ann.player, static_cast<const Thing*>(ann.player), &from, 1, 1, 1,
                                               false) +
                                       " " +
                                       R::line("sendTextMessage", MSG_EVENT, "Your depot contains 1 item."));

    Container* depot = ann->getDepot(7);
    depot->addItem(Item::CreateItem(SWORD, 0));
    ann.calls().clear();
    step(ann.player, Position(100, 91, 7));
    EXPECT_EQ(ann.calls().back(), R::line("sendTextMessage", MSG_EVENT, "Your depot contains 2 items."));
}

TEST_F(GameMoveTest, SwitchingGroundsChangeUnderTheWalkerAndBackWhenLeft)
{
    Client& ann = client("Ann", Position(99, 101, 7));
    // The pointer is kept because the ground is replaced by a new item and not changed in place:
    // afterwards the old one is marked as removed. It may be read only until flushSendBuffers
    // runs, when it can be released.
    Item* before = game.getTile(SWITCH_SQUARE)->ground;
    step(ann.player, SWITCH_SQUARE);
    Item* pressed = game.getTile(SWITCH_SQUARE)->ground;
    EXPECT_EQ(pressed->getID(), TILE_DOWN);
    // The old ground waits for the flush: still readable now.
    EXPECT_TRUE(before->isRemoved);
    EXPECT_EQ(ann.calls().back(), R::line("sendTileUpdated", SWITCH_SQUARE));

    step(ann.player, Position(99, 103, 7));
    EXPECT_EQ(game.getTile(SWITCH_SQUARE)->ground->getID(), TILE_UP);
    EXPECT_TRUE(pressed->isRemoved);
    EXPECT_EQ(ann.calls().back(), R::line("sendTileUpdated", SWITCH_SQUARE));
}

TEST_F(GameMoveTest, TargetsAndTradesOutOfRangeAreDropped)
{
    Client& ann = client("Ann", Position(100, 100, 7));
    Client& bob = client("Bob", Position(102, 100, 7));
    Rat& rat = this->rat(Position(107, 100, 7));
    // The distances are chosen so that one step west crosses both limits. The rat goes from 7
    // squares away to 8, and Bob from 2 to 3, while the offered sword stays next to Ann and is not
    // what ends the trade.
    ann->attackedCreature = rat.getID();
    Item* offered = put(Position(100, 101, 7), SWORD);
    offered->useThing(); // the offer's reference
    // The trade is built by hand in the state a running one has: an entry in tradeItems, the
    // offered item and a partner on each side. Closing it has to clear these and drop the extra
    // reference taken above; without that reference the sword would lose the one that keeps it on
    // the ground.
    game.tradeItems[offered] = ann->getID();
    ann->tradeItem = offered;
    ann->tradePartner = bob->getID();
    bob->tradePartner = ann->getID();

    step(ann.player, Position(99, 100, 7));
    EXPECT_EQ(ann->attackedCreature, 0u);
    EXPECT_EQ(ann->tradePartner, 0u);
    EXPECT_EQ(bob->tradePartner, 0u);
    EXPECT_TRUE(game.tradeItems.empty());
    const std::string lost = R::line("sendTextMessage", MSG_SMALLINFO, "Target lost.");
    const std::string closed = R::line("sendTextMessage", MSG_SMALLINFO, "Trade cancelled.");
    EXPECT_NE(joined(ann.calls()).find(lost), std::string::npos);
    EXPECT_NE(joined(ann.calls()).find(closed), std::string::npos);
    EXPECT_NE(joined(bob.calls()).find(closed), std::string::npos);

    // Whoever attacks a walker that leaves its sight loses it.
    Rat& runner = this->rat(Position(109, 100, 7));
    bob->attackedCreature = runner.getID();
    bob.calls().clear();
    // The runner goes from 7 to 8 squares east of Bob. Here the target moves and Bob stands still,
    // and the loss must still be noticed and be the first thing he is told.
    step(&runner, Position(110, 100, 7));
    EXPECT_EQ(bob->attackedCreature, 0u);
    EXPECT_EQ(bob.calls().front(), lost);

    // Moving an offered item closes its trade as well.
    offered->useThing(); // the offer's reference
    game.tradeItems[offered] = bob->getID();
    bob->tradeItem = offered;
    drag(ann.player, offered->pos, Position(98, 101, 7));
    EXPECT_TRUE(game.tradeItems.empty());
}

TEST_F(GameMoveTest, MapTrapsAndFieldsHurtOrdinaryCreaturesOnly)
{
    Rat& rat = this->rat(Position(108, 100, 7));
    // The damage of a trap varies between 5 and 25, so a range is checked. The high starting
    // health keeps the rat alive and the health readable for the second visit.
    rat.health = 1000;
    step(&rat, TRAP_SQUARE);
    Item* trap = game.getTile(TRAP_SQUARE)->getTopDownItem();
    EXPECT_EQ(trap->getID(), TRAP_SPRUNG);
    EXPECT_GE(rat.health, 1000 - 25);
    EXPECT_LE(rat.health, 1000 - 5);
    // Sprung, it does nothing.
    const int health = rat.health;
    step(&rat, Position(108, 100, 7));
    step(&rat, TRAP_SQUARE);
    EXPECT_EQ(rat.health, health);

    // A poison field of the map: no damage at once, a lasting poison.
    const Position poisonSquare(108, 102, 7);
    // This id is not among the loaded types, so the effect comes from the number alone. The step
    // leaves health at 500 and adds a condition with 6 rounds still to come, the damage being left
    // to those.
    put(poisonSquare, 1490);
    Client& ann = client("Ann", Position(108, 103, 7));
    ann->health = 500;
    step(ann.player, poisonSquare);
    EXPECT_EQ(ann->health, 500);
    ASSERT_TRUE(ann->getConditions().hasCondition(ATTACK_POISON));
    const CreatureCondition& poison = ann->getConditions()[ATTACK_POISON].front();
    EXPECT_EQ(poison.getCount(), 6);
    EXPECT_EQ(poison.getCondition().minDamage, 5);
    EXPECT_NE(joined(ann.calls()).find(R::line("sendTextMessage", MSG_EVENT, "You are poisoned.")),
              std::string::npos);

    // A fire field of the map leaves staff unharmed.
    const Position fireSquare(108, 104, 7);
    put(fireSquare, 1487);
    Client& gm = client("Gm", Position(108, 105, 7));
    gm->access = 3;
    step(gm.player, fireSquare);
    EXPECT_EQ(gm->pos, fireSquare);
    EXPECT_EQ(gm->health, 1000);
    EXPECT_FALSE(gm->getConditions().hasCondition(ATTACK_FIRE));
}

TEST_F(GameMoveTest, FieldLaidByMagicCastsItsOwnEffect)
{
    // Minimum and maximum are equal in both effects, which makes the result exact. The first has a
    // count of 1 and strikes on entry, taking 1000 to 970. The second stays on the rat as a
    // condition with all its 3 rounds left.
    MagicEffectTargetCreatureCondition burn(0);
    burn.attackType = ATTACK_FIRE;
    burn.offensive = true;
    burn.minDamage = 30;
    burn.maxDamage = 30;
    MagicEffectTargetCreatureCondition lasting(0);
    lasting.attackType = ATTACK_FIRE;
    lasting.offensive = true;
    lasting.minDamage = 10;
    lasting.maxDamage = 10;
    Tile* tile = game.getTile(FIELD_SQUARE);
    // The old field must leave the tile before its reference is given back, or the tile would
    // point to a deleted item. The new one takes its place in the member too, so that field does
    // not dangle.
    tile->removeThing(field);
    field->releaseThing();
    field = new MagicEffectItem(
        {{FIRE_FIELD, {10000, {CreatureCondition(1000, 1, burn), CreatureCondition(4000, 3, lasting)}}}});
    field->useThing();
    tile->addThing(field);
    ASSERT_EQ(tile->getFieldItem(), field);

    Rat& rat = this->rat(Position(105, 100, 7));
    step(&rat, FIELD_SQUARE);
    EXPECT_EQ(rat.health, 1000 - 30);
    ASSERT_TRUE(rat.getConditions().hasCondition(ATTACK_FIRE));
    EXPECT_EQ(rat.getConditions()[ATTACK_FIRE].front().getCount(), 3);
}

// ---------------------------------------------------------------------------
// The faults mended in the ground move and the premium squares.

TEST_F(GameMoveTest, TheSpecialSquaresNeedTheMoverWithinReachFirst)
{
    Client& ann = client("Ann", Position(100, 100, 7));
    // An item two squares away is not destroyed from afar.
    const Position near(99, 99, 7);
    // The sword lies next to the destroyer but 2 and 3 squares from Ann, so her distance alone can
    // stop the move. The later sword at (99, 99) touches both Ann and the destroyer.
    Item* far = put(Position(98, 97, 7), SWORD);
    ann.calls().clear();
    drag(ann.player, far->pos, DESTROYER_SQUARE);
    EXPECT_EQ(far->pos, Position(98, 97, 7));
    EXPECT_FALSE(far->isRemoved);
    EXPECT_EQ(joined(ann.calls()), cancel("Too far away..."));
    // From next to it the item is destroyed: it leaves the world.
    Item* close = put(near, SWORD);
    drag(ann.player, near, DESTROYER_SQUARE);
    EXPECT_TRUE(close->isRemoved);
    EXPECT_EQ(game.getTile(near)->getTopDownItem(), nullptr);
    // The one item left on the square is the destroyer itself, so the sword did not come to lie on
    // it.
    EXPECT_EQ(game.getTile(DESTROYER_SQUARE)->downItems.size(), 1u);

    // A player is not pushed down onto a pile from two squares away.
    set(Position(101, 111, 8), GRASS);
    for (int i = 0; i < 3; ++i)
        put(Position(101, 111, 8), BOX);
    Client& bob = client("Bob", Position(101, 110, 7));
    Client& cid = client("Cid", Position(101, 108, 7));
    // Bob stands at the edge with the gap south of him, and Cid is two squares to his north. The
    // refusal must leave Bob in place, because Dan then repeats the same push from the square
    // between them.
    push(cid.player, bob.player, Position(101, 111, 7));
    EXPECT_EQ(bob->pos, Position(101, 110, 7));
    EXPECT_EQ(joined(cid.calls()), cancel("Too far away..."));
    // From next to it the push goes down onto the pile.
    Client& dan = client("Dan", Position(101, 109, 7));
    push(dan.player, bob.player, Position(101, 111, 7));
    EXPECT_EQ(bob->pos, Position(101, 111, 8));
}

TEST_F(GameMoveTest, PremiumSquaresTurnBackAPlayerMovedByAPlayerWithoutPremium)
{
    const Position exit(90, 97, 7);
    struct Case {
        const char* what;
        // Decides who the mover is, and the mover's premium is what the square looks at. A premium
        // Cid pushed by Dan without it is sent away, while a Cid without premium pushed by a
        // premium Dan gets in.
        bool push;           // Dan at (92, 98, 7) pushes Cid; else Cid walks
        bool moverPremium;
        bool movedPremium;
        Position to;
        Position ends;       // where Cid stands afterwards
    };
    const std::vector<Case> cases = {
        {"a walker without premium", false, false, false, PREMIUM_SQUARE, exit},
        {"a walker without premium, no exit", false, false, false, PREMIUM_CLOSED, Position(93, 97, 7)},
        {"a premium walker", false, true, true, PREMIUM_CLOSED, PREMIUM_CLOSED},
        {"pushed by a pusher without premium", true, false, false, PREMIUM_SQUARE, exit},
        {"a premium player pushed by one without", true, false, true, PREMIUM_SQUARE, exit},
        {"pushed by one without premium, no exit", true, false, false, PREMIUM_CLOSED, Position(93, 97, 7)},
        {"pushed by a premium pusher", true, true, false, PREMIUM_SQUARE, PREMIUM_SQUARE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client& cid = client("Cid", Position(93, 97, 7));
        cid->premium = c.movedPremium;
        Client* dan = nullptr;
        if (c.push) {
            dan = &client("Dan", Position(92, 98, 7));
            (*dan)->premium = c.moverPremium;
            push(dan->player, cid.player, c.to);
        } else {
            step(cid.player, c.to);
        }
        EXPECT_EQ(cid->pos, c.ends);

        // The mover is turned back; a sent-away player's mover sees the
        // effect on its own square.
        Client& mover = dan ? *dan : cid;
        // Both expectations follow from where Cid ends. Any end other than the target means the
        // mover was turned back with a cancel-walk. Only an end on the exit also brings the
        // effect, which must be the mover's last call and lie on the mover's own square.
        const bool turnedBack = c.ends != c.to;
        EXPECT_EQ(mover.called(R::line("sendCancelWalk")), turnedBack);
        const bool sentAway = c.ends == exit;
        EXPECT_EQ(!mover.calls().empty() && mover.calls().back() == R::line("sendMagicEffect", mover->pos, 12),
                  sentAway);
        // Frees the start square for the next row's Cid. The client object stays in the fixture's
        // vector, so its recorded calls can still be read below, where a pushed Cid must not have
        // received a cancel-walk himself.
        leave(cid.player);
        if (dan) {
            EXPECT_FALSE(cid.called(R::line("sendCancelWalk")));
            leave(dan->player);
        }
    }
}

TEST_F(GameMoveTest, ATeleportedPlayerLosesATargetOutOfItsSight)
{
    Rat& rat = this->rat(Position(100, 100, 7));
    const std::string lost = R::line("sendTextMessage", MSG_SMALLINFO, "Target lost.");
    struct Case {
        const char* what;
        Position to;
        bool keeps;
    };
    // The rows mark the edges of the sight around the rat at (100, 100, 7): 7 squares in x and 5
    // in y still keep the target, 8 in x or 6 in y lose it, and so does another floor however
    // near.
    const std::vector<Case> cases = {
        {"on another floor", Position(95, 99, 6), false},
        {"8 squares away in x", Position(108, 101, 7), false},
        {"6 squares away in y", Position(99, 106, 7), false},
        {"7 and 5 squares away", Position(107, 105, 7), true},
        {"next to it", Position(101, 101, 7), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client& ann = client("Ann", Position(102, 100, 7));
        ann->attackedCreature = rat.getID();
        game.teleport(ann.player, c.to);
        ASSERT_EQ(ann->pos, c.to);
        EXPECT_EQ(ann->attackedCreature, c.keeps ? rat.getID() : 0u);
        EXPECT_EQ(ann.called(lost), !c.keeps);
        leave(ann.player);
    }

    // Stairs move by teleport as well: the walker up them loses the rat.
    Client& bob = client("Bob", Position(95, 101, 7));
    // At the top Bob is still within 5 squares of the rat in x and 1 in y, so the change of floor
    // alone makes him lose it.
    bob->attackedCreature = rat.getID();
    step(bob.player, STAIRS_SQUARE);
    EXPECT_EQ(bob->pos.z, 6);
    EXPECT_EQ(bob->attackedCreature, 0u);
    EXPECT_TRUE(bob.called(lost));
}

TEST_F(GameMoveTest, StaffMovesBeyondReachBecomeTeleports)
{
    Client& gm = client("Gm", Position(100, 100, 7));
    gm->access = 3;
    Item* sword = put(Position(95, 95, 7), SWORD);
    // The sword lies 5 squares from the mover and goes 10 squares each way. Both would be refused
    // to an ordinary player, but with access 3 the item arrives, on the tile as well as in its own
    // position.
    drag(gm.player, sword->pos, Position(105, 105, 7));
    EXPECT_EQ(sword->pos, Position(105, 105, 7));
    EXPECT_EQ(game.getTile(Position(105, 105, 7))->getTopDownItem(), sword);

    // Staff still stand next to a player to push it, and it then flies.
    Client& ann = client("Ann", Position(100, 102, 7));
    gm.calls().clear();
    push(gm.player, ann.player, Position(90, 90, 7));
    EXPECT_EQ(ann->pos, Position(100, 102, 7));
    EXPECT_EQ(joined(gm.calls()), cancel("Too far away..."));
    Client& bob = client("Bob", Position(101, 101, 7));
    push(gm.player, bob.player, Position(95, 99, 6));
    EXPECT_EQ(bob->pos, Position(95, 99, 6));

    // Thrown from the inventory beyond reach, the item simply lands there.
    Item* shield = Item::CreateItem(SHIELD, 0);
    gm->addItemInventory(shield, SLOT_LEFT, true);
    // The target is 10 squares to the north, and the wall at (100, 96) stands in between. Neither
    // the range nor the wall stops a throw made with access 3.
    game.thingMove(gm.player, SLOT_LEFT, 0, SHIELD, true, Position(100, 90, 7), 1);
    EXPECT_EQ(shield->pos, Position(100, 90, 7));
    EXPECT_EQ(game.getTile(Position(100, 90, 7))->getTopDownItem(), shield);
}

// ---------------------------------------------------------------------------
// Containers and inventory slots.

class GameInventoryMoveTest : public GameMoveTest {
protected:
    // The base part has to run first, because clients need the map. Afterwards id 0 is Ann's
    // backpack and id 1 an empty bag beside her that she does not carry, so moves between the two
    // change her weight. The calls are cleared last, and a test sees just what it causes itself.
    void SetUp() override
    {
        GameMoveTest::SetUp();
        ann = &client("Ann", Position(100, 100, 7));
        backpack = carryBackpack(*ann, 0);
        // A bag that lies next to Ann, opened under id 1.
        bag = put(Position(100, 101, 7), BAG)->getContainer();
        (*ann)->addContainer(1, bag);
        ann->calls().clear();
    }

    Item* inBackpack(unsigned short id, unsigned short count = 0)
    {
        Item* item = Item::CreateItem(id, count);
        // A container takes new items at the front, so the item added last has index 0. Requests
        // in the tests below rely on this when they name index 0 right after calling this helper.
        backpack->addItem(item);
        return item;
    }

    Player* player() { return ann->player; }

    Client* ann = nullptr;
    Container* backpack = nullptr;
    Container* bag = nullptr;
};

TEST_F(GameInventoryMoveTest, RefusalsOfInventoryMovesTellTheirLine)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> move;
        const char* line;
    };
    Item* axe = nullptr;
    // The rows build on each other and nothing is undone between them. The axe stays in the left
    // hand, the bag stays full with the two swords, and the weight row later takes one of those
    // swords from index 0. Moving or removing a row changes what the following ones find.
    const std::vector<Case> cases = {
        {"a backpack into itself", [] {},
         [&] { game.thingMove(player(), SLOT_BACKPACK, 0, BACKPACK, true, 0, 0, false, 1); }, "This is impossible."},
        {"a bag into itself between containers", [&] { inBackpack(BAG); },
         [&] {
             ann->player->addContainer(2, backpack->getItem(0)->getContainer());
             game.thingMove(player(), 0, 0, BAG, false, 2, 0, false, 1);
         },
         "This is impossible."},
        {"one hand while the other holds a two-handed item",
         [&] {
             axe = Item::CreateItem(AXE, 0);
             player()->addItemInventory(axe, SLOT_LEFT, true);
             inBackpack(SWORD);
         },
         [&] { game.thingMove(player(), 0, 0, SWORD, false, SLOT_RIGHT, 0, true, 1); },
         "First remove the two-handed item."},
        {"a ring onto the head", [&] { inBackpack(RING); },
         [&] { game.thingMove(player(), 0, 0, RING, false, SLOT_HEAD, 0, true, 1); },
         "You cannot put that object in that place."},
        {"into a full bag between containers",
         [&] {
             bag->addItem(Item::CreateItem(SWORD, 0));
             bag->addItem(Item::CreateItem(SWORD, 0));
             inBackpack(SHIELD);
         },
         [&] { game.thingMove(player(), 0, 0, SHIELD, false, 1, 0, false, 1); }, "Sorry, not enough room."},
        {"into a full bag from a slot",
         [&] { player()->addItemInventory(Item::CreateItem(SHIELD, 0), SLOT_RIGHT, true); },
         [&] { game.thingMove(player(), SLOT_RIGHT, 0, SHIELD, true, 1, 0, false, 1); }, "Sorry not enough room."},
        {"too heavy from the ground",
         [&] {
             put(Position(99, 100, 7), SHIELD);
             // Items added straight to a container do not pass through the player, so the weight
             // is worked out again here. By now Ann carries 202: backpack 18, bag 8, axe 40, sword
             // 35, ring 1 and two shields of 50. The capacity stays at 40 for the remaining rows,
             // yet the pick-up from two squares away is answered with the distance.
             player()->capacity = 40;
             player()->updateInventoryWeigth();
         },
         [&] { game.thingMove(player(), Position(99, 100, 7), 1, SHIELD, 0, 0, false, 1); },
         "This object is too heavy."},
        {"too heavy from a bag on the ground into a hand", [] {},
         [&] { game.thingMove(player(), 1, 0, SWORD, false, SLOT_AMMO, 0, true, 1); }, "This object is too heavy."},
        {"picked up from two squares away", [&] { put(Position(102, 100, 7), SWORD); },
         [&] { game.thingMove(player(), Position(102, 100, 7), 1, SWORD, SLOT_AMMO, 0, true, 1); },
         "Too far away..."},
        {"a fixed thing between containers", [&] { inBackpack(STATUE); },
         [&] { game.thingMove(player(), 0, 0, STATUE, false, 0, 1, false, 1); }, "You cannot move this object."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const size_t backpackSize = backpack->size();
        const size_t bagSize = bag->size();
        // Taken after arrange(), so the comparison covers the move alone. Slots count from 1,
        // SLOT_HEAD, hence the slot - 1 when this list is read back.
        std::vector<const Item*> slots;
        for (int slot = SLOT_HEAD; slot <= SLOT_AMMO; ++slot)
            slots.push_back(player()->getItem(slot));
        ann->calls().clear();
        c.move();
        EXPECT_EQ(joined(ann->calls()), cancel(c.line));
        EXPECT_EQ(backpack->size(), backpackSize);
        EXPECT_EQ(bag->size(), bagSize);
        for (int slot = SLOT_HEAD; slot <= SLOT_AMMO; ++slot)
            EXPECT_EQ(player()->getItem(slot), slots[static_cast<size_t>(slot - 1)]);
    }
}

TEST_F(GameInventoryMoveTest, DepotLimitCountsContainersWithTheirContents)
{
    Container* depot = Item::CreateItem(DEPOT, 0)->getContainer();
    ASSERT_TRUE(player()->addDepot(depot, 3));
    player()->addContainer(2, depot);
    // What the depot holds plus what comes in must stay below this number. With 2 swords a shield
    // makes 3 and passes; the bag with its ring counts 2 and would make 5.
    player()->maxDepotItems = 4;
    depot->addItem(Item::CreateItem(SWORD, 0));
    depot->addItem(Item::CreateItem(SWORD, 0));
    Item* full = inBackpack(BAG);
    full->getContainer()->addItem(Item::CreateItem(RING, 0));
    inBackpack(SHIELD);

    // 2 held + 1 stays below 4.
    game.thingMove(player(), 0, 0, SHIELD, false, 2, 0, false, 1);
    EXPECT_EQ(depot->size(), 3u);
    EXPECT_EQ(joined(ann->calls()).find("sendCancel"), std::string::npos);
    // A bag with a ring counts 2 and would reach the limit.
    ann->calls().clear();
    // The bag is at index 0 because the shield that lay in front of it has gone.
    game.thingMove(player(), 0, 0, BAG, false, 2, 0, false, 1);
    EXPECT_EQ(depot->size(), 3u);
    EXPECT_EQ(joined(ann->calls()), cancel("You can not put more items in this depot."));
    // No limit at 0.
    player()->maxDepotItems = 0;
    game.thingMove(player(), 0, 0, BAG, false, 2, 0, false, 1);
    EXPECT_EQ(depot->size(), 4u);
}

TEST_F(GameInventoryMoveTest, StacksMergeAndSplitBetweenPlaces)
{
    // Slot onto slot: 60 onto 70 fills 100, 30 stay, the hook tells 60.
    Item* arrows = Item::CreateItem(COIN, 60);
    Item* quiver = Item::CreateItem(COIN, 70);
    player()->addItemInventory(arrows, SLOT_RIGHT, true);
    player()->addItemInventory(quiver, SLOT_AMMO, true);
    // The calls expected below come in this order: first the line about the 30 coins that found no
    // room, then the move notice. The surplus does not undo the part that fitted.
    game.thingMove(player(), SLOT_RIGHT, 0, COIN, true, SLOT_AMMO, 0, true, 60);
    EXPECT_EQ(quiver->getItemCountOrSubtype(), 100);
    EXPECT_EQ(arrows->getItemCountOrSubtype(), 30);
    EXPECT_EQ(joined(ann->calls()), cancel("Sorry not enough room.") + " " +
                                        R::line("sendThingMove", player(), SLOT_RIGHT, arrows, 60, SLOT_AMMO, quiver,
                                                70, 60));

    // Container onto a stack in a container with room: the surplus is a new
    // stack at the front.
    Item* seventy = inBackpack(COIN, 70);
    Item* sixty = Item::CreateItem(COIN, 60);
    bag->addItem(sixty);
    ann->calls().clear();
    // 70 and 60 make 130: the stack in the backpack fills to 100 and the other 30 become a new
    // stack at index 0. The source is used up completely, so it is marked as removed and leaves
    // the bag empty.
    game.thingMove(player(), 1, 0, COIN, false, 0, 0, false, 60);
    EXPECT_EQ(seventy->getItemCountOrSubtype(), 100);
    ASSERT_EQ(backpack->size(), 2u);
    EXPECT_EQ(backpack->getItem(0)->getItemCountOrSubtype(), 30);
    EXPECT_TRUE(sixty->isRemoved);
    EXPECT_EQ(bag->size(), 0u);

    // Into a full bag the surplus is refused: it stays, and the hook tells 30.
    bag->addItem(Item::CreateItem(SWORD, 0));
    Item* target = Item::CreateItem(COIN, 70);
    bag->addItem(target);
    Item* source = inBackpack(COIN, 60);
    ann->calls().clear();
    // The bag holds 2 and is full, so no new stack can be made. 30 of the 60 coins fill the target
    // to 100, and the other 30 stay in the source.
    game.thingMove(player(), 0, 0, COIN, false, 1, 0, false, 60);
    EXPECT_EQ(target->getItemCountOrSubtype(), 100);
    EXPECT_EQ(source->getItemCountOrSubtype(), 30);
    EXPECT_EQ(bag->size(), 2u);
    EXPECT_EQ(joined(ann->calls()), cancel("Sorry, not enough room.") + " " +
                                        R::line("sendThingMove", player(), backpack, 0, source, 60, bag, 0, target,
                                                70, 30));

    // Thrown onto the ground: 30 onto 80 leaves 100 and a new 10.
    const Position square(101, 100, 7);
    Item* eighty = put(square, COIN, 80);
    Item* fifty = Item::CreateItem(COIN, 50);
    player()->addItemInventory(fifty, SLOT_LEFT, true);
    // 30 of the 50 in hand go, which leaves 20 there. On the square 80 and 30 make 110, so 100
    // stay in the old stack and 10 lie on top.
    game.thingMove(player(), SLOT_LEFT, 0, COIN, true, square, 30);
    EXPECT_EQ(eighty->getItemCountOrSubtype(), 100);
    EXPECT_EQ(game.getTile(square)->getTopDownItem()->getItemCountOrSubtype(), 10);
    EXPECT_EQ(fifty->getItemCountOrSubtype(), 20);

    // Picked up into a slot holding 70: 100 there, 30 stay on the square.
    const Position pile(99, 100, 7);
    Item* ground = put(pile, COIN, 60);
    Item* held = Item::CreateItem(COIN, 70);
    // addItemInventory puts the coins on the head without asking whether they fit, which a request
    // could not do. The pick-up must be refused for the slot even though a stack it could merge
    // with is already there.
    player()->addItemInventory(held, SLOT_HEAD, true);
    ann->calls().clear();
    game.thingMove(player(), pile, 1, COIN, SLOT_HEAD, 0, true, 60);
    // The head takes no coins: the slot must fit first.
    EXPECT_EQ(joined(ann->calls()), cancel("You cannot put that object in that place."));
    player()->removeItemInventory(SLOT_HEAD, true);
    player()->addItemInventory(held, SLOT_AMMO, true);
    ann->calls().clear();
    game.thingMove(player(), pile, 1, COIN, SLOT_AMMO, 0, true, 60);
    EXPECT_EQ(held->getItemCountOrSubtype(), 100);
    EXPECT_EQ(ground->getItemCountOrSubtype(), 30);
    EXPECT_EQ(ann->calls().front(), cancel("Sorry not enough room."));
}

TEST_F(GameInventoryMoveTest, ItemsEnterContainersAtTheFrontAndDisplacedItemsFindAPlace)
{
    Item* sword = inBackpack(SWORD);
    Item* ring = inBackpack(RING);
    // [ring, sword]: moving the sword onto another index of its own
    // container puts it first.
    game.thingMove(player(), 0, 1, SWORD, false, 0, 0, false, 1);
    EXPECT_EQ(backpack->getItem(0), sword);
    EXPECT_EQ(backpack->getItem(1), ring);

    // Dropped onto a container inside an open one, it goes inside.
    Item* pouch = inBackpack(BAG);
    // The backpack now reads [pouch, sword, ring], so index 1 is the sword and target index 0 the
    // pouch. The target being a container is what sends the sword inside instead of to the front.
    game.thingMove(player(), 0, 1, SWORD, false, 0, 0, false, 1);
    EXPECT_TRUE(pouch->getContainer()->isHoldingItem(sword));

    // From a container into a hand holding a shield: the shield takes its place.
    Item* shield = Item::CreateItem(SHIELD, 0);
    player()->addItemInventory(shield, SLOT_RIGHT, true);
    Item* blade = inBackpack(SWORD);
    // The blade leaves index 0 first, which makes room, and the shield then enters at the front
    // like any other item.
    game.thingMove(player(), 0, 0, SWORD, false, SLOT_RIGHT, 0, true, 1);
    EXPECT_EQ(player()->getItem(SLOT_RIGHT), blade);
    EXPECT_EQ(backpack->getItem(0), shield);

    // Picked up into a hand holding a shield: the shield drops where the item lay.
    const Position square(99, 100, 7);
    Item* lying = put(square, SWORD);
    // removeItem leaves the reference with the caller, so the same shield can go straight back
    // into a slot.
    backpack->removeItem(shield);
    player()->addItemInventory(shield, SLOT_RIGHT, true); // releases the blade
    game.thingMove(player(), square, 1, SWORD, SLOT_RIGHT, 0, true, 1);
    EXPECT_EQ(player()->getItem(SLOT_RIGHT), lying);
    EXPECT_EQ(game.getTile(square)->getTopDownItem(), shield);
    EXPECT_EQ(shield->pos, square);
}

TEST_F(GameInventoryMoveTest, SplitIntoAnOccupiedSlotFromAFullContainerIsRefusedWhole)
{
    Item* shield = Item::CreateItem(SHIELD, 0);
    player()->addItemInventory(shield, SLOT_RIGHT, true);
    // The bag on the ground is full: a stack and a sword.
    bag->addItem(Item::CreateItem(SWORD, 0));
    Item* coins = Item::CreateItem(COIN, 50);
    bag->addItem(coins);
    player()->capacity = 1000;
    // A split leaves the rest of the stack in the bag, so no place is freed there: 30 coins, the
    // sword and the displaced shield would be 3 items in a bag for 2. The move must be refused
    // before anything changes, leaving all 50 coins together. The capacity of 1000 rules out
    // weight as the reason.
    game.thingMove(player(), 1, 0, COIN, false, SLOT_RIGHT, 0, true, 20);
    EXPECT_EQ(player()->getItem(SLOT_RIGHT), shield);
    EXPECT_EQ(coins->getItemCountOrSubtype(), 50);
    EXPECT_EQ(bag->size(), 2u);
    EXPECT_EQ(joined(ann->calls()), cancel("Sorry not enough room."));

    // With room the split goes through and the shield joins the bag.
    Item* sword = bag->getItem(1);
    bag->removeItem(sword);
    // Taking the sword out of the bag does not release it, so the test has to. The bag then holds
    // the 30 coins that stay and the shield, which fills it exactly.
    sword->releaseThing();
    game.thingMove(player(), 1, 0, COIN, false, SLOT_RIGHT, 0, true, 20);
    EXPECT_EQ(player()->getItem(SLOT_RIGHT)->getItemCountOrSubtype(), 20);
    EXPECT_EQ(coins->getItemCountOrSubtype(), 30);
    EXPECT_EQ(bag->getItem(0), shield);
}

TEST_F(GameInventoryMoveTest, UpIntoTheParentClosesTradesAndKeepsTheDepotLimit)
{
    Client& bob = client("Bob", Position(101, 100, 7));
    Item* pouch = inBackpack(BAG);
    Item* ring = Item::CreateItem(RING, 0);
    pouch->getContainer()->addItem(ring);
    player()->addContainer(2, pouch->getContainer());
    ring->useThing(); // the offer's reference
    game.tradeItems[ring] = player()->getID();
    player()->tradeItem = ring;
    player()->tradePartner = bob->getID();
    bob->tradePartner = player()->getID();

    // This short form names an open container and an index and moves that item up into the
    // container around it. The ring goes from the pouch to the front of the backpack, and because
    // it is on offer the trade has to end for both sides.
    game.thingMove(player(), 2, 0);
    EXPECT_EQ(backpack->getItem(0), ring);
    EXPECT_EQ(pouch->getContainer()->size(), 0u);
    EXPECT_TRUE(game.tradeItems.empty());
    EXPECT_EQ(bob->tradePartner, 0u);

    // Without a parent nothing happens; a full parent says so.
    ann->calls().clear();
    game.thingMove(player(), 0, 0);
    EXPECT_TRUE(ann->calls().empty());
    bag->addItem(Item::CreateItem(SWORD, 0));
    Item* inner = Item::CreateItem(BAG, 0);
    bag->addItem(inner);
    inner->getContainer()->addItem(Item::CreateItem(RING, 0));
    player()->addContainer(3, inner->getContainer());
    // The bag holds 2, the sword and the inner bag, so the ring has no room to move up.
    game.thingMove(player(), 3, 0);
    EXPECT_EQ(joined(ann->calls()), cancel("Sorry not enough room."));

    // In a depot at its limit the move up is refused like any other.
    Container* depot = Item::CreateItem(DEPOT, 0)->getContainer();
    player()->addDepot(depot, 1);
    Item* box = Item::CreateItem(BAG, 0);
    depot->addItem(box);
    box->getContainer()->addItem(Item::CreateItem(SWORD, 0));
    player()->addContainer(4, box->getContainer());
    // The box and the sword in it already count 2, which is the limit. The sword would only change
    // its place within the depot, but the move is checked as if it came from outside.
    player()->maxDepotItems = 2;
    ann->calls().clear();
    game.thingMove(player(), 4, 0);
    EXPECT_EQ(box->getContainer()->size(), 1u);
    EXPECT_EQ(joined(ann->calls()), cancel("You can not put more items in this depot."));
}

TEST_F(GameInventoryMoveTest, BadRequestsAreIgnoredSilently)
{
    Item* coins = inBackpack(COIN, 50);
    Item* sword = Item::CreateItem(SWORD, 0);
    player()->addItemInventory(sword, SLOT_RIGHT, true);
    put(Position(99, 100, 7), COIN, 10);
    const Position pile(99, 100, 7);
    const Position near(99, 99, 7);
    // Each request is a valid one with one thing wrong, often just past a border: 51 of 50 coins,
    // 11 of 10, index 2 in a bag for 2, slots 0 and 11 beside the valid 1 to 10.
    const std::vector<std::pair<const char*, std::function<void()>>> requests = {
        {"wrong id", [&] { game.thingMove(player(), 0, 0, SWORD, false, SLOT_AMMO, 0, true, 1); }},
        {"count above the stack", [&] { game.thingMove(player(), 0, 0, COIN, false, SLOT_AMMO, 0, true, 51); }},
        {"count 0 of a stack", [&] { game.thingMove(player(), 0, 0, COIN, false, SLOT_AMMO, 0, true, 0); }},
        {"index past the end", [&] { game.thingMove(player(), 0, 1, COIN, false, SLOT_AMMO, 0, true, 1); }},
        {"destination past the capacity", [&] { game.thingMove(player(), 0, 0, COIN, false, 1, 2, false, 1); }},
        {"slot 0", [&] { game.thingMove(player(), 0, 0, COIN, false, 0, 0, true, 1); }},
        {"slot 11", [&] { game.thingMove(player(), SLOT_RIGHT, 0, SWORD, true, 11, 0, true, 1); }},
        {"container not open", [&] { game.thingMove(player(), 9, 0, COIN, false, SLOT_AMMO, 0, true, 1); }},
        {"into a container not open", [&] { game.thingMove(player(), SLOT_RIGHT, 0, SWORD, true, 9, 0, false, 1); }},
        {"up from a container not open", [&] { game.thingMove(player(), 9, 0); }},
        {"thrown with a wrong id", [&] { game.thingMove(player(), SLOT_RIGHT, 0, COIN, true, near, 1); }},
        {"thrown from slot 0", [&] { game.thingMove(player(), 0, 0, SWORD, true, near, 1); }},
        {"thrown beyond the map", [&] { game.thingMove(player(), SLOT_RIGHT, 0, SWORD, true, Position(150, 99, 7), 1); }},
        {"picked up with a wrong id", [&] { game.thingMove(player(), pile, 1, SWORD, SLOT_AMMO, 0, true, 1); }},
        {"picked up beyond the stack", [&] { game.thingMove(player(), pile, 1, COIN, SLOT_AMMO, 0, true, 11); }},
        {"picked up into slot 12", [&] { game.thingMove(player(), pile, 1, COIN, 12, 0, true, 1); }},
        {"dragged beyond the stack", [&] { game.thingMove(player(), 99, 100, 7, 1, COIN, 99, 99, 7, 11); }},
    };
    // All requests run against the same state without a reset, so every one of them must leave the
    // stacks, the slots and both squares untouched and send nothing, or the checks of later rows
    // fail too.
    for (const auto& [what, request] : requests) {
        SCOPED_TRACE(what);
        request();
        EXPECT_TRUE(ann->calls().empty());
        EXPECT_EQ(backpack->getItem(0), coins);
        EXPECT_EQ(coins->getItemCountOrSubtype(), 50);
        EXPECT_EQ(player()->getItem(SLOT_RIGHT), sword);
        EXPECT_EQ(player()->getItem(SLOT_AMMO), nullptr);
        EXPECT_EQ(game.getTile(pile)->getTopDownItem()->getItemCountOrSubtype(), 10);
        EXPECT_EQ(game.getTile(near)->getTopDownItem(), nullptr);
    }
}

// ---------------------------------------------------------------------------
// The player's inventory.

TEST_F(GameInventoryMoveTest, WeightFollowsEveryChangeOfTheCarriedItems)
{
    player()->capacity = 1000;
    inBackpack(COIN, 40);
    Item* pouch = inBackpack(BAG);
    pouch->getContainer()->addItem(Item::CreateItem(SWORD, 0));
    player()->updateInventoryWeigth();
    // Backpack 18, bag 8, sword 35 and 40 coins at 0.1 make 65. The comparison allows a tiny
    // difference because 0.1 has no exact binary form.
    EXPECT_NEAR(player()->inventoryWeight, 18 + 8 + 35 + 4, 1e-9);

    // Taken by type from containers, the weight drops at once.
    EXPECT_TRUE(player()->removeItem(SWORD, 1L));
    EXPECT_NEAR(player()->inventoryWeight, 18 + 8 + 4, 1e-9);
    EXPECT_TRUE(player()->removeItem(COIN, 15L));
    EXPECT_NEAR(player()->inventoryWeight, 18 + 8 + 2.5, 1e-9);

    // Moved out to a bag on the ground, and back in.
    game.thingMove(player(), 0, 0, BAG, false, 1, 0, false, 1);
    EXPECT_NEAR(player()->inventoryWeight, 18 + 2.5, 1e-9);
    // The bag on the ground does not count as carried, so the pouch takes its 8 off the weight on
    // the way out, from 28.5 to 20.5, and puts them back on return.
    game.thingMove(player(), 1, 0, BAG, false, 0, 0, false, 1);
    EXPECT_NEAR(player()->inventoryWeight, 18 + 8 + 2.5, 1e-9);
}

TEST_F(GameInventoryMoveTest, NewItemsGoToTheHandsThenAmmunitionThenContainers)
{
    Item* first = Item::CreateItem(SWORD, 0);
    Item* second = Item::CreateItem(SWORD, 0);
    Item* twoHanded = Item::CreateItem(AXE, 0);
    Item* last = Item::CreateItem(SWORD, 0);
    ASSERT_TRUE(player()->addItem(first));
    ASSERT_TRUE(player()->addItem(second));
    EXPECT_EQ(player()->getItem(SLOT_LEFT), second);
    // The sword keeps its reference when it leaves the slot and is put back further down. By then
    // both hands and the ammunition slot are taken, which leaves the backpack for the last sword.
    player()->removeItemInventory(SLOT_LEFT, true);
    // A two-handed item with one hand taken goes to the ammunition slot.
    ASSERT_TRUE(player()->addItem(twoHanded));
    player()->addItemInventory(second, SLOT_LEFT, true);
    ASSERT_TRUE(player()->addItem(last));
    EXPECT_EQ(player()->getItem(SLOT_RIGHT), first);
    EXPECT_EQ(player()->getItem(SLOT_AMMO), twoHanded);
    EXPECT_EQ(backpack->getItem(0), last);
}

} // namespace

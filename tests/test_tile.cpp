/*
 * Checks how one tile keeps its things in order and answers questions about them: stack positions,
 * blocking, insertion, floor changes, cleaning and the creature bit in a shared column word. The
 * item types are loaded once for the suite, and the tests fill local tiles by hand, without a map.
 * Ownership decides how an item is made: the fixture releases what it made after the test body,
 * while an item the tile will give up is created directly. Such an item is only marked as removed
 * at first and is destroyed when g_game.flushSendBuffers() runs, so checks on it must come before
 * that call.
 */
#include <gtest/gtest.h>

#include "creature_fixture.h"
#include "game.h"
#include "houses.h"
#include "item.h"
#include "item_fixture.h"
#include "tile.h"

namespace {

enum : unsigned short {
    GROUND = 400,
    BLOCKING_GROUND = 401,
    SPLASH = 402,
    TOP = 403,
    DOWN = 404,
    BLOCKING_MOVEABLE = 405,
    PROJECTILE_BLOCKER = 406,
    ALLOW_ON_TOP = 407,
    SWORD = 408,
    TOP_DOWN_STAIRS = 409,
    RAMP_SOUTH = 410,
    Z_ITEM = 1700,
};

class TileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The second column is the item group, where 1 is ground and 11 is a splash. The bare bits
        // are flags: 1u << 3 allows items on top, 1u << 8 leads down and 1u << 11 is a ramp
        // leading up to the south.
        ASSERT_EQ(loadTestItemTypes({
                      {GROUND, 1, 0, "grass"},
                      {BLOCKING_GROUND, 1, F_BLOCKING, "rock"},
                      {SPLASH, 11, 0, "pool"},
                      {TOP, 0, F_ALWAYSONTOP, "wall"},
                      {DOWN, 0, F_MOVEABLE | F_PICKUPABLE, "stone"},
                      {BLOCKING_MOVEABLE, 0, F_BLOCKING | F_MOVEABLE, "crate"},
                      {PROJECTILE_BLOCKER, 0, F_BLOCKPROJECTILE, "pillar"},
                      {ALLOW_ON_TOP, 0, F_BLOCKING | (1u << 3), "table"},
                      {SWORD, 0, F_MOVEABLE | F_PICKUPABLE, "sword"},
                      {TOP_DOWN_STAIRS, 0, F_ALWAYSONTOP | (1u << 8), "stairs"},
                      {RAMP_SOUTH, 0, F_ALWAYSONTOP | (1u << 11), "ramp"},
                      {Z_ITEM, 0, F_MOVEABLE, "pile"},
                  }),
                  0);
    }

    // Use this only for items that still hold their own reference at the end of the test. One that
    // a tile releases would be released a second time in TearDown.
    Item* make(unsigned short id)
    {
        Item* item = Item::CreateItem(id);
        owned.push_back(item);
        return item;
    }
    void TearDown() override
    {
        for (Item* item : owned)
            item->releaseThing();
    }
    std::vector<Item*> owned;
};

// An item that tells when it is gone; made as Item::CreateItem makes one.
struct WatchedItem : Item {
    // The flag is held by reference and written by the destructor, so the caller's bool must
    // outlive the item. It lets a test see the destruction without touching freed memory.
    WatchedItem(unsigned short id, bool& gone) : Item(id), gone(gone)
    {
        isRemoved = false;
        useThing();
    }
    ~WatchedItem() override { gone = true; }
    bool& gone;
};

} // namespace

TEST_F(TileTest, StackOrderOfTheWorkedExample)
{
    Tile tile;
    Item* g = make(GROUND);
    Item* s = make(SPLASH);
    Item* t1 = make(TOP);
    Item* t2 = make(TOP);
    Item* d1 = make(DOWN);
    Item* d2 = make(DOWN);
    TestMonster c1, c2;
    for (Thing* thing : std::initializer_list<Thing*>{g, s, t1, t2, &c1, &c2, d1, d2})
        tile.addThing(thing);

    // Top items stand oldest first, but creatures and down items stand newest first. That puts c2
    // at 4 before c1 at 5, and d2 at 6 before d1 at 7.
    std::vector<Thing*> expected = {g, s, t1, t2, &c2, &c1, d2, d1};
    ASSERT_EQ(tile.getThingCount(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(tile.getThingByStackPos(i), expected[i]) << i;
        EXPECT_EQ(tile.getThingStackPos(expected[i]), i) << i;
    }
    EXPECT_EQ(tile.getCreatureStackPos(&c2), 4);
    EXPECT_EQ(tile.getCreatureStackPos(&c1), 5);
    EXPECT_EQ(tile.getThingByStackPos(8), nullptr);
    EXPECT_EQ(tile.getThingByStackPos(-1), nullptr);
    // The newest creature counts as the top thing, ahead of the down items that follow it in the
    // stack.
    EXPECT_EQ(tile.getTopThing(), &c2);
    EXPECT_EQ(tile.getTopTopItem(), t2);
    EXPECT_EQ(tile.getTopDownItem(), d2);

    // A second splash is not taken (the tile releases it).
    Item* s2 = Item::CreateItem(SPLASH);
    tile.addThing(s2);
    EXPECT_EQ(tile.splash, s);
    // 255 is the answer for a thing the tile does not hold. The pointer is still valid here
    // because the flush comes afterwards.
    EXPECT_EQ(tile.getThingStackPos(s2), 255);
    g_game.flushSendBuffers();

    // Without ground the count is the same and slot 0 is empty; without
    // splash the first top item moves to 1.
    tile.ground = nullptr;
    EXPECT_EQ(tile.getThingCount(), 8);
    EXPECT_EQ(tile.getThingByStackPos(0), nullptr);
    EXPECT_TRUE(tile.removeThing(s));
    EXPECT_EQ(tile.getThingStackPos(t1), 1);
    EXPECT_FALSE(tile.removeThing(g));
}

TEST_F(TileTest, IsBlockingTable)
{
    TestMonster creature;
    struct Case {
        const char* name;
        std::vector<unsigned short> items; // first one a ground when it is of the ground group
        bool pz, withCreature;
        // A mask of questions asked together: 1 solid, 2 projectile, 4 floor change, 8 placement,
        // 16 protection zone. So 17 asks for solid and protection zone, and 31 asks for all five.
        int flags;
        bool ignoreCreature, ignoreMoveable;
        int expected;
    };
    std::vector<Case> cases = {
        {"no ground, solid", {}, false, false, 1, false, false, RET_NOGROUND},
        {"no ground, projectile", {}, false, false, 2, false, false, RET_NOERROR},
        {"no ground, projectile blocker", {PROJECTILE_BLOCKER}, false, false, 2, false, false, RET_CANNOTTHROW},
        {"pz blocking ground, 17", {BLOCKING_GROUND}, true, false, 17, false, false, RET_PROTECTIONZONE},
        {"pz blocking ground, 1", {BLOCKING_GROUND}, true, false, 1, false, false, RET_NOTENOUGHROOM},
        {"creature, solid", {GROUND}, false, true, 1, false, false, RET_CREATURE},
        {"creature ignored", {GROUND}, false, true, 1, true, false, RET_NOERROR},
        {"creature, placement", {GROUND}, false, true, 8, false, false, RET_NOERROR},
        {"moveable blocker", {GROUND, BLOCKING_MOVEABLE}, false, false, 1, false, false, RET_NOTENOUGHROOM},
        {"moveable blocker ignored", {GROUND, BLOCKING_MOVEABLE}, false, false, 1, false, true, RET_NOERROR},
        {"blocking ground not ignored", {BLOCKING_GROUND}, false, false, 1, false, true, RET_NOTENOUGHROOM},
        {"items allowed on top, placement", {GROUND, ALLOW_ON_TOP}, false, false, 8, false, false, RET_NOERROR},
        {"items allowed on top, solid", {GROUND, ALLOW_ON_TOP}, false, false, 1, false, false, RET_NOTENOUGHROOM},
        {"stairs, floor change", {GROUND, TOP_DOWN_STAIRS}, false, false, 4, false, false, RET_NOERROR},
        {"ramp, floor change", {GROUND, RAMP_SOUTH}, false, false, 4, false, false, RET_FLOORCHANGE},
        {"first blocker decides", {GROUND, PROJECTILE_BLOCKER, BLOCKING_MOVEABLE}, false, false, 3, false, false,
         RET_NOTENOUGHROOM},
        {"free", {GROUND, DOWN}, false, false, 31, false, false, RET_NOERROR},
    };
    // The row "first blocker decides" rests on the stack order: the crate is added after the
    // pillar, so it comes first among the down items, and mask 3 yields RET_NOTENOUGHROOM instead
    // of RET_CANNOTTHROW.
    for (const Case& c : cases) {
        Tile tile;
        for (unsigned short id : c.items)
            tile.addThing(make(id));
        if (c.pz)
            tile.setPz();
        if (c.withCreature)
            tile.addThing(&creature);
        EXPECT_EQ(tile.isBlocking(c.flags, c.ignoreCreature, c.ignoreMoveable), c.expected) << c.name;
    }
}

TEST_F(TileTest, InsertThingAndZItems)
{
    TestMonster creature;
    Tile tile;
    tile.addThing(make(GROUND));
    tile.addThing(make(TOP));
    tile.addThing(&creature);
    Item* down = make(DOWN);
    tile.addThing(down);

    Item* x = make(DOWN);
    // Position 0 belongs to the ground. A refused insert leaves the item with the caller, which is
    // why x can be tried again at 3, the first down position after ground, top item and creature.
    EXPECT_FALSE(tile.insertThing(x, 0));
    EXPECT_FALSE(tile.insertThing(x, 2)); // among the creatures
    EXPECT_TRUE(tile.insertThing(x, 3));
    EXPECT_EQ(tile.downItems.front(), x);

    Item* top = make(TOP);
    EXPECT_TRUE(tile.insertThing(top, 1));
    EXPECT_EQ(tile.topItems.front(), top);

    Item* s = make(SPLASH);
    tile.addThing(s);
    // The splash now occupies position 1, which was the first top position a moment ago.
    EXPECT_FALSE(tile.insertThing(make(DOWN), 1));

    Item* z1 = make(Z_ITEM);
    Item* z2 = make(Z_ITEM);
    Item* z3 = make(Z_ITEM);
    tile.addThing(z1);
    // Ground, splash, two top items and the creature fill 0 to 4, so 5 is the front of the down
    // items.
    EXPECT_TRUE(tile.insertThing(z2, 5));
    EXPECT_TRUE(tile.insertThing(z3, -3)); // appended after the down items
    EXPECT_EQ(tile.downItems.back(), z3);
    EXPECT_EQ(tile.zItemCount, 3);
    EXPECT_TRUE(tile.removeThing(z2));
    EXPECT_EQ(tile.zItemCount, 2);
    // A failed removal must not lower the counter a second time.
    EXPECT_FALSE(tile.removeThing(z2));
    EXPECT_EQ(tile.zItemCount, 2);
}

TEST_F(TileTest, FloorChangeQueries)
{
    Tile tile;
    tile.addThing(make(GROUND));
    tile.addThing(make(TOP_DOWN_STAIRS));
    // The plain query concerns ramps leading up; stairs leading down answer only to
    // floorChangeDown().
    EXPECT_FALSE(tile.floorChange());
    EXPECT_TRUE(tile.floorChangeDown());

    Tile ramp;
    ramp.addThing(make(RAMP_SOUTH));
    EXPECT_TRUE(ramp.floorChange());
    EXPECT_TRUE(ramp.floorChange(SOUTH));
    EXPECT_FALSE(ramp.floorChange(NORTH));
    // A south ramp alone does not make a southwest one.
    EXPECT_FALSE(ramp.floorChange(SOUTHWEST));
}

TEST_F(TileTest, ReplacedGroundAndRefusedSplashGoToTheDeferredRelease)
{
    struct Case {
        const char* name;
        unsigned short id;
        bool kept; // the tile keeps the second item in place of the first
    };
    const Case cases[] = {
        {"a second ground replaces the first", GROUND, true},
        {"a second splash is refused", SPLASH, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tile tile;
        bool firstGone = false, secondGone = false;
        Item* first = new WatchedItem(c.id, firstGone);
        Item* second = new WatchedItem(c.id, secondGone);
        // A reference to the tile's own field, so the later checks see what the tile holds after
        // the second item arrives.
        Item*& slot = (c.id == GROUND) ? tile.ground : tile.splash;
        tile.addThing(first);
        // The item the tile holds already is not taken twice.
        tile.addThing(first);
        // Had the repeated add queued a release, this flush would destroy the first item.
        g_game.flushSendBuffers();
        ASSERT_FALSE(firstGone);
        EXPECT_FALSE(first->isRemoved);

        tile.addThing(second);
        Item* left = c.kept ? first : second;
        EXPECT_EQ(slot, c.kept ? second : first);
        EXPECT_TRUE(left->isRemoved);
        // Still valid until the step ends, then gone; the other one stays.
        EXPECT_FALSE(firstGone || secondGone);
        g_game.flushSendBuffers();
        EXPECT_TRUE(c.kept ? firstGone : secondGone);
        EXPECT_FALSE(c.kept ? secondGone : firstGone);
        // Gives back the reference taken in the constructor, the last one left on the kept item.
        slot->releaseThing();
        EXPECT_TRUE(firstGone && secondGone);
    }
}

TEST_F(TileTest, CleanHandsLooseItemsToTheDeferredRelease)
{
    Tile tile;
    tile.addThing(make(GROUND));
    // Created directly because clean() gives up its reference, whereas the map's sword stays and
    // is left to TearDown.
    Item* dropped = Item::CreateItem(SWORD);
    Item* mapSword = make(SWORD);
    mapSword->loadedFromMap = true;
    tile.addThing(dropped);
    tile.addThing(mapSword);
    EXPECT_EQ(tile.getItemHoldingCount(), 2);

    EXPECT_EQ(tile.clean(), 1);
    EXPECT_TRUE(dropped->isRemoved);
    EXPECT_EQ(tile.getThingStackPos(dropped), 255);
    EXPECT_NE(tile.getThingStackPos(mapSword), 255);
    // Still valid until the step ends.
    EXPECT_EQ(dropped->getID(), SWORD);
    g_game.flushSendBuffers();

    House a, b;
    Tile houseTile;
    EXPECT_TRUE(houseTile.setHouse(&a));
    EXPECT_FALSE(houseTile.setHouse(&b));
    EXPECT_EQ(houseTile.getHouse(), &a);
    houseTile.addThing(make(SWORD));
    // The same kind of loose sword that was cleaned above stays when the tile belongs to a house.
    EXPECT_EQ(houseTile.clean(), 0);
    EXPECT_EQ(houseTile.getItemHoldingCount(), 1);
}

TEST_F(TileTest, CreatureMarkIsSetExactlyWhileCreaturesStand)
{
    // Two tiles share one column word, as the squares of a map block do;
    // items, a refused removal and a mark given to a tile that already holds
    // a creature keep the bits right.
    TestMonster a("a"), b("b"), stranger("stranger");
    uint32_t column = 0x80000000u; // a third square of the column is taken
    Tile north, south;
    // An empty tile sets no bit when it gets its mark; the south tile, already holding a creature,
    // sets bit 30 at once, giving 0x80000000 + 0x40000000.
    north.setCreatureMark(&column, 3);
    south.addThing(&a);
    south.setCreatureMark(&column, 30);
    EXPECT_EQ(column, 0xC0000000u);

    north.addThing(make(DOWN));
    EXPECT_EQ(column, 0xC0000000u);
    north.addThing(&b);
    north.addThing(&a);
    EXPECT_EQ(column, 0xC0000008u);
    EXPECT_FALSE(north.removeThing(&stranger));
    EXPECT_TRUE(north.removeThing(&b));
    // Bit 3 (0x8) stays while one creature is left and clears only when the last one goes.
    EXPECT_EQ(column, 0xC0000008u);
    EXPECT_TRUE(north.removeThing(&a));
    EXPECT_EQ(column, 0xC0000000u);
    EXPECT_FALSE(north.removeThing(&a));
    EXPECT_TRUE(south.removeThing(&a));
    // The bit of the third square was never this pair's to change, so it survives all the updates.
    EXPECT_EQ(column, 0x80000000u);
}

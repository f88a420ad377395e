/*
 * Checks a game map from the outside: small worlds are built square by square, one operation is
 * run on them, and its return value, the position it hands back and the state of the tiles are
 * compared with expected values. MapTest loads a tiny item table and fixes the house access level,
 * TestMap builds the squares, and tables of cases drive most checks. Where the map uses an index,
 * in path search and in finding spectators, a plain scan written here runs on the same random
 * world and must give the same answer in the same order. Those worlds come from fixed seeds.
 */
#include <gtest/gtest.h>

#include "creature_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "creature.h"
#include "game.h"
#include "houses.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "map.h"
#include "player.h"
#include "server_harness.h"
#include "tile.h"

namespace {

// The ids tie together the item table in SetUpTestSuite, the builders of TestMap and the XML text
// in LoadMapRunsTheReaderOfTheKind, which spells GRASS out as ground="600". A new value for GRASS
// has to be carried into that text by hand.
enum : unsigned short {
    GRASS = 600,
    HOLE = 601,   // ground leading down
    WALL = 602,   // solid, stops projectiles, fixed
    PILLAR = 603, // stops projectiles only
    CRATE = 604,  // solid and moveable
    COIN = 605,
    PORTAL = 606,
    RAMP = 607, // leads up to the north
};

// Both use-count hooks are empty, so taking up or giving back this player has no effect on its
// lifetime. The tests keep such players as plain locals, and their scope alone ends them.
struct TestPlayer : Player {
    explicit TestPlayer(const std::string& name, int accessLevel = 0) : Player(name) { access = accessLevel; }
    void useThing() override {}
    void releaseThing() override {}
};

// An item that counts its releases; the last one still deletes it.
struct WatchedItem : Item {
    // Takes one use on behalf of whoever receives the pointer, so a single releaseThing is the
    // last one. The tests rely on this: each ground or coin they hand over adds exactly one to the
    // counter when it goes.
    WatchedItem(unsigned short id, int& releases) : Item(id), releases(releases)
    {
        isRemoved = false;
        Item::useThing();
    }
    void releaseThing() override
    {
        // Counted before the base call, because that call may delete this object and its members
        // with it.
        ++releases;
        Item::releaseThing();
    }
    // A reference into the test's own variable, so the count can still be read after the item is
    // gone. The variable has to outlive the item's last release.
    int& releases;
};

// Missing and NoGround are different things: the first leaves the map without a tile, the second
// makes a tile whose ground is null. Their answers differ too; a throw with BLOCK_SOLID gives 0
// onto a missing tile and 5 onto one without ground.
enum class Square { Free, Missing, NoGround, Hole, Ramp, Portal, Wall, Crate, Pillar, Creature };

// A map with helpers to build it; the items on it go with the map.
class TestMap {
public:
    TestMap() = default;
    TestMap(const TestMap&) = delete;
    TestMap& operator=(const TestMap&) = delete;

    // Makes the tile, or replaces the ground of one that is already there. The casts cut the
    // numbers to the width of the grid, so x = 65536 would quietly become column 0; callers pass
    // squares on the grid.
    Tile* floor(const Position& pos, unsigned short id = GRASS)
    {
        return map.setTile(static_cast<uint16_t>(pos.x), static_cast<uint16_t>(pos.y), static_cast<uint8_t>(pos.z),
                           id);
    }
    // Both corners belong to the area: area(99, 99, 101, 101) lays nine squares.
    void area(int x0, int y0, int x1, int y1, int z = 7)
    {
        for (int x = x0; x <= x1; ++x)
            for (int y = y0; y <= y1; ++y)
                floor(Position(x, y, z));
    }
    // The tile has to exist already, since the result of getTile is used without a null test. The
    // item gets its position here because it is added straight to the tile and not through a game
    // action.
    Item* put(const Position& pos, unsigned short id)
    {
        Item* item = Item::CreateItem(id);
        item->pos = pos;
        map.getTile(pos)->addThing(item);
        return item;
    }
    // A square of the given kind; `occupant` stands on a Creature square.
    void square(const Position& pos, Square kind, Creature* occupant = nullptr)
    {
        // The first switch finishes the kinds that must not get a grass floor, and the second puts
        // an object on the grass laid by the default case. Free reaches the default in both and
        // stays bare grass.
        switch (kind) {
        case Square::Missing:
            return;
        case Square::NoGround:
            map.setTile(static_cast<uint16_t>(pos.x), static_cast<uint16_t>(pos.y), static_cast<uint8_t>(pos.z));
            return;
        case Square::Hole:
            floor(pos, HOLE);
            return;
        default:
            floor(pos);
            break;
        }
        switch (kind) {
        case Square::Ramp:
            put(pos, RAMP);
            break;
        case Square::Portal:
            put(pos, PORTAL);
            break;
        case Square::Wall:
            put(pos, WALL);
            break;
        case Square::Crate:
            put(pos, CRATE);
            break;
        case Square::Pillar:
            put(pos, PILLAR);
            break;
        case Square::Creature:
            // This is the one kind that uses the occupant, so a caller asking for it must pass a
            // creature and not leave the null default.
            map.getTile(pos)->addThing(occupant);
            break;
        default:
            break;
        }
    }

    Map map;
};

// Holds two kinds of global state: the item table, loaded once for each suite, and
// g_config.accesshouse, saved and put back around each single test. PathTest and MapDeathTest
// inherit both, so the table is loaded again when their suites start.
class MapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The flags decide how each square behaves later. The crate blocks but is moveable, so a
        // search that ignores moveable items walks through it while the wall still stops it. The
        // pillar has only F_BLOCKPROJECTILE: it stops a throw and lets a walker pass.
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {HOLE, ITEM_GROUP_GROUND, 1u << 8, "hole"},
                      {WALL, ITEM_GROUP_NONE, F_BLOCKING | F_BLOCKPROJECTILE | F_ALWAYSONTOP, "wall"},
                      {PILLAR, ITEM_GROUP_NONE, F_BLOCKPROJECTILE, "pillar"},
                      {CRATE, ITEM_GROUP_NONE, F_BLOCKING | F_MOVEABLE, "crate"},
                      {COIN, ITEM_GROUP_NONE, F_PICKUPABLE | F_MOVEABLE, "coin"},
                      {PORTAL, ITEM_GROUP_TELEPORT, F_ALWAYSONTOP, "portal"},
                      {RAMP, ITEM_GROUP_NONE, F_ALWAYSONTOP | (1u << 9), "ramp"},
                  }),
                  0);
    }
    void SetUp() override
    {
        // The house test uses the limit of 3 from both sides: a stranger with access 2 is turned
        // away and one with access 3 gets in.
        savedAccessHouse = g_config.accesshouse;
        g_config.accesshouse = 3;
    }
    // The configuration is shared by the whole process, so a value left behind would leak into
    // later tests.
    void TearDown() override { g_config.accesshouse = savedAccessHouse; }

    int savedAccessHouse = 0;
};

class PathTest : public MapTest {};
// GoogleTest runs suites whose name ends in DeathTest before the others, so the ending of the name
// has an effect and should be kept.
class MapDeathTest : public MapTest {};

// Lets a route, which comes back as a list, be compared with the vectors that row and the tables
// produce. The elements are copied, so passing a temporary list is fine.
std::vector<Position> asVector(const std::list<Position>& list)
{
    return {list.begin(), list.end()};
}

// Both ends are included and the direction follows the arguments: row(205, 200, 50) starts at 205
// and ends at 200, which is how a route walked west is listed. Equal ends give one square.
std::vector<Position> row(int x0, int x1, int y, int z = 7)
{
    std::vector<Position> squares;
    for (int x = x0; x0 <= x1 ? x <= x1 : x >= x1; x += x0 <= x1 ? 1 : -1)
        squares.push_back(Position(x, y, z));
    return squares;
}

} // namespace

// ---- tiles ----

TEST_F(MapTest, TilesAreFoundOnlyWhereSetTileMadeThem)
{
    // Several squares share a bucket; the key keeps them apart.
    const Position positions[] = {{5, 5, 7},   {133, 5, 7}, {5, 133, 7},         {133, 133, 7},
                                  {5, 5, 8},   {5, 5, 0},   {65535, 65535, 15}, {0, 0, 0}};
    Map map;
    std::vector<Tile*> tiles;
    for (const Position& p : positions) {
        Tile* tile = map.setTile(static_cast<uint16_t>(p.x), static_cast<uint16_t>(p.y), static_cast<uint8_t>(p.z));
        ASSERT_NE(tile, nullptr);
        // A pointer seen before would mean that two different squares were given the same tile.
        EXPECT_EQ(std::count(tiles.begin(), tiles.end(), tile), 0);
        tiles.push_back(tile);
    }
    // The lookups start only after every tile has been made, so a later setTile that disturbed an
    // earlier entry would show here.
    for (size_t i = 0; i < tiles.size(); ++i) {
        const Position& p = positions[i];
        EXPECT_EQ(map.getTile(p), tiles[i]) << p;
        EXPECT_EQ(map.getTile(static_cast<uint16_t>(p.x), static_cast<uint16_t>(p.y), static_cast<uint8_t>(p.z)),
                  tiles[i]);
        // Asking for a tile that exists hands back the same one; without a ground id it also
        // leaves the ground null.
        EXPECT_EQ(map.setTile(static_cast<uint16_t>(p.x), static_cast<uint16_t>(p.y), static_cast<uint8_t>(p.z)),
                  tiles[i]);
        EXPECT_EQ(tiles[i]->ground, nullptr);
    }
    // Near misses that must not match: 261 is 5 + 256, so it agrees with 5 in its low eight bits,
    // and the other two are one column or a few floors away from tiles that exist.
    for (const Position& p : {Position(6, 5, 7), Position(5, 5, 1), Position(261, 5, 7), Position(5, 261, 7)})
        EXPECT_EQ(map.getTile(p), nullptr) << p;
}

TEST_F(MapTest, FloorsAboveFifteenHoldNoTile)
{
    Map map;
    EXPECT_EQ(map.setTile(10, 10, 16), nullptr);
    EXPECT_EQ(map.setTile(10, 10, 16, GRASS), nullptr);
    EXPECT_EQ(map.getTile(10, 10, 16), nullptr);
    EXPECT_EQ(map.getTile(Position(10, 10, 16)), nullptr);
    // Cut to eight bits, -1 would be 255; the lookup by Position receives the full number and has
    // to refuse it as it stands.
    EXPECT_EQ(map.getTile(Position(10, 10, -1)), nullptr);
    // A floor number that is 0 in its low byte does not find floor 0.
    map.setTile(10, 10, 0);
    EXPECT_EQ(map.getTile(Position(10, 10, 256)), nullptr);
}

TEST_F(MapTest, PositionsOffTheSixteenBitGridFindNoTile)
{
    Map map;
    Tile* tile = map.setTile(100, 200, 7);
    ASSERT_NE(tile, nullptr);
    ASSERT_NE(map.setTile(0, 0, 7), nullptr);
    ASSERT_NE(map.setTile(65535, 65535, 7), nullptr);
    EXPECT_EQ(map.getTile(Position(100, 200, 7)), tile);
    // Each of these would name one of the tiles above in its low 16 bits.
    const Position off[] = {{65636, 200, 7}, {100, 65736, 7}, {100 - 65536, 200, 7}, {100, 200 - 65536, 7},
                            {65536, 0, 7},   {0, 65536, 7},   {-1, -1, 7},           {-65536, 0, 7}};
    // For example 65636 - 65536 is 100, and -1 cut to 16 bits is 65535, so a lookup that cast the
    // coordinates before testing them would return the tile at (100, 200) or the one in the far
    // corner.
    for (const Position& pos : off)
        EXPECT_EQ(map.getTile(pos), nullptr) << pos;
}

TEST_F(MapTest, TilesOfAnAreaAreThoseOfEachSquare)
{
    Map map;
    // Scattered over several blocks, at the grid's edges too.
    std::mt19937 random(5);
    // At most 400 of 10000 squares get a tile, so the areas read below are mostly gaps and
    // getTiles has to fill those with null in the right places.
    for (int n = 0; n < 400; ++n)
        map.setTile(static_cast<uint16_t>(random() % 100), static_cast<uint16_t>(random() % 100), 7);
    for (uint16_t x : {0, 1, 65534, 65535})
        for (uint16_t y : {0, 1, 65534, 65535})
            map.setTile(x, y, 7);
    struct Case {
        int x, y;
        uint8_t z;
        int width, height;
    };
    // Areas may hang over the edge of the grid and then wrap: from 65530 the seventh column is
    // 65536, which reads as column 0, and the area starting at -8 begins at column 65528. Floor 16
    // gives nulls only, and width 0 gives nothing.
    const Case cases[] = {{20, 25, 7, 18, 14}, {28, 0, 7, 18, 1}, {60, 30, 7, 1, 14}, {-8, -6, 7, 18, 14},
                          {65530, 65530, 7, 18, 14}, {20, 25, 6, 18, 14}, {20, 25, 16, 18, 14}, {5, 5, 7, 0, 3}};
    // One vector serves all cases, so the size check also shows that getTiles replaces what the
    // last call left. The final case has width 0 and must empty it.
    std::vector<const Tile*> tiles;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z));
        map.getTiles(c.x, c.y, c.z, c.width, c.height, tiles);
        ASSERT_EQ(tiles.size(), static_cast<size_t>(c.width * c.height));
        // The result runs down each column before it moves east, so a square sits at i * height +
        // j. With a height of 14 the square at column 2, row 3 is entry 31.
        for (int i = 0; i < c.width; ++i)
            for (int j = 0; j < c.height; ++j)
                EXPECT_EQ(tiles[static_cast<size_t>(i * c.height + j)],
                          map.getTile(static_cast<uint16_t>(c.x + i), static_cast<uint16_t>(c.y + j), c.z))
                    << i << "," << j;
    }
}

TEST_F(MapTest, SetTileReplacesTheGround)
{
    TestMap t;
    Tile* tile = t.map.setTile(20, 20, 7);
    int releases = 0;

    // The ground is stored directly, past setTile, so that the item being replaced is one whose
    // release can be counted.
    tile->ground = new WatchedItem(GRASS, releases);
    // An explicit id of 0 takes the old ground away and leaves none, but the tile itself stays.
    EXPECT_EQ(t.map.setTile(20, 20, 7, 0), tile);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(tile->ground, nullptr);

    // An id that is not a ground removes the old one and creates nothing.
    tile->ground = new WatchedItem(GRASS, releases);
    EXPECT_EQ(t.map.setTile(20, 20, 7, WALL), tile);
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(tile->ground, nullptr);
    // The count is 1 here although the ground is null and nothing was added, so a count of 0
    // cannot be used to recognise an empty tile.
    EXPECT_EQ(tile->getThingCount(), 1);

    tile->ground = new WatchedItem(GRASS, releases);
    EXPECT_EQ(t.floor(Position(20, 20, 7), HOLE), tile);
    EXPECT_EQ(releases, 3);
    ASSERT_NE(tile->ground, nullptr);
    EXPECT_EQ(tile->ground->getID(), HOLE);
    // The test sets neither the position nor the removed mark of the new ground; setTile has to
    // fill in both.
    EXPECT_EQ(tile->ground->pos, Position(20, 20, 7));
    EXPECT_FALSE(tile->ground->isRemoved);
}

// ---- placing creatures ----

TEST_F(MapTest, PlaceCreatureOnAFreeSquare)
{
    TestMap t;
    Tile* tile = t.floor(Position(100, 100, 7));
    TestMonster rat;
    // The position goes in as a wish and comes out as the square really used, so it must be a
    // variable and is compared again afterwards.
    Position pos(100, 100, 7);
    ASSERT_TRUE(t.map.placeCreature(pos, &rat));
    EXPECT_EQ(pos, Position(100, 100, 7));
    EXPECT_EQ(rat.pos, pos);
    EXPECT_EQ(tile->creatures, std::vector<Creature*>{&rat});

    EXPECT_TRUE(t.map.removeCreature(&rat));
    EXPECT_TRUE(tile->creatures.empty());
    // The creature's pos still names the tile, but it no longer stands there, so the second
    // removal reports failure. Below, pos names a square without any tile, which must end the same
    // way.
    EXPECT_FALSE(t.map.removeCreature(&rat));
    rat.pos = Position(1, 1, 7);
    EXPECT_FALSE(t.map.removeCreature(&rat));
}

TEST_F(MapTest, PlaceCreatureRefusesEveryKindOfUnfitSquare)
{
    const struct {
        const char* name;
        Square kind;
        bool placed;
    } cases[] = {
        {"free", Square::Free, true},         {"no tile", Square::Missing, false},
        {"no ground", Square::NoGround, false}, {"hole", Square::Hole, false},
        {"ramp", Square::Ramp, false},        {"teleport", Square::Portal, false},
        {"wall", Square::Wall, false},        {"crate", Square::Crate, false},
        {"creature", Square::Creature, false},
    };
    // Only one square of the 3x3 block is built, so the search around it has nowhere else to go
    // and the answer depends on that square alone.
    for (const auto& c : cases) {
        TestMonster occupant("occupant"), rat;
        TestMap t;
        t.square(Position(50, 50, 7), c.kind, &occupant);
        Position pos(50, 50, 7);
        EXPECT_EQ(t.map.placeCreature(pos, &rat), c.placed) << c.name;
        EXPECT_EQ(pos, Position(50, 50, 7)) << c.name;
        // For the missing square there is no tile to look at, and the refused placement must not
        // have made one.
        if (Tile* tile = t.map.getTile(pos)) {
            // Only the new creature is counted, because on the creature square the occupant is
            // rightly there as well.
            EXPECT_EQ(std::count(tile->creatures.begin(), tile->creatures.end(), &rat), c.placed ? 1 : 0) << c.name;
        }
    }
}

TEST_F(MapTest, PlaceCreatureSearchesTheBlockColumnByColumn)
{
    // The outer loop of the search runs over x: with (100, 99) and (99, 101) free, column 99 wins
    // although its square lies further south. The first two cases list the same squares in
    // opposite order to show that the order in which tiles are made plays no part.
    const struct {
        Position centre;
        std::vector<Position> free;
        Position expected;
    } cases[] = {
        {{100, 100, 7}, {{99, 99, 7}, {101, 101, 7}}, {99, 99, 7}},
        {{100, 100, 7}, {{101, 101, 7}, {99, 99, 7}}, {99, 99, 7}},
        {{100, 100, 7}, {{100, 99, 7}, {99, 101, 7}}, {99, 101, 7}},
        {{100, 100, 7}, {{101, 99, 7}, {100, 101, 7}}, {100, 101, 7}},
        {{100, 100, 7}, {{101, 101, 7}}, {101, 101, 7}},
        {{0, 0, 7}, {{1, 1, 7}, {0, 1, 7}}, {0, 1, 7}},
    };
    for (const auto& c : cases) {
        TestMap t;
        // A hole in the centre can't be stood on, which forces the search. In the case centred on
        // (0, 0) part of the block lies off the grid and has to be passed over.
        t.floor(c.centre, HOLE);
        for (const Position& p : c.free)
            t.floor(p);
        TestMonster rat;
        Position pos = c.centre;
        ASSERT_TRUE(t.map.placeCreature(pos, &rat)) << c.expected;
        EXPECT_EQ(pos, c.expected);
        EXPECT_EQ(rat.pos, c.expected);
        EXPECT_EQ(t.map.getTile(c.expected)->creatures, std::vector<Creature*>{&rat});
    }
}

// A square from a data file can be any number; the search around it takes
// the coordinates as 16-bit values.
TEST_F(MapTest, PlaceCreatureAtTheLargestNumbersFindsNoSquare)
{
    TestMap t;
    TestMonster rat;
    rat.masterPos = Position(INT_MAX, INT_MAX, 7);
    Position pos(INT_MAX, INT_MAX, 7);
    EXPECT_FALSE(t.map.placeCreature(pos, &rat));
}

TEST_F(MapTest, MonsterWithoutAnyFreeSquareIsNotPlaced)
{
    TestMap t;
    for (int x = 99; x <= 101; ++x)
        for (int y = 99; y <= 101; ++y)
            t.square(Position(x, y, 7), Square::Wall);
    t.floor(Position(10, 10, 7));
    TestMonster rat;
    rat.masterPos = Position(10, 10, 7); // only players fall back to their temple
    Position pos(100, 100, 7);
    EXPECT_FALSE(t.map.placeCreature(pos, &rat));
    // A monster's failed search leaves the position as it was given, unlike a player's, which ends
    // up holding the temple.
    EXPECT_EQ(pos, Position(100, 100, 7));
    EXPECT_TRUE(t.map.getTile(Position(10, 10, 7))->creatures.empty());
    for (int x = 99; x <= 101; ++x)
        for (int y = 99; y <= 101; ++y)
            EXPECT_TRUE(t.map.getTile(Position(x, y, 7))->creatures.empty());
}

TEST_F(MapTest, HouseTilesTakeOnlyPlayersWithRightsOrEnoughAccess)
{
    // Columns 99 and 100 and the square (101, 99) belong to the house;
    // (101, 100) is the first free square outside it.
    House house;
    // Owner, sub-owner, guest and door owner are four separate ways in. The door right is stored
    // by square, and it is given for (100, 100), the very square the doorman asks for.
    house.owner = "Owner";
    house.subOwners = {"Sub"};
    house.guests = {"Guest"};
    house.doorOwners[Position(100, 100, 7)] = {"Doorman"};

    // For a stranger the search passes all of columns 99 and 100 and then (101, 99), and stops at
    // (101, 100), the first square without a house. The last case uses a monster of the same name,
    // which is let in because the rule is asked of players only.
    const struct {
        const char* name;
        int access;
        bool isPlayer;
        Position expected;
    } cases[] = {
        {"Stranger", 0, true, {101, 100, 7}}, {"Stranger", 2, true, {101, 100, 7}},
        {"Stranger", 3, true, {100, 100, 7}}, {"Stranger", 5, true, {100, 100, 7}},
        {"Owner", 0, true, {100, 100, 7}},    {"Sub", 0, true, {100, 100, 7}},
        {"Guest", 0, true, {100, 100, 7}},    {"Doorman", 0, true, {100, 100, 7}},
        {"Stranger", 0, false, {100, 100, 7}},
    };
    for (const auto& c : cases) {
        TestMap t;
        t.area(99, 99, 101, 101);
        for (const Position& p : {Position(99, 99, 7), Position(99, 100, 7), Position(99, 101, 7),
                                  Position(100, 99, 7), Position(100, 100, 7), Position(100, 101, 7),
                                  Position(101, 99, 7)})
            t.map.getTile(p)->setHouse(&house);
        TestPlayer player(c.name, c.access);
        TestMonster monster(c.name);
        // The cast gives both branches of the conditional a common type; pointers to two unrelated
        // subclasses would not compile here.
        Creature* creature = c.isPlayer ? static_cast<Creature*>(&player) : &monster;
        Position pos(100, 100, 7);
        ASSERT_TRUE(t.map.placeCreature(pos, creature)) << c.name << " " << c.access;
        EXPECT_EQ(pos, c.expected) << c.name << " " << c.access;
        EXPECT_EQ(t.map.getTile(c.expected)->creatures, std::vector<Creature*>{creature});
    }
}

TEST_F(MapTest, PlayerFallsBackToHisTempleWhereTheHouseRuleDoesNotApply)
{
    House house;
    house.owner = "Owner";
    TestMap t;
    t.area(99, 99, 101, 101);
    for (int x = 99; x <= 101; ++x)
        for (int y = 99; y <= 101; ++y)
            t.map.getTile(Position(x, y, 7))->setHouse(&house);
    Tile* temple = t.floor(Position(200, 200, 7));
    // The temple belongs to the same house that refuses the stranger, so the placement succeeds
    // only if the rule is left out for it.
    temple->setHouse(&house);

    TestPlayer player("Stranger");
    player.masterPos = Position(200, 200, 7);
    Position pos(100, 100, 7);
    ASSERT_TRUE(t.map.placeCreature(pos, &player));
    EXPECT_EQ(pos, Position(200, 200, 7));
    EXPECT_EQ(player.pos, pos);
    EXPECT_EQ(temple->creatures, std::vector<Creature*>{&player});

    // A blocked temple: nothing is placed, pos holds the temple.
    TestPlayer other("Other");
    // The first player still stands on the temple, and that is what blocks it for the second one.
    other.masterPos = Position(200, 200, 7);
    pos = Position(100, 100, 7);
    EXPECT_FALSE(t.map.placeCreature(pos, &other));
    EXPECT_EQ(pos, Position(200, 200, 7));
    EXPECT_EQ(temple->creatures, std::vector<Creature*>{&player});
}

// A crowd at a player's entry square: the nearest free square up to three
// away on that floor, ring by ring; a monster keeps to the 3x3 block.
TEST_F(MapTest, PlayerEnteringACrowdTakesTheNearestFreeSquareWithinThreeOnThatFloor)
{
    const Position centre(100, 100, 7);
    // A filled block and not just its rim: radius 1 gives 9 squares, 2 gives 25 and 3 gives 49,
    // the centre included.
    const auto within = [&](int radius) {
        std::vector<Position> squares;
        for (int dx = -radius; dx <= radius; ++dx)
            for (int dy = -radius; dy <= radius; ++dy)
                squares.push_back(Position(centre.x + dx, centre.y + dy, 7));
        return squares;
    };
    // Takes the vector by value, so the extra squares go into a copy.
    const auto plus = [](std::vector<Position> squares, std::initializer_list<Position> more) {
        squares.insert(squares.end(), more);
        return squares;
    };
    // In ring 2 the squares straight out from the centre are nearer than the corners. Of those
    // four, (98, 100) comes first in column order, and once it is taken (100, 98) follows. The
    // corner (98, 98) is chosen only when walls cover the rest of the ring.
    const struct {
        const char* name;
        std::vector<Position> crowded;
        std::vector<Position> walls;
        bool isPlayer;
        bool placed;
        Position expected;
    } cases[] = {
        {"free square", {}, {}, true, true, centre},
        {"ring 1 full", within(1), {}, true, true, {98, 100, 7}},
        {"ring 1 full, nearest of ring 2 taken", plus(within(1), {{98, 100, 7}}), {}, true, true, {100, 98, 7}},
        {"ring 1 full, ring 2 walls but a corner", within(1), within(2), true, true, {98, 98, 7}},
        {"ring 2 taken", within(2), {}, true, true, {97, 100, 7}},
        {"everything within three full", within(3), {}, true, false, centre},
        {"a monster keeps to the 3x3 block", within(1), {}, false, false, centre},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestMap t;
        // Free squares four away, and above, do not count.
        t.area(centre.x - 4, centre.y - 4, centre.x + 4, centre.y + 4);
        t.area(centre.x - 3, centre.y - 3, centre.x + 3, centre.y + 3, 6);
        // The tiles keep plain pointers to the crowd. Each monster is therefore allocated on its
        // own, so that growth of this vector does not move it.
        std::vector<std::unique_ptr<TestMonster>> crowd;
        for (const Position& p : c.crowded) {
            crowd.push_back(std::make_unique<TestMonster>("crowd"));
            t.map.getTile(p)->addThing(crowd.back().get());
        }
        // The wall list names a whole block, but only squares exactly two away are walled and (98,
        // 98) is left out: 15 of the 25. The nine inner ones already hold the crowd.
        for (const Position& p : c.walls)
            if (std::max(std::abs(p.x - centre.x), std::abs(p.y - centre.y)) == 2 && p != Position(98, 98, 7))
                t.put(p, WALL);
        TestPlayer player("Entering");
        // With the entry square as temple too, the fallback meets the same crowded square. That is
        // why a failed placement is expected to leave the position at the centre.
        player.masterPos = centre;
        TestMonster monster("Entering");
        Creature* creature = c.isPlayer ? static_cast<Creature*>(&player) : &monster;
        Position pos = centre;
        EXPECT_EQ(t.map.placeCreature(pos, creature), c.placed);
        EXPECT_EQ(pos, c.expected);
        const auto& standing = t.map.getTile(c.expected)->creatures;
        EXPECT_EQ(std::count(standing.begin(), standing.end(), creature), c.placed ? 1 : 0);
    }
}

// ---- spectators ----

TEST_F(MapTest, SpectatorsOfAMultiFloorRangeAboveGround)
{
    TestMap t;
    TestMonster shifted("floor 6, +10/+8"), level("floor 7, +10/+8"), edge("floor 7, +9/+7"), top("floor 0"),
        outside("floor 0, outside"), first("first"), second("second"), c95("95/105"), c96("96/95"), c97a("97/99"),
        c97b("97/101"), sentinel("sentinel");
    // The floor is laid only where no tile exists yet, so several creatures can be stacked on one
    // square without its ground being replaced between them.
    auto stand = [&](const Position& p, Creature* creature) {
        Tile* tile = t.map.getTile(p) ? t.map.getTile(p) : t.floor(p);
        tile->addThing(creature);
    };
    // On the centre's own floor the window reaches 9 columns and 7 rows out, and it moves one
    // square south-east for each floor further up. So (110, 108) is inside on floor 6 but just
    // outside on floor 7.
    stand({110, 108, 6}, &shifted);
    stand({110, 108, 7}, &level);
    stand({109, 107, 7}, &edge);
    // On floor 0 the shift is 7, which puts the south-east corner at 100 + 9 + 7 = 116 by 100 + 7
    // + 7 = 114. The west edge is 100 - 9 + 7 = 98, so the next creature, at 97, is missed by one.
    stand({116, 114, 0}, &top);     // floor 0 is seen seven squares south-east
    stand({97, 100, 0}, &outside);  // west of the shifted window
    stand({100, 100, 7}, &first);
    stand({100, 100, 7}, &second); // last in, first out
    stand({95, 105, 7}, &c95);
    stand({96, 95, 7}, &c96);
    stand({97, 101, 7}, &c97b);
    stand({97, 99, 7}, &c97a);

    // The sentinel shows that spectators are appended: what the list already held stays in front.
    std::list<Creature*> list{&sentinel};
    t.map.getSpectators(Range(Position(100, 100, 7), true), list);
    // The floor of the centre comes first and the higher ones follow, up to floor 0. Within a
    // floor the order is by column and then by row, which is why 97/99 precedes 97/101 although it
    // was added later.
    const std::vector<Creature*> expected{&sentinel, &c95, &c96, &c97a, &c97b, &second, &first,
                                          &edge,     &shifted, &top};
    EXPECT_EQ(std::vector<Creature*>(list.begin(), list.end()), expected);
}

TEST_F(MapTest, SpectatorsOfOneFloorAndUnderground)
{
    TestMap t;
    TestMonster here("here"), above("above"), deep("deep"), tooDeep("too deep"), high("high"), centre("centre");
    t.floor({100, 100, 7})->addThing(&here);
    t.floor({101, 101, 6})->addThing(&above);

    std::list<Creature*> list;
    // Without the second argument a range covers one floor, so the creature on floor 6 is not seen
    // even though it is one step away.
    t.map.getSpectators(Range(Position(100, 100, 7)), list);
    EXPECT_EQ(list, std::list<Creature*>{&here});

    // Underground the floors run from two below to two above, shifted north-west below.
    t.floor({89, 91, 12})->addThing(&deep);
    // Two floors below the centre the shift is -2, so the window runs from 89 to 107 in x and
    // starts at 91 in y. Column 108 is one too far, and floor 13 is three below and outside
    // altogether.
    t.floor({108, 100, 12})->addThing(&tooDeep); // east of the window on floor 12
    t.floor({100, 100, 13})->addThing(&tooDeep);
    // Two floors above the centre the shift is +2, which makes (111, 109) the last square of the
    // window.
    t.floor({111, 109, 8})->addThing(&high);
    t.floor({100, 100, 10})->addThing(&centre);
    list.clear();
    t.map.getSpectators(Range(Position(100, 100, 10), true), list);
    // The order is from the deepest floor up: 12, then 10, then 8.
    EXPECT_EQ(list, (std::list<Creature*>{&deep, &centre, &high}));
}

// A centre off the grid (a script may name any position) sees nobody, on
// any number of floors, without its edges wrapping round.
TEST_F(MapTest, SpectatorsOfACentreOffTheGrid)
{
    TestMap t;
    TestMonster corner("corner"), low("low");
    t.floor({0, 0, 7})->addThing(&corner);
    t.floor({0, 0, 15})->addThing(&low);
    const int32_t big = std::numeric_limits<int32_t>::max();
    const int32_t small = std::numeric_limits<int32_t>::min();
    // The last centre is 65536 + 8: if it were cut to 16 bits it would become 8, whose window
    // covers column 0 and would find the creature there. The extreme values would overflow if the
    // reach were added to them in 32 bits.
    for (const Position& centre : {Position(big, big, 7), Position(small, small, 7), Position(big, small, big),
                                   Position(5, 5, small), Position(0x10008, 5, 7)}) {
        for (bool multilevel : {false, true}) {
            SCOPED_TRACE(std::to_string(centre.x) + "/" + std::to_string(centre.y) + "/" + std::to_string(centre.z) +
                         (multilevel ? " multilevel" : ""));
            std::list<Creature*> list;
            t.map.getSpectators(Range(centre, multilevel), list);
            EXPECT_TRUE(list.empty());
        }
    }
    // The corner itself is still seen from a centre beside the grid.
    std::list<Creature*> list;
    // From (-5, -3) the corner lies 5 columns and 3 rows away, well inside the reach of 9 and 7.
    t.map.getSpectators(Range(Position(-5, -3, 7)), list);
    EXPECT_EQ(list, std::list<Creature*>{&corner});
}

// ---- throwing ----

TEST_F(MapTest, ThrowLineTestsExactlyTheBresenhamSquares)
{
    // The start is not part of the tested squares and the destination is. A line from a square to
    // itself therefore tests nothing at all.
    const struct {
        Position from, to;
        std::vector<Position> tested;
    } lines[] = {
        {{100, 100, 7}, {103, 101, 7}, {{101, 100, 7}, {102, 101, 7}, {103, 101, 7}}},
        {{103, 101, 7}, {100, 100, 7}, {{102, 101, 7}, {101, 100, 7}, {100, 100, 7}}},
        {{100, 100, 7}, {101, 103, 7}, {{100, 101, 7}, {101, 102, 7}, {101, 103, 7}}},
        {{100, 100, 7}, {100, 97, 7}, {{100, 99, 7}, {100, 98, 7}, {100, 97, 7}}},
        {{100, 100, 7}, {102, 102, 7}, {{101, 101, 7}, {102, 102, 7}}},
        {{100, 100, 7}, {102, 101, 7}, {{101, 101, 7}, {102, 101, 7}}}, // the error reaches half of dx
        {{100, 100, 7}, {100, 100, 7}, {}},
    };
    for (const auto& line : lines) {
        // One square of margin on each side lets the pillar stand next to the line as well, so a
        // line that strays from the expected squares is noticed.
        const int x0 = std::min(line.from.x, line.to.x) - 1, x1 = std::max(line.from.x, line.to.x) + 1;
        const int y0 = std::min(line.from.y, line.to.y) - 1, y1 = std::max(line.from.y, line.to.y) + 1;
        {
            // Without a pillar the line must be open; otherwise a 3 further down would prove
            // nothing about the pillar.
            TestMap t;
            t.area(x0, y0, x1, y1);
            EXPECT_EQ(t.map.canThrowObjectTo(line.from, line.to, BLOCK_PROJECTILE), 0);
        }
        // Each square in turn gets the only pillar on a new map. For the first line that is 6
        // columns by 4 rows, 24 maps, of which three must stop the throw.
        for (int x = x0; x <= x1; ++x) {
            for (int y = y0; y <= y1; ++y) {
                TestMap t;
                t.area(x0, y0, x1, y1);
                Position pillar(x, y, 7);
                t.put(pillar, PILLAR);
                bool tested = std::find(line.tested.begin(), line.tested.end(), pillar) != line.tested.end();
                EXPECT_EQ(t.map.canThrowObjectTo(line.from, line.to, BLOCK_PROJECTILE), tested ? 3 : 0)
                    << line.from << " -> " << line.to << ", pillar at " << pillar;
            }
        }
    }
}

TEST_F(MapTest, OnlyTheDestinationIsTestedWithTheCallersFlags)
{
    const Position from(100, 100, 7), to(103, 101, 7), between(102, 101, 7);
    // Squares on the way are tested for projectiles whatever flags the caller passes. A crate
    // there is passed over even with BLOCK_SOLID, while a pillar gives 3. At the destination the
    // caller's flags decide, so the same crate gives 1 or 0 depending on them.
    const struct {
        const char* name;
        Position where;
        Square kind;
        int flags;
        int expected;
    } cases[] = {
        {"crate at destination, solid", to, Square::Crate, BLOCK_SOLID, 1},
        {"crate at destination, projectile", to, Square::Crate, BLOCK_PROJECTILE, 0},
        {"crate on the way", between, Square::Crate, BLOCK_SOLID, 0},
        {"creature at destination", to, Square::Creature, BLOCK_SOLID, 6},
        {"creature on the way", between, Square::Creature, BLOCK_SOLID, 0},
        {"destination without ground, solid", to, Square::NoGround, BLOCK_SOLID, 5},
        {"destination without ground, projectile", to, Square::NoGround, BLOCK_PROJECTILE, 0},
        {"no tile at destination", to, Square::Missing, BLOCK_SOLID, 0},
        {"no tile on the way", between, Square::Missing, BLOCK_SOLID, 0},
        {"wall on the way", between, Square::Wall, BLOCK_SOLID, 3},
        {"pillar on the way", between, Square::Pillar, BLOCK_SOLID, 3},
        {"hole at destination", to, Square::Hole, BLOCK_PATHFIND, 4},
        {"hole on the way", between, Square::Hole, BLOCK_PATHFIND, 0},
    };
    for (const auto& c : cases) {
        TestMonster occupant;
        TestMap t;
        // The square under test is skipped here and built by square afterwards; laying grass on it
        // first would turn the missing kind into a free one. The start gets no tile at all, which
        // does not matter because it is not tested.
        for (const Position& p : {Position(101, 100, 7), between, to})
            if (p != c.where)
                t.floor(p);
        t.square(c.where, c.kind, &occupant);
        EXPECT_EQ(t.map.canThrowObjectTo(from, to, c.flags), c.expected) << c.name;
    }
}

TEST_F(MapTest, FirstBlockerOnTheLineDecides)
{
    TestMap t;
    t.area(100, 100, 103, 101);
    t.put({101, 100, 7}, PILLAR);
    t.put({103, 101, 7}, CRATE);
    // The crate at the destination would give 1 by itself, but the pillar on the first square is
    // met earlier and its 3 is returned.
    EXPECT_EQ(t.map.canThrowObjectTo({100, 100, 7}, {103, 101, 7}, BLOCK_SOLID), 3);
    // Everything happens on the floor of the start.
    EXPECT_EQ(t.map.canThrowObjectTo({100, 100, 7}, {103, 101, 6}, BLOCK_SOLID), 3);
    // Floor 6 has no tiles, and a square without a tile does not stop a throw, so the line is open
    // in spite of the pillar below.
    EXPECT_EQ(t.map.canThrowObjectTo({100, 100, 6}, {103, 101, 7}, BLOCK_SOLID), 0);
    EXPECT_EQ(Map().canThrowObjectTo({100, 100, 7}, {103, 101, 7}, BLOCK_SOLID), 0);
}

// ---- cleaning ----

TEST_F(MapTest, CleanTakesDroppedItemsAndReleasesThemAfterTheStep)
{
    TestMap t;
    House house;
    Tile* a = t.floor({10, 10, 7});
    // A second tile far from the first shows that cleaning covers the whole map and adds up what
    // it takes.
    Tile* b = t.floor({300, 20, 7});
    Tile* home = t.floor({11, 10, 7});
    home->setHouse(&house);
    g_game.flushSendBuffers(); // nothing pending from elsewhere

    int releases = 0;
    // Built from WatchedItem and not through put, because the test has to count when the coins are
    // given back.
    auto drop = [&](Tile* tile, const Position& pos) {
        Item* item = new WatchedItem(COIN, releases);
        item->pos = pos;
        tile->addThing(item);
        return item;
    };
    Item* c1 = drop(a, {10, 10, 7});
    Item* c2 = drop(a, {10, 10, 7});
    Item* mapCoin = t.put({10, 10, 7}, COIN);
    // This mark alone distinguishes the coin from the dropped ones on the same square, and it is
    // what makes the cleaning leave it.
    mapCoin->loadedFromMap = true;
    // The crate has no map mark either, but unlike the coins it lacks F_PICKUPABLE and it blocks;
    // it is expected to stay.
    Item* crate = t.put({10, 10, 7}, CRATE);
    Item* c3 = drop(b, {300, 20, 7});
    // An ordinary dropped coin, kept only because its tile belongs to a house.
    Item* houseCoin = t.put({11, 10, 7}, COIN);
    TestMonster rat;
    a->addThing(&rat);

    // Three are taken: two coins from the first tile and one from the far one.
    EXPECT_EQ(t.map.clean(), 3);
    // Reading the items here is allowed because the cleaning only marks them and takes them off
    // the tiles; their release waits for the flush below.
    for (Item* item : {c1, c2, c3})
        EXPECT_TRUE(item->isRemoved);
    EXPECT_EQ(releases, 0); // still valid until the end of the step
    // The later item stands in front, so the crate precedes the coin. What remains keeps its order
    // when the items around it are taken out.
    EXPECT_EQ(a->downItems, (std::vector<Item*>{crate, mapCoin}));
    EXPECT_EQ(a->creatures, std::vector<Creature*>{&rat});
    EXPECT_NE(a->ground, nullptr);
    EXPECT_TRUE(b->downItems.empty());
    EXPECT_EQ(home->downItems, std::vector<Item*>{houseCoin});
    EXPECT_FALSE(mapCoin->isRemoved);

    // Flushing ends the step and gives up the held items: the count goes from 0 to 3. After this
    // line the pointers c1 to c3 must not be used.
    g_game.flushSendBuffers();
    EXPECT_EQ(releases, 3);
    EXPECT_EQ(t.map.clean(), 0);
}

// ---- loading ----

TEST_F(MapDeathTest, UnknownMapKindEndsTheProcess)
{
    // In this style GoogleTest starts the test program anew for each death test instead of only
    // forking, which keeps threads begun by other tests out of the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The kind is compared exactly: other case, a trailing blank and an empty text are all
    // unknown, and each ends the process with exit code 1 before any file matters.
    for (const char* kind : {"xml", "kvbm", "Xml", "XML ", "", "OTBM"}) {
        // The line goes to standard output; it is sent to standard error
        // here so that the death test can match it.
        EXPECT_EXIT(
            {
                std::cout.flush();
                std::fflush(stdout);
                dup2(STDERR_FILENO, STDOUT_FILENO);
                Map map;
                map.loadMap("nowhere", kind);
            },
            ::testing::ExitedWithCode(1), "FATAL: couldnt determine the map format! exiting1\n")
            << "'" << kind << "'";
    }
}

TEST_F(MapTest, LoadMapRunsTheReaderOfTheKind)
{
    std::string dir = makeScratchDir();
    // The tile at (5, 6) lies outside the stated 3 by 4 size and is loaded all the same, so width
    // and height are recorded but do not limit where tiles may be.
    writeFile(dir + "/world.xml", "<map width=\"3\" height=\"4\"><tile x=\"5\" y=\"6\" z=\"7\" ground=\"600\"/></map>");
    {
        TestMap t;
        ::testing::internal::CaptureStdout();
        int result = t.map.loadMap(dir + "/world.xml", "XML");
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 2);
        // Searching backwards from position 0 can match only at the very start, so this tests the
        // beginning of the output and leaves room for lines the reader prints after it.
        EXPECT_EQ(out.rfind(":: Loading map from: KVX (XML2-based)\n", 0), 0u) << out;
        EXPECT_EQ(t.map.width, 3);
        EXPECT_EQ(t.map.height, 4);
        Tile* tile = t.map.getTile(5, 6, 7);
        ASSERT_NE(tile, nullptr);
        ASSERT_NE(tile->ground, nullptr);
        EXPECT_EQ(tile->ground->getID(), GRASS);
    }
    {
        // A known kind with a file that does not exist is an ordinary failure: the reader is
        // chosen and announced, the result is 0 and the process goes on.
        Map map;
        ::testing::internal::CaptureStdout();
        int result = map.loadMap(dir + "/missing.kvbm", "KVBM");
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, ":: Loading map from: KVBM\n");
    }
    removeTree(dir);
}

// ---- the node pool of the path search ----

TEST(PathNodes, PoolHoldsExactly512Records)
{
    AStarNodes nodes;
    AStarNode* first = nodes.createOpenNode();
    ASSERT_NE(first, nullptr);
    // Comparing with first + i shows that the records lie side by side and are handed out in
    // order.
    for (int i = 1; i < 512; ++i)
        ASSERT_EQ(nodes.createOpenNode(), first + i);
    EXPECT_EQ(nodes.createOpenNode(), nullptr);
    // The refused request must not have been counted.
    EXPECT_EQ(nodes.countOpenNodes(), 512u);
    EXPECT_EQ(nodes.countClosedNodes(), 0u);
}

TEST(PathNodes, BestNodeIsTheNearestOpenOneAndTheOldestOnTies)
{
    AStarNodes nodes;
    EXPECT_EQ(nodes.getBestNode(), nullptr);
    // Records 1 and 3 share the distance 3, so the older one has to come first; the closing order
    // by distance is 3, 3, 7, 9. The last value is at the limit and is never a candidate.
    const int hs[] = {7, 3, 9, 3, 100000};
    AStarNode* created[5];
    for (int i = 0; i < 5; ++i) {
        created[i] = nodes.createOpenNode();
        created[i]->x = static_cast<uint32_t>(10 + i);
        created[i]->y = 20;
        created[i]->h = hs[i];
    }
    for (int expected : {1, 3, 0, 2}) {
        AStarNode* best = nodes.getBestNode();
        ASSERT_EQ(best, created[expected]);
        // Closing is what takes a record out of the running; without it the next call would return
        // the same one.
        nodes.closeNode(best);
    }
    EXPECT_EQ(nodes.getBestNode(), nullptr); // h 100000 is never chosen
    EXPECT_EQ(nodes.countClosedNodes(), 4u);
    // The record that is too far away stays open for good, so a count of open nodes above zero
    // does not mean that the search can go on.
    EXPECT_EQ(nodes.countOpenNodes(), 1u);
    // Record 1 was given x = 11 and is closed by now. It still counts as known, which keeps a
    // search from entering the same square twice.
    EXPECT_TRUE(nodes.isInList(11, 20)); // closed
    EXPECT_TRUE(nodes.isInList(14, 20)); // open
    EXPECT_FALSE(nodes.isInList(15, 20));
    EXPECT_FALSE(nodes.isInList(11, 21));
}

TEST(PathNodes, ClosingANodeOutsideThePoolChangesNothing)
{
    AStarNodes nodes;
    nodes.createOpenNode();
    // A record with an address outside the pool's own, so it must be refused before any state is
    // touched.
    AStarNode stray;
    ::testing::internal::CaptureStdout();
    nodes.closeNode(&stray);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "AStarNodes. trying to close node out of range\n");
    EXPECT_EQ(nodes.countClosedNodes(), 0u);
    EXPECT_EQ(nodes.countOpenNodes(), 1u);
}

// ---- path search ----

TEST_F(PathTest, NeighbourTargetAndStraightCorridor)
{
    TestMonster walker;
    TestMap t;
    t.area(99, 99, 101, 101);
    // A route includes both its start and its target, so one step is two positions.
    EXPECT_EQ(asVector(t.map.getPathTo(&walker, {100, 100, 7}, {101, 100, 7})),
              (std::vector<Position>{{100, 100, 7}, {101, 100, 7}}));
    // The target is recognised when a new node is made for it, and the start already has one. A
    // route to the own square is therefore empty, which looks the same as no route.
    EXPECT_TRUE(t.map.getPathTo(&walker, {100, 100, 7}, {100, 100, 7}).empty());

    TestMap corridor;
    // With no tiles on either side just one route exists, so the whole list can be compared.
    for (const Position& p : row(200, 205, 50))
        corridor.floor(p);
    EXPECT_EQ(asVector(corridor.map.getPathTo(&walker, {200, 50, 7}, {205, 50, 7})), row(200, 205, 50));
    EXPECT_EQ(asVector(corridor.map.getPathTo(&walker, {205, 50, 7}, {200, 50, 7})), row(205, 200, 50));
    // The route lies on the start's floor whatever the target's floor says.
    EXPECT_EQ(asVector(corridor.map.getPathTo(&walker, {200, 50, 7}, {205, 50, 6})), row(200, 205, 50));
}

TEST_F(PathTest, EqualNeighboursAreExpandedInCreationOrder)
{
    // West before north before south before east.
    const struct {
        Position target;
        Position via;
    } cases[] = {
        {{99, 99, 7}, {99, 100, 7}},
        {{101, 99, 7}, {100, 99, 7}},
        {{99, 101, 7}, {99, 100, 7}},
        {{101, 101, 7}, {100, 101, 7}},
    };
    TestMonster walker;
    TestMap t;
    t.area(99, 99, 101, 101);
    // For the target (99, 99) the west and the north neighbour of the start are both one square
    // away from it. West was created first, so it is expanded first and becomes the square in
    // between.
    for (const auto& c : cases)
        EXPECT_EQ(asVector(t.map.getPathTo(&walker, {100, 100, 7}, c.target)),
                  (std::vector<Position>{{100, 100, 7}, c.via, c.target}))
            << c.target;
}

TEST_F(PathTest, RouteAroundAWall)
{
    TestMonster walker;
    TestMap t;
    t.area(96, 96, 106, 106);
    // The wall reaches the southern edge of the area and leaves rows 96 and 97 open, so every
    // route has to go round its northern end.
    for (int y = 98; y <= 106; ++y)
        t.put({102, y, 7}, WALL);
    const Position start(100, 102, 7), target(104, 102, 7);
    std::vector<Position> path = asVector(t.map.getPathTo(&walker, start, target));
    // Front and back of an empty route would be undefined, so the test stops here if nothing was
    // found.
    ASSERT_GE(path.size(), 2u);
    EXPECT_EQ(path.front(), start);
    EXPECT_EQ(path.back(), target);
    for (size_t i = 0; i < path.size(); ++i) {
        EXPECT_EQ(path[i].z, 7);
        EXPECT_FALSE(path[i].x == 102 && path[i].y >= 98) << path[i];
        if (i > 0) {
            // Each step changes one coordinate by one. The exact route is left open, since always
            // expanding the node nearest to the target need not give the shortest way.
            EXPECT_EQ(std::abs(path[i].x - path[i - 1].x) + std::abs(path[i].y - path[i - 1].y), 1) << path[i];
        }
    }
    EXPECT_EQ(t.map.isPathValid(&walker, {path.begin(), path.end()}, static_cast<int>(path.size())), 0);

    // Closed off completely: no route.
    t.put({102, 96, 7}, WALL);
    t.put({102, 97, 7}, WALL);
    EXPECT_TRUE(t.map.getPathTo(&walker, start, target).empty());
}

TEST_F(PathTest, TargetsThatCannotBeSteppedOnAreNeverReached)
{
    const struct {
        const char* name;
        Square kind;
        bool checkForCreatures;
        bool reached;
    } cases[] = {
        {"free", Square::Free, true, true},           {"missing", Square::Missing, true, false},
        {"no ground", Square::NoGround, true, false}, {"wall", Square::Wall, true, false},
        {"hole", Square::Hole, true, false},          {"ramp", Square::Ramp, true, false},
        {"teleport", Square::Portal, true, false},    {"creature", Square::Creature, true, false},
        {"creature ignored", Square::Creature, false, true},
    };
    for (const auto& c : cases) {
        TestMonster walker, other("other");
        TestMap t;
        t.area(95, 95, 105, 105);
        // A single bridging square: the target at 107 touches no other tile, so reaching it
        // depends only on what stands on the target itself.
        t.floor({106, 100, 7});
        t.square({107, 100, 7}, c.kind, &other);
        std::list<Position> path = t.map.getPathTo(&walker, {100, 100, 7}, {107, 100, 7}, c.checkForCreatures);
        EXPECT_EQ(!path.empty(), c.reached) << c.name;
        if (c.reached) {
            EXPECT_EQ(path.back(), Position(107, 100, 7)) << c.name;
        }
    }
}

TEST_F(PathTest, UnreachableTargetInALargeAreaEndsWithinTheLimits)
{
    TestMonster walker;
    TestMap t;
    t.area(70, 70, 130, 130);
    t.put({120, 120, 7}, WALL);
    EXPECT_TRUE(t.map.getPathTo(&walker, {80, 80, 7}, {120, 120, 7}).empty());
    // With no closed-node limit to speak of the pool of 512 runs out and the
    // search still ends once every node it holds is closed.
    EXPECT_TRUE(t.map.getPathTo(&walker, {80, 80, 7}, {120, 120, 7}, true, false, 100000).empty());
    // The free square next to the wall is found from the same start with the same limit, so the
    // empty results above come from the blocked target and not from the distance.
    EXPECT_FALSE(t.map.getPathTo(&walker, {80, 80, 7}, {119, 120, 7}, true, false, 100000).empty());
}

// A target far off the grid (a script may name any position) is simply not
// reached.
TEST_F(PathTest, TargetFarOffTheGridIsNotReached)
{
    TestMonster walker;
    TestMap t;
    t.area(95, 95, 105, 105);
    const int32_t big = std::numeric_limits<int32_t>::max();
    const int32_t small = std::numeric_limits<int32_t>::min();
    // The difference between 100 and the smallest 32-bit number does not fit into 32 bits, and its
    // square far less, so the distance has to be worked out in a wider type.
    for (const Position& target : {Position(small, small, 7), Position(big, big, 7), Position(small, big, 7)}) {
        SCOPED_TRACE(std::to_string(target.x) + "/" + std::to_string(target.y));
        EXPECT_TRUE(t.map.getPathTo(&walker, {100, 100, 7}, target).empty());
    }
}

TEST_F(PathTest, ExhaustedPoolLeavesAFarRouteUnfound)
{
    // The target sits in a walled square room whose one opening faces away
    // from the start: going round the room needs more than 512 nodes.
    TestMonster walker;
    TestMap t;
    t.area(60, 60, 140, 140);
    // The walls form a closed square from 80 to 120, and only (100, 120) on the south side is left
    // open.
    for (int i = 80; i <= 120; ++i) {
        t.put({i, 80, 7}, WALL);
        t.put({80, i, 7}, WALL);
        t.put({120, i, 7}, WALL);
        if (i != 100)
            t.put({i, 120, 7}, WALL);
    }
    EXPECT_TRUE(t.map.getPathTo(&walker, {100, 62, 7}, {100, 100, 7}, true, false, 100000).empty());
    // From just south of the opening the same target is reached, which shows that the room is not
    // sealed and that only the size of the pool stopped the first search.
    EXPECT_FALSE(t.map.getPathTo(&walker, {100, 124, 7}, {100, 100, 7}, true, false, 100000).empty());
}

TEST_F(PathTest, ClosedNodeLimitAndDistanceCutOff)
{
    // In a row one square wide, closing a node creates one new node going east: closing the start
    // creates 101 and closing the tenth node, at 109, creates 110. The distance is squared and
    // counted from the first step: 417 - 101 = 316 still passes, while 317 squared is 100489 and
    // too much.
    const struct {
        int targetX;
        int maxNodeSize;
        bool found;
    } cases[] = {
        {110, 10, true},   // the tenth closed node creates the target
        {110, 9, false},   // nine closed nodes end the search first
        {110, 100, true},  {417, 1000, true}, // 316 squares: 99856 is still below 100000
        {418, 1000, false}, // 317 squares: the first step is never expanded
    };
    TestMonster walker;
    TestMap t;
    for (const Position& p : row(100, 420, 100))
        t.floor(p);
    for (const auto& c : cases) {
        std::list<Position> path = t.map.getPathTo(&walker, {100, 100, 7}, {c.targetX, 100, 7}, true, false,
                                                   c.maxNodeSize);
        EXPECT_EQ(!path.empty(), c.found) << c.targetX << " " << c.maxNodeSize;
        if (c.found) {
            EXPECT_EQ(asVector(path), row(100, c.targetX, 100)) << c.targetX;
        }
    }
}

TEST_F(PathTest, CreaturesAndMoveableItemsOnTheWay)
{
    const struct {
        const char* name;
        Square kind;
        bool searcherThere;
        bool checkForCreatures;
        bool ignoreMoveable;
        bool found;
    } cases[] = {
        {"other creature", Square::Creature, false, true, false, false},
        {"other creature, not checked", Square::Creature, false, false, false, true},
        {"the searcher itself", Square::Free, true, true, false, true},
        {"the searcher and another", Square::Creature, true, true, false, false},
        {"crate", Square::Crate, false, true, false, false},
        {"crate, moveable ignored", Square::Crate, false, true, true, true},
        {"wall, moveable ignored", Square::Wall, false, true, true, false},
        {"pillar", Square::Pillar, false, true, false, true},
    };
    for (const auto& c : cases) {
        TestMonster walker, other("other");
        TestMap t;
        // Column 102 is left to the case, and since the row has no way around it, the result tells
        // whether that one square can be passed.
        for (const Position& p : row(100, 104, 100))
            if (p.x != 102)
                t.floor(p);
        t.square({102, 100, 7}, c.kind, &other);
        // The searcher doesn't block itself, but only when it stands there alone; with another
        // creature on the same square the way is closed.
        if (c.searcherThere)
            t.map.getTile(Position(102, 100, 7))->addThing(&walker);
        std::list<Position> path =
            t.map.getPathTo(&walker, {100, 100, 7}, {104, 100, 7}, c.checkForCreatures, c.ignoreMoveable);
        EXPECT_EQ(!path.empty(), c.found) << c.name;
    }
    // Protection zones do not stop a walker.
    TestMonster walker;
    TestMap t;
    for (const Position& p : row(100, 104, 100))
        t.floor(p)->setPz();
    EXPECT_EQ(asVector(t.map.getPathTo(&walker, {100, 100, 7}, {104, 100, 7})), row(100, 104, 100));
}

TEST_F(PathTest, IsPathValidChecksTheFirstStepsOnly)
{
    // With n steps the squares 0 to n are tested, so the first square is included. A wall on
    // square 2 goes unnoticed with one step and gives 1 with two, and zero steps still look at
    // square 0. More steps than squares simply end with the path.
    const struct {
        const char* name;
        int index;
        Square kind;
        int maxSteps;
        bool ignoreMoveable;
        int expected;
    } cases[] = {
        {"all free", 2, Square::Free, 10, false, 0},
        {"no tile", 2, Square::Missing, 4, false, 5},
        {"no ground", 3, Square::NoGround, 4, false, 5},
        {"wall", 2, Square::Wall, 4, false, 1},
        {"wall after the last step tested", 2, Square::Wall, 1, false, 0},
        {"wall at the last step tested", 2, Square::Wall, 2, false, 1},
        {"creature", 2, Square::Creature, 4, false, 6},
        {"crate", 2, Square::Crate, 4, false, 1},
        {"crate, moveable ignored", 2, Square::Crate, 4, true, 0},
        {"hole", 2, Square::Hole, 4, false, 4},
        {"teleport", 2, Square::Portal, 4, false, 4},
        {"first missing, zero steps", 0, Square::Missing, 0, false, 5},
        {"second missing, zero steps", 1, Square::Missing, 0, false, 0},
        {"beyond the end", 4, Square::Free, 100, false, 0},
    };
    const std::vector<Position> squares = row(100, 104, 100);
    const std::list<Position> path(squares.begin(), squares.end());
    for (const auto& c : cases) {
        TestMonster walker, other("other");
        TestMap t;
        for (int i = 0; i < 5; ++i)
            if (i != c.index)
                t.floor(squares[i]);
        t.square(squares[c.index], c.kind, &other);
        EXPECT_EQ(t.map.isPathValid(&walker, path, c.maxSteps, c.ignoreMoveable), c.expected) << c.name;
    }

    TestMonster walker, other("other");
    TestMap t;
    for (const Position& p : squares)
        t.floor(p);
    // An empty path has nothing that could block, so it is valid.
    EXPECT_EQ(t.map.isPathValid(&walker, {}, 5), 0);
    t.map.getTile(squares[0])->addThing(&walker);
    EXPECT_EQ(t.map.isPathValid(&walker, path, 4), 0); // its own square
    t.map.getTile(squares[0])->addThing(&other);
    // With a second creature on the square the walker's own presence no longer excuses it.
    EXPECT_EQ(t.map.isPathValid(&walker, path, 4), 6);
}

// The search as the rules give it, step by step: the pool's plain records
// (whose best node and square test are scans over every record) and the
// tile's own blocking test. The map's search keeps an index beside the pool
// and remembers blocked squares; it must find the very same routes.
std::list<Position> referencePath(Map& map, Creature* walker, Position start, Position to, bool checkForCreatures,
                                  bool ignoreMoveable, int maxNodeSize)
{
    // A coordinate one below 0 wraps round when it is cut to 16 bits, and the square found there
    // is judged like any other. A creature is excused only if it is the walker and alone on the
    // tile.
    const auto passable = [&](uint32_t x, uint32_t y) {
        const Tile* tile = map.getTile(Position(static_cast<uint16_t>(x), static_cast<uint16_t>(y), start.z));
        if (!tile)
            return false;
        const int code = tile->isBlocking(BLOCK_SOLID | BLOCK_PATHFIND, !checkForCreatures, ignoreMoveable);
        return code == RET_NOERROR ||
               (code == RET_CREATURE && tile->creatures.size() == 1 && tile->creatures.front() == walker);
    };
    std::list<Position> path;
    auto nodes = std::make_unique<AStarNodes>();
    AStarNode* first = nodes->createOpenNode();
    first->x = static_cast<uint32_t>(start.x);
    first->y = static_cast<uint32_t>(start.y);
    AStarNode* found = nullptr;
    // West, north, south, east: this order fixes which of two equally near squares is older, and
    // so which route is found. Changing it would make the comparison with the map's search fail.
    const int sides[4][2] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0}};
    // The limit is tested between nodes and not between sides, so the last permitted node still
    // gets all four neighbours looked at.
    while (!found && nodes->countClosedNodes() < static_cast<uint32_t>(maxNodeSize)) {
        AStarNode* best = nodes->getBestNode();
        // No candidate is left, either because all nodes are closed or because the open ones are
        // too far from the target, so the path goes back empty.
        if (!best)
            return path;
        nodes->closeNode(best);
        for (const auto& side : sides) {
            const uint32_t x = best->x + static_cast<uint32_t>(side[0]);
            const uint32_t y = best->y + static_cast<uint32_t>(side[1]);
            if (!passable(x, y) || nodes->isInList(x, y))
                continue;
            AStarNode* node = nodes->createOpenNode();
            // With the pool used up the search goes on: nodes it already holds can still be
            // expanded and closed, though no new square can be entered.
            if (!node)
                continue;
            // The unsigned coordinate is turned back into a signed one first, so that a value just
            // below zero counts as -1 and not as four thousand million.
            const long long dx = static_cast<int32_t>(x) - static_cast<long long>(to.x);
            const long long dy = static_cast<int32_t>(y) - static_cast<long long>(to.y);
            node->x = x;
            node->y = y;
            node->h = static_cast<int>(dx * dx + dy * dy);
            node->parent = best;
            // The target counts as reached when its node is created, not when it is chosen as
            // best. The remaining sides are still looked at, and the outer loop then ends.
            if (x == static_cast<uint32_t>(to.x) && y == static_cast<uint32_t>(to.y))
                found = node;
        }
    }
    // Walks from the target back along the parents and puts each square in front, so the start
    // ends up first. If nothing was found the loop does not run and the path stays empty.
    for (AStarNode* node = found; node; node = node->parent)
        path.push_front(Position(static_cast<int32_t>(node->x), static_cast<int32_t>(node->y), start.z));
    return path;
}

TEST_F(PathTest, IndexedSearchFindsTheRoutesOfThePlainOne)
{
    // A 60 x 60 field strewn with walls, crates, creatures, holes and gaps;
    // routes between random squares, with and without creatures counted and
    // moveable items ignored, and with the node limit of every caller and
    // one that only the full pool ends.
    std::mt19937 rng(36);
    std::vector<std::unique_ptr<TestMonster>> standing;
    TestMonster walker;
    TestMap t;
    const int low = 100, high = 159;
    for (int x = low; x <= high; ++x) {
        for (int y = low; y <= high; ++y) {
            const Position p(x, y, 7);
            const int roll = static_cast<int>(rng() % 100);
            // Of 100 rolls 18 give a wall, 5 a crate, 5 a creature, 2 a hole, 2 no tile, and the
            // remaining 68 plain floor.
            if (roll < 18) {
                t.square(p, Square::Wall);
            } else if (roll < 23) {
                t.square(p, Square::Crate);
            } else if (roll < 28) {
                standing.push_back(std::make_unique<TestMonster>("other"));
                t.square(p, Square::Creature, standing.back().get());
            } else if (roll < 30) {
                t.square(p, Square::Hole);
            } else if (roll < 32) {
                t.square(p, Square::Missing);
            } else {
                t.floor(p);
            }
        }
    }
    int found = 0;
    for (int i = 0; i < 400; ++i) {
        const Position start(low + static_cast<int>(rng() % 60), low + static_cast<int>(rng() % 60), 7);
        const Position target(low + static_cast<int>(rng() % 60), low + static_cast<int>(rng() % 60), 7);
        const bool checkForCreatures = rng() % 2 == 0;
        const bool ignoreMoveable = rng() % 2 == 0;
        // Every tenth route gets a limit larger than the pool, so that running out of nodes is
        // compared as well and not just the ordinary limit of 100.
        const int limit = i % 10 == 0 ? 100000 : 100;
        // Now and then the walker stands on its start square, once alone and
        // once beside another creature.
        Tile* startTile = t.map.getTile(start);
        // The start may be one of the squares left out, so the tile can be null and the walker
        // then stands nowhere.
        const bool onStart = startTile && i % 3 == 0;
        if (onStart)
            startTile->addThing(&walker);
        SCOPED_TRACE("route " + std::to_string(i));
        // Both searches run on the same unchanged field, one directly after the other, with the
        // walker in the same place.
        const std::list<Position> expected =
            referencePath(t.map, &walker, start, target, checkForCreatures, ignoreMoveable, limit);
        EXPECT_EQ(asVector(t.map.getPathTo(&walker, start, target, checkForCreatures, ignoreMoveable, limit)),
                  asVector(expected));
        found += expected.empty() ? 0 : 1;
        // Taken off again so that the next routes don't meet the walker on some earlier start
        // square.
        if (onStart)
            startTile->removeThing(&walker);
    }
    // The field is open enough that many routes exist, and crowded enough
    // that many do not.
    EXPECT_GT(found, 80);
    EXPECT_LT(found, 360);
}

TEST(PathNodes, IndexedPoolAnswersAsThePlainOne)
{
    // The same records made both ways, closed in the same order: every best
    // node, every square test and both counts agree, ties and the distance
    // cap included.
    std::mt19937 rng(7);
    auto plain = std::make_unique<AStarNodes>();
    auto indexed = std::make_unique<AStarNodes>();
    for (int round = 0; round < 900; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // About two rounds in three add a record. That makes some 600 requests for 512 places, so
        // both pools are also compared when they are full.
        if (rng() % 3 != 0) {
            const uint32_t x = rng() % 40;
            const uint32_t y = rng() % 40;
            // Fifty possible distances for hundreds of records produce many ties, and about one
            // record in twenty lies beyond the limit and must never be returned as best.
            const int h = rng() % 20 == 0 ? AStarNodes::MAX_DISTANCE + 5 : static_cast<int>(rng() % 50);
            AStarNode* a = plain->createOpenNode();
            AStarNode* b = indexed->addOpenNode(x, y, nullptr, h);
            ASSERT_EQ(a == nullptr, b == nullptr);
            if (a) {
                // The plain pool's record is filled in by hand after it is handed out, whereas
                // addOpenNode receives the values at once. The two ways are kept to separate pools
                // here.
                a->x = x;
                a->y = y;
                a->h = h;
            }
        } else {
            AStarNode* a = plain->getBestNode();
            AStarNode* b = indexed->getBestNode();
            ASSERT_EQ(a == nullptr, b == nullptr);
            if (a) {
                // The two records live in different pools, so their contents are compared and not
                // their addresses.
                EXPECT_EQ(std::make_tuple(a->x, a->y, a->h), std::make_tuple(b->x, b->y, b->h));
                plain->closeNode(a);
                indexed->closeNode(b);
            }
        }
        // The square asked about is drawn at random, so both known and unknown ones come up,
        // including some added several times.
        const uint32_t x = rng() % 40;
        const uint32_t y = rng() % 40;
        EXPECT_EQ(plain->isInList(x, y), indexed->isInList(x, y));
        EXPECT_EQ(plain->countClosedNodes(), indexed->countClosedNodes());
        EXPECT_EQ(plain->countOpenNodes(), indexed->countOpenNodes());
    }
}

TEST_F(MapTest, TilesOnBlockEdgesAcrossTheGridAreKeptApartAndGoWithTheMap)
{
    // Squares on both sides of block edges, at the corners of the grid and on
    // the first and last floor, in enough blocks that the block table grows
    // several times: each is found again, a neighbour that was not made is
    // not, and the map gives back every ground when it goes.
    const int coords[] = {0, 31, 32, 63, 64, 1000, 65503, 65504, 65535};
    std::vector<Position> made;
    // Declared outside the inner block, because the grounds write to it while the map is being
    // destroyed.
    int releases = 0;
    {
        Map map;
        std::vector<Tile*> tiles;
        // Three floors of 9 by 9 squares make 243 tiles.
        for (int z : {0, 7, 15})
            for (int x : coords)
                for (int y : coords) {
                    Tile* tile = map.setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint8_t>(z));
                    ASSERT_NE(tile, nullptr);
                    EXPECT_EQ(std::count(tiles.begin(), tiles.end(), tile), 0);
                    tile->ground = new WatchedItem(GRASS, releases);
                    made.push_back(Position(x, y, z));
                    tiles.push_back(tile);
                }
        const int steps[][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, 1}};
        for (size_t i = 0; i < made.size(); ++i) {
            SCOPED_TRACE(made[i]);
            EXPECT_EQ(map.getTile(made[i]), tiles[i]);
            for (const auto& step : steps) {
                Position next(made[i].x + step[0], made[i].y + step[1], made[i].z + step[2]);
                // The eastern neighbour of 31 is 32, which was made and is left out here. Steps
                // such as 65535 + 1, 0 - 1 or floor 15 + 1 leave the grid and must find nothing,
                // not wrap to a tile on the other side.
                if (std::find(made.begin(), made.end(), next) == made.end()) {
                    EXPECT_EQ(map.getTile(next), nullptr) << next;
                }
            }
        }
        EXPECT_EQ(releases, 0);
    }
    // Leaving the block destroyed the map, and each of the 243 grounds must have been released
    // exactly once.
    EXPECT_EQ(releases, static_cast<int>(made.size()));
}

// ---- spectators by area ----

namespace {

// The spectator search as a scan of every square of the range, the order
// the map's answer must keep.
std::vector<Creature*> scanEverySquare(Map& map, const Range& range)
{
    std::vector<Creature*> found;
    const int step = range.zstep;
    // Here minRange.z is the floor to begin with and maxRange.z the one to end with, as absolute
    // floor numbers. With a negative step the first is the larger: 9, 5 and -2 visit floors 9, 7
    // and 5.
    for (int f = range.minRange.z; step > 0 ? f <= range.maxRange.z : f >= range.maxRange.z; f += step) {
        // The reach in x and y is relative to the centre and moves with the floor: from floor 7
        // the window on floor 5 lies two squares further south-east.
        const int d = range.centerpos.z - f;
        for (int x = range.centerpos.x + range.minRange.x + d; x <= range.centerpos.x + range.maxRange.x + d; ++x)
            for (int y = range.centerpos.y + range.minRange.y + d; y <= range.centerpos.y + range.maxRange.y + d; ++y)
                if (Tile* tile = map.getTile(Position(x, y, f)))
                    found.insert(found.end(), tile->creatures.begin(), tile->creatures.end());
        // A step of 0 would repeat the same floor for ever, so one pass is enough. If the first
        // floor is below the last in number, as with 6 and 8, the loop condition has already kept
        // it from starting.
        if (step == 0)
            break;
    }
    return found;
}

// A range with floors of the caller's choice, as no caller builds today.
Range floorsRange(const Position& centre, int minZ, int maxZ, int zstep)
{
    // The constructor supplies the reach in x and y, and only the floors are overwritten.
    Range range(centre, false);
    range.minRange.z = minZ;
    range.maxRange.z = maxZ;
    range.zstep = zstep;
    return range;
}

} // namespace

TEST_F(MapTest, SpectatorsAreThoseOfAScanOfEverySquareAsCreaturesComeMoveAndGo)
{
    // Floors 5 to 9 over three blocks and more each way, with squares left
    // out, and a corner at the far end of the grid. Creatures crowd around a
    // block corner (32, 32) so that squares hold several; they step, jump
    // across floors and blocks, leave and come back, onto tiles made while
    // they play too. After each batch every kind of range the world asks for
    // is compared with the scan, centred anywhere, on block edges and at both
    // ends of the grid.
    Map map;
    // In every row one column in eleven is left out, since 7 and 11 have no common factor, and the
    // pattern shifts from row to row and floor to floor.
    auto hole = [](int x, int y, int z) { return (x * 7 + y * 3 + z) % 11 == 0; };
    for (int z = 5; z <= 9; ++z)
        for (int x = 0; x < 100; ++x)
            for (int y = 0; y < 100; ++y)
                if (!hole(x, y, z))
                    map.setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint8_t>(z));
    for (int x = 65500; x <= 65535; ++x)
        for (int y = 65500; y <= 65535; ++y)
            map.setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7);

    std::mt19937 random(15);
    // Both bounds can come up: pick(-1, 1) yields -1, 0 or 1.
    auto pick = [&random](int lo, int hi) { return lo + static_cast<int>(random() % static_cast<uint32_t>(hi - lo + 1)); };
    auto somewhere = [&]() {
        // Two draws in six fall on the 81 squares around (32, 32). That sends about 100 of the 300
        // creatures there, enough for squares with several on them.
        switch (pick(0, 5)) {
        case 0:
        case 1:
            return Position(pick(28, 36), pick(28, 36), 7);
        case 2:
            return Position(pick(65500, 65535), pick(65500, 65535), 7);
        default:
            return Position(pick(0, 99), pick(0, 99), pick(5, 9));
        }
    };
    // The tile there, made now when the square was left out.
    auto tileAt = [&map](const Position& pos) {
        Tile* tile = map.getTile(pos);
        return tile ? tile
                    : map.setTile(static_cast<uint16_t>(pos.x), static_cast<uint16_t>(pos.y), static_cast<uint8_t>(pos.z));
    };

    std::vector<std::unique_ptr<TestMonster>> creatures;
    std::vector<bool> inWorld;
    for (int i = 0; i < 300; ++i) {
        creatures.push_back(std::make_unique<TestMonster>("c" + std::to_string(i)));
        inWorld.push_back(false);
    }
    auto enter = [&](size_t i, const Position& pos) {
        tileAt(pos)->addThing(creatures[i].get());
        // The position is kept in step by hand, because leave looks up the tile through it.
        creatures[i]->pos = pos;
        inWorld[i] = true;
    };
    auto leave = [&](size_t i) {
        // Through the map or the tile, as the world does both.
        const bool removed = pick(0, 1) ? map.removeCreature(creatures[i].get())
                                        : map.getTile(creatures[i]->pos)->removeThing(creatures[i].get());
        ASSERT_TRUE(removed);
        inWorld[i] = false;
    };
    for (size_t i = 0; i < creatures.size(); ++i)
        enter(i, somewhere());

    const int edges[] = {0, 1, 31, 32, 33, 63, 64, 95, 96};
    size_t mostFound = 0;
    for (int batch = 0; batch < 12; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        // A creature that is away comes back. Of the others about one in ten leaves, six in ten
        // step to a square nearby and three in ten jump somewhere else.
        for (int op = 0; op < 150; ++op) {
            const size_t i = static_cast<size_t>(pick(0, static_cast<int>(creatures.size()) - 1));
            if (!inWorld[i]) {
                enter(i, somewhere());
                continue;
            }
            const Position from = creatures[i]->pos;
            const int kind = pick(0, 9);
            if (kind == 0) {
                leave(i);
            } else if (kind <= 6) {
                // A step to a square around, onto a new tile where none was.
                Position to(from.x + pick(-1, 1), from.y + pick(-1, 1), from.z);
                // Off the grid the casts in tileAt would wrap the target to the opposite edge. The
                // step is dropped before the creature leaves, so it stays where it was.
                if (to.x < 0 || to.y < 0 || to.x > 0xFFFF || to.y > 0xFFFF)
                    continue;
                // Leaving has to come first, as it needs the old position that enter overwrites.
                // When the step is 0 in both directions the creature returns to its own square and
                // its place in the stack can change.
                leave(i);
                enter(i, to);
            } else {
                leave(i);
                enter(i, somewhere());
            }
        }

        std::vector<Range> ranges;
        for (int n = 0; n < 40; ++n) {
            // Three centres in four lie around the main field, up to ten squares beyond its edges
            // and one floor above or below it, and the rest in the far corner.
            const Position c = pick(0, 3) ? Position(pick(-10, 110), pick(-10, 110), pick(4, 10))
                                          : Position(pick(65490, 65535), pick(65490, 65535), 7);
            const Position next(c.x + pick(-1, 1), c.y + pick(-1, 1), c.z);
            ranges.push_back(Range(c, n % 2 == 0));
            ranges.push_back(Range(c, next));
            ranges.push_back(Range(c, 18, 18, 14, 14, true));
            ranges.push_back(Range(c, 2, 2, 2, 2, false));
        }
        // The values come in pairs on either side of multiples of 32, where an off-by-one in
        // choosing blocks would lose or repeat a column.
        for (int x : edges)
            for (int y : edges) {
                ranges.push_back(Range(Position(x, y, 7), true));
                ranges.push_back(Range(Position(x, y, 9), true));
            }
        ranges.push_back(Range(Position(3, 3, 7), Position(96, 90, 7))); // a teleport across the map
        ranges.push_back(Range(Position(65535, 65535, 7), true));
        ranges.push_back(floorsRange(Position(40, 40, 7), 5, 9, 1));
        ranges.push_back(floorsRange(Position(40, 40, 7), 9, 5, -2));
        ranges.push_back(floorsRange(Position(40, 40, 7), 6, 6, 0));
        ranges.push_back(floorsRange(Position(40, 40, 7), 6, 8, 0)); // no floor at all
        ranges.push_back(floorsRange(Position(40, 40, 7), 9, 5, 1)); // no floor at all
        ranges.push_back(floorsRange(Position(40, 40, 7), -2, 17, 1)); // floors off the grid

        for (const Range& range : ranges) {
            SCOPED_TRACE(::testing::Message() << "centre " << range.centerpos << " x " << range.minRange.x << ".."
                                              << range.maxRange.x << " y " << range.minRange.y << ".."
                                              << range.maxRange.y << " z " << range.minRange.z << ".."
                                              << range.maxRange.z << " step " << range.zstep);
            TestMonster sentinel("sentinel");
            std::list<Creature*> list{&sentinel};
            map.getSpectators(range, list);
            std::vector<Creature*> expected{&sentinel};
            const std::vector<Creature*> scanned = scanEverySquare(map, range);
            expected.insert(expected.end(), scanned.begin(), scanned.end());
            // The first difference ends the test. Each of the 12 batches compares 330 ranges, so
            // going on would bury the one that matters.
            ASSERT_EQ(std::vector<Creature*>(list.begin(), list.end()), expected);
            mostFound = std::max(mostFound, scanned.size());
        }
    }
    // Guards against a world in which both searches agree only because they find nothing.
    EXPECT_GT(mostFound, 40u); // the crowd was seen, stacked squares and all
}

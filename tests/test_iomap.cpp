/*
 * Writes small maps to a scratch folder, loads them through the binary and the XML map reader, and
 * checks the tiles, items and containers that result. Binary maps are built node by node with
 * NodeTreeWriter through the begin and end helpers, which have to be paired; XML maps are plain
 * strings. Both readers create items from a table of types that must be loaded before the first
 * map. Where a ground variant is random, the tests either accept a range or seed the generator and
 * replay its draws. Refused, cut and damaged input is covered next to the valid forms.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "container.h"
#include "game.h"
#include "iomapkvbm.h"
#include "iomapxml.h"
#include "item.h"
#include "item_fixture.h"
#include "items.h"
#include "map.h"
#include "nodetree_writer.h"
#include "server_harness.h"
#include "tile.h"
#include "tools.h"

namespace {

// The XML documents below write these ids as plain numbers, such as 502 for LAMP and 507 for
// STONE, so a change here has to be made there too.
enum : unsigned short {
    GRASS = 4608, // 4608..4622 are its variants
    SAND = 4526,  // 4526..4540
    COINS = 500,
    CHEST = 501,
    LAMP = 502,
    PORTAL = 503,
    BLOOD = 504,
    WALL = 505,
    BAG = 506,
    STONE = 507,
    PILE = 1700, // a z-item
};

// The group and flags decide where a tile keeps an item and which class it gets: always-on-top
// types land in topItems, a splash in its own slot, the rest in downItems, and container and
// teleport groups become Container and Teleport objects.
std::vector<TestItemType> mapItemTypes()
{
    std::vector<TestItemType> types;
    // All 15 ids must exist, 4608 to 4622, because a reader may turn the base ground into any of
    // them.
    for (unsigned short id = GRASS; id <= GRASS + 14; ++id)
        types.push_back({id, ITEM_GROUP_GROUND, 0, "grass"});
    for (unsigned short id = SAND; id <= SAND + 14; ++id)
        types.push_back({id, ITEM_GROUP_GROUND, 0, "sand"});
    types.push_back({COINS, ITEM_GROUP_NONE, F_STACKABLE | F_PICKUPABLE | F_MOVEABLE, "coin"});
    types.push_back({CHEST, ITEM_GROUP_CONTAINER, 0, "chest"});
    types.push_back({LAMP, ITEM_GROUP_NONE, F_MOVEABLE | F_PICKUPABLE, "lamp"});
    types.push_back({PORTAL, ITEM_GROUP_TELEPORT, F_ALWAYSONTOP, "portal"});
    types.push_back({BLOOD, ITEM_GROUP_SPLASH, 0, "blood"});
    types.push_back({WALL, ITEM_GROUP_NONE, F_ALWAYSONTOP, "wall"});
    types.push_back({BAG, ITEM_GROUP_CONTAINER, F_MOVEABLE | F_PICKUPABLE, "bag"});
    types.push_back({STONE, ITEM_GROUP_NONE, F_MOVEABLE, "stone"});
    // Same group and flags as the stone, yet a tile counts this one in zItemCount and not the
    // stone.
    types.push_back({PILE, ITEM_GROUP_NONE, F_MOVEABLE, "pile"});
    return types;
}

// Every map a test fills is kept to the end of the process, so that what a
// reader placed stays reachable and whatever it dropped without releasing is
// reported as a leak by the sanitizer build.
Map& keptMap()
{
    // The vector holds pointers, so a reference handed out earlier stays valid when it grows. It
    // is itself allocated and not deleted, so no destructor runs at exit.
    static auto* maps = new std::vector<Map*>;
    maps->push_back(new Map);
    return *maps->back();
}

// Common ground of both readers' tests: a scratch folder and an empty map for each test.
class IOMapTest : public ::testing::Test {
protected:
    // Runs once for each of the two derived suites, before their first test. Without the types the
    // readers would refuse the item ids.
    static void SetUpTestSuite() { ASSERT_EQ(loadTestItemTypes(mapItemTypes()), 0); }
    void SetUp() override { dir = makeScratchDir(); }
    void TearDown() override { removeTree(dir); }

    std::string dir;
    Map& map = keptMap();
};

// ---- KVBM ----

// The root (header given) and the map-data node, both left open.
void beginMap(NodeTreeWriter& w, uint32_t version = 0, uint32_t major = 1, uint32_t minor = 3)
{
    // The root's header is four 32-bit numbers, of which the first is the map version and the last
    // two are the items version. The defaults, 0 and 1.3, are the ones that load without a
    // warning.
    w.startNode(0);
    w.addU32(version);
    w.addU32(0);
    w.addU32(major);
    w.addU32(minor);
    // Map attributes and tile areas belong inside this node, so they are written between beginMap
    // and endMap.
    w.startNode(2);
}

// Closes the map-data node and then the root. Areas and tiles must have been closed before, or
// these ends would close them instead.
void endMap(NodeTreeWriter& w)
{
    w.endNode();
    w.endNode();
}

// Opens an area and leaves it open. Its position is the base to which each tile inside adds its
// own offset.
void beginArea(NodeTreeWriter& w, uint16_t x, uint16_t y, uint8_t z)
{
    w.startNode(4);
    w.addU16(x);
    w.addU16(y);
    w.addU8(z);
}

// The offsets are one byte each: tile (1, 2) in an area at (30, 40, 15) lies at (31, 42, 15).
void beginTile(NodeTreeWriter& w, uint8_t dx, uint8_t dy)
{
    w.startNode(5);
    w.addU8(dx);
    w.addU8(dy);
}

// A complete item without attributes. It does not suit stackable types such as COINS, whose id
// must be followed by a count.
void itemNode(NodeTreeWriter& w, uint16_t id)
{
    w.startNode(6);
    w.addU16(id);
    w.endNode();
}

// One tile at (100, 200, 7) holding whatever tileBody writes.
template <typename Body>
NodeTreeWriter oneTileMap(Body tileBody)
{
    NodeTreeWriter w;
    beginMap(w);
    beginArea(w, 100, 200, 7);
    beginTile(w, 0, 0);
    tileBody(w);
    // Closes the tile and then the area, so tileBody has to close each node it opens itself.
    w.endNode();
    w.endNode();
    endMap(w);
    return w;
}

class IOMapKVBMTest : public IOMapTest {
protected:
    // Writes the map under the scratch folder, making subfolders the name asks for, and loads it
    // into the fixture's map. Later loads in a test go into that same map.
    bool load(const NodeTreeWriter& w, const std::string& name = "map.bin")
    {
        std::string path = dir + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns
        // void.
        EXPECT_TRUE(w.writeFile(path));
        return IOMapKVBM().loadMap(&map, path);
    }
    Tile* tile() { return map.getTile(100, 200, 7); }
    // A ground a later one replaces and a splash a tile refuses go to the
    // world's deferred release; give them back as the world's next step would.
    void TearDown() override
    {
        g_game.flushSendBuffers();
        IOMapTest::TearDown();
    }
};

TEST_F(IOMapKVBMTest, DescriptionAndVersions)
{
    EXPECT_STREQ(IOMapKVBM().getSourceDescription(), "KVBM");
    // The cases below are chosen against these numbers: major 2 and minor 4 are each one step
    // newer. A newer major version refuses the map, a newer minor one just prints a warning.
    ASSERT_EQ(Items::dwMajorVersion, 1u);
    ASSERT_EQ(Items::dwMinorVersion, 3u);

    NodeTreeWriter newerMajor;
    beginMap(newerMajor, 0, 2, 3);
    endMap(newerMajor);
    EXPECT_FALSE(load(newerMajor));

    NodeTreeWriter rootVersion;
    // Any items version would do here; it is the map version of 1 that is refused.
    beginMap(rootVersion, 1, 1, 3);
    endMap(rootVersion);
    EXPECT_FALSE(load(rootVersion));

    NodeTreeWriter newerMinor;
    beginMap(newerMinor, 0, 1, 4);
    endMap(newerMinor);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(load(newerMinor));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: This map needs an updated items KVB file.\n");

    ::testing::internal::CaptureStdout();
    // With matching versions nothing is printed, so the warning above came from the minor version.
    EXPECT_TRUE(load(oneTileMap([](NodeTreeWriter&) {})));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    EXPECT_FALSE(IOMapKVBM().loadMap(&map, dir + "/missing.bin"));
}

TEST_F(IOMapKVBMTest, SpawnFileIsBesideTheMap)
{
    NodeTreeWriter w;
    beginMap(w);
    // Attribute 1 carries a string that is read past; attribute 11 names the spawn file.
    w.addU8(1);
    w.addString("a test map");
    w.addU8(11);
    w.addString("spawn.xml");
    endMap(w);

    EXPECT_TRUE(load(w, "data/world/map.bin"));
    EXPECT_EQ(map.spawnfile, dir + "/data/world/spawn.xml");
    ASSERT_TRUE(w.writeFile(dir + "/map.bin"));

    // Restores the working directory when the test body ends, also when an ASSERT leaves it early.
    // That happens before TearDown removes the folder being stood in.
    struct WorkingDirectory {
        std::filesystem::path previous = std::filesystem::current_path();
        explicit WorkingDirectory(const std::string& to) { std::filesystem::current_path(to); }
        ~WorkingDirectory() { std::filesystem::current_path(previous); }
    } inDir(dir);
    EXPECT_TRUE(IOMapKVBM().loadMap(&map, "data/world/map.bin"));
    EXPECT_EQ(map.spawnfile, "data/world/spawn.xml");
    // A map path without a folder part yields the bare name, with no slash put in front.
    EXPECT_TRUE(IOMapKVBM().loadMap(&map, "map.bin"));
    EXPECT_EQ(map.spawnfile, "spawn.xml");
    EXPECT_EQ(map.width, 0);
    EXPECT_EQ(map.height, 0);
}

TEST_F(IOMapKVBMTest, InlineItems)
{
    // The base grass is replaced by a random variant, so ten rounds check that it stays within
    // range.
    for (int round = 0; round < 10; ++round) {
        // A new map each round; on a reused one the same tile would still hold the items of the
        // round before.
        Map& fresh = keptMap();
        NodeTreeWriter w = oneTileMap([](NodeTreeWriter& w) {
            w.addU8(9); // replaced by the next ground
            w.addU16(GRASS + 5);
            w.addU8(9);
            w.addU16(GRASS);
            w.addU8(9);
            w.addU16(COINS);
            // A stackable item or a splash has one more byte after its id, the count or subtype.
            // The grounds above have none.
            w.addU8(25);
            w.addU8(9); // a second splash is not taken by the tile
            w.addU16(BLOOD);
            w.addU8(5);
            w.addU8(9);
            w.addU16(BLOOD);
            w.addU8(7);
        });
        ASSERT_TRUE(w.writeFile(dir + "/map.bin"));
        ASSERT_TRUE(IOMapKVBM().loadMap(&fresh, dir + "/map.bin"));
        Tile* t = fresh.getTile(100, 200, 7);
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t->ground, nullptr);
        EXPECT_GE(t->ground->getID(), GRASS);
        EXPECT_LE(t->ground->getID(), GRASS + 14);
        EXPECT_EQ(t->ground->pos, Position(100, 200, 7));
        // Items written inline as attribute 9 are not marked as loaded from the map, unlike those
        // with a node of their own.
        EXPECT_FALSE(t->ground->loadedFromMap);
        ASSERT_EQ(t->downItems.size(), 1u);
        EXPECT_EQ(t->downItems[0]->getID(), COINS);
        EXPECT_EQ(t->downItems[0]->getItemCountOrSubtype(), 25);
        ASSERT_NE(t->splash, nullptr);
        EXPECT_EQ(t->splash->getItemCountOrSubtype(), 5);
    }
}

TEST_F(IOMapKVBMTest, TileFlagsAndForeignNodesSkipped)
{
    NodeTreeWriter w;
    beginMap(w);
    w.startNode(9); // not a tile area
    w.endNode();
    // With the second tile's offset of 2 this gives 0x10001, which cut to 16 bits is 1.
    beginArea(w, 0xFFFF, 10, 6);
    beginTile(w, 0, 0);
    w.addU8(3);
    // The lowest bit is protection. All others are set, so a reader testing the wrong one would
    // make this tile a protection zone.
    w.addU32(0xFFFFFFFE); // every bit but protection
    w.endNode();
    // A node of another type between the tiles is skipped along with its content, and the tile
    // after it must still be read.
    w.startNode(7);
    w.addU8(1);
    w.endNode();
    beginTile(w, 2, 1); // x wraps around to 1
    w.addU8(3);
    w.addU32(1);
    w.startNode(7); // not an item
    w.endNode();
    itemNode(w, LAMP);
    w.endNode();
    w.endNode();
    endMap(w);

    ASSERT_TRUE(load(w));
    ASSERT_NE(map.getTile(0xFFFF, 10, 6), nullptr);
    EXPECT_FALSE(map.getTile(0xFFFF, 10, 6)->isPz());
    Tile* second = map.getTile(1, 11, 6);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->isPz());
    ASSERT_EQ(second->downItems.size(), 1u);
    EXPECT_EQ(second->downItems[0]->pos, Position(1, 11, 6));
}

TEST_F(IOMapKVBMTest, FloorBelowFifteenIsSkipped)
{
    NodeTreeWriter w;
    beginMap(w);
    // Floor 16 is one too deep. The tile gets a ground and an item so that skipping has content to
    // pass over; the load goes on and still succeeds.
    beginArea(w, 30, 40, 16);
    beginTile(w, 1, 2);
    w.addU8(9);
    w.addU16(GRASS);
    itemNode(w, LAMP);
    w.endNode();
    w.endNode();
    beginArea(w, 30, 40, 15);
    beginTile(w, 1, 2);
    w.endNode();
    w.endNode();
    endMap(w);

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(load(w));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Warning: tile at ( 31 / 42 / 16 ) is below the lowest floor, skipped.\n");
    ASSERT_NE(map.getTile(31, 42, 15), nullptr);
    // Nothing of the skipped tile, which had the same x and y, may end up here.
    EXPECT_EQ(map.getTile(31, 42, 15)->ground, nullptr);
}

TEST_F(IOMapKVBMTest, ItemNodesAndTheirAttributes)
{
    NodeTreeWriter w = oneTileMap([](NodeTreeWriter& w) {
        w.addU8(9);
        w.addU16(GRASS + 3); // no variant for anything but the base ids
        w.startNode(6);
        w.addU16(CHEST);
        // Inside an item node each attribute is a tag byte followed by its value: 10 is the depot
        // id, 4 the action id, 5 the unique id, 6 the text, 7 the special description and 12 the
        // charges.
        w.addU8(10);
        w.addU16(4);
        w.addU8(4);
        w.addU16(2001);
        w.endNode();
        w.startNode(6);
        w.addU16(LAMP);
        w.addU8(5);
        w.addU16(5000);
        w.addU8(6);
        w.addString("hello there");
        w.addU8(7);
        w.addString("an old lamp");
        w.addU8(12);
        w.addU8(3);
        w.endNode();
        w.startNode(6);
        w.addU16(PORTAL);
        // Tag 8 is the teleport destination: x and y in 16 bits each, then the floor in 8.
        w.addU8(8);
        w.addU16(300);
        w.addU16(400);
        w.addU8(8);
        w.endNode();
    });
    ASSERT_TRUE(load(w));
    Tile* t = tile();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ground->getID(), GRASS + 3);
    ASSERT_EQ(t->downItems.size(), 2u);
    // The lamp was written after the chest but is found first: this reader puts each new item in
    // front of the earlier ones.
    Item* lamp = t->downItems[0];
    EXPECT_EQ(lamp->getID(), LAMP);
    EXPECT_EQ(lamp->getUniqueId(), 5000);
    EXPECT_EQ(lamp->getText(), "hello there");
    EXPECT_EQ(lamp->getSpecialDescription(), "an old lamp");
    EXPECT_EQ(lamp->getItemCharge(), 3);
    EXPECT_TRUE(lamp->loadedFromMap);
    EXPECT_EQ(lamp->pos, Position(100, 200, 7));
    auto* chest = dynamic_cast<Container*>(t->downItems[1]);
    ASSERT_NE(chest, nullptr);
    EXPECT_EQ(chest->depot, 4u);
    EXPECT_EQ(chest->getActionId(), 2001);
    EXPECT_TRUE(chest->loadedFromMap);
    ASSERT_EQ(t->topItems.size(), 1u);
    auto* portal = dynamic_cast<Teleport*>(t->topItems[0]);
    ASSERT_NE(portal, nullptr);
    EXPECT_EQ(portal->getDestPos(), Position(300, 400, 8));

    // The process-wide unique-id registry is not emptied at exit: take the
    // lamp back so that it leaves the registry.
    ASSERT_TRUE(t->removeThing(lamp));
    // Once off the tile, the lamp is the test's to release.
    lamp->releaseThing();
}

TEST_F(IOMapKVBMTest, ContainerContents)
{
    NodeTreeWriter w = oneTileMap([](NodeTreeWriter& w) {
        w.startNode(6);
        w.addU16(CHEST);
        // The action ids, 100 to 102, record the order of writing. As each lamp goes in front, 102
        // ends at index 0 and 100 at index 2.
        for (uint16_t i = 0; i < 3; ++i) {
            w.startNode(6);
            w.addU16(LAMP);
            w.addU8(4);
            w.addU16(static_cast<uint16_t>(100 + i));
            w.endNode();
        }
        w.endNode();
        w.startNode(6);
        w.addU16(BAG);
        w.startNode(7); // not an item
        w.endNode();
        // The bag takes 8 items: 200 to 207 go in, 208 and 209 are refused. The load must still
        // succeed, and the refused ones must be released, including the bag with a stone in it.
        for (uint16_t i = 0; i < 10; ++i) {
            w.startNode(6);
            w.addU16(i == 9 ? BAG : LAMP); // the last refused one holds an item itself
            w.addU8(4);
            w.addU16(static_cast<uint16_t>(200 + i));
            if (i == 9)
                itemNode(w, STONE);
            w.endNode();
        }
        w.endNode();
    });
    ASSERT_TRUE(load(w));
    ASSERT_EQ(tile()->downItems.size(), 2u);

    auto* chest = dynamic_cast<Container*>(tile()->downItems[1]);
    ASSERT_NE(chest, nullptr);
    ASSERT_EQ(chest->size(), 3u);
    EXPECT_EQ(chest->getItem(0)->getActionId(), 102);
    EXPECT_EQ(chest->getItem(2)->getActionId(), 100);
    EXPECT_FALSE(chest->getItem(0)->loadedFromMap);
    // An item in a container has no square on the map; an x of 0xFFFF marks that.
    EXPECT_EQ(chest->getItem(0)->pos.x, 0xFFFF);

    auto* bag = dynamic_cast<Container*>(tile()->downItems[0]);
    ASSERT_NE(bag, nullptr);
    ASSERT_EQ(bag->capacity(), 8u);
    ASSERT_EQ(bag->size(), 8u);
    EXPECT_EQ(bag->getItem(0)->getActionId(), 207);
    EXPECT_EQ(bag->getItem(7)->getActionId(), 200);
}

TEST_F(IOMapKVBMTest, FailuresOfMapDataTilesAndItems)
{
    // Each case loads into a map of its own, so nothing an earlier failed load placed can affect
    // the next.
    auto expectFails = [&](const NodeTreeWriter& w, const char* what) {
        Map& fresh = keptMap();
        ASSERT_TRUE(w.writeFile(dir + "/bad.bin"));
        EXPECT_FALSE(IOMapKVBM().loadMap(&fresh, dir + "/bad.bin")) << what;
    };

    NodeTreeWriter mapAttr;
    beginMap(mapAttr);
    mapAttr.addU8(2);
    endMap(mapAttr);
    expectFails(mapAttr, "unknown map-data attribute");

    NodeTreeWriter shortSpawn;
    beginMap(shortSpawn);
    shortSpawn.addU8(11);
    // A string is its length in 16 bits and then its bytes. This one promises 20 and delivers one.
    shortSpawn.addU16(20);
    shortSpawn.addU8('x');
    endMap(shortSpawn);
    expectFails(shortSpawn, "cut spawn file name");

    expectFails(oneTileMap([](NodeTreeWriter& w) { w.addU8(4); }), "unknown tile attribute");
    expectFails(oneTileMap([](NodeTreeWriter& w) { w.addU8(3); w.addU16(1); }), "cut tile flags");
    expectFails(oneTileMap([](NodeTreeWriter& w) { w.addU8(9); w.addU16(COINS); }), "inline item without count");
    expectFails(oneTileMap([](NodeTreeWriter& w) { itemNode(w, 999); }), "unknown item id");
    expectFails(oneTileMap([](NodeTreeWriter& w) { itemNode(w, COINS); }), "item node without count");

    // Puts a good stone before the item under test, so the failure comes when the tile already
    // holds something.
    auto withAttribute = [](uint16_t id, std::vector<uint8_t> attribute) {
        return oneTileMap([=](NodeTreeWriter& w) {
            itemNode(w, STONE);
            w.startNode(6);
            w.addU16(id);
            w.addBytes(attribute);
            w.endNode();
        });
    };
    // Read low byte first, this is a complete destination (1, 2, 7). The load therefore fails
    // because a lamp is no teleport, and not for lack of bytes.
    expectFails(withAttribute(LAMP, {8, 1, 0, 2, 0, 7}), "teleport destination on a plain item");
    expectFails(withAttribute(LAMP, {10, 1, 0}), "depot id on a non-container");
    expectFails(withAttribute(PORTAL, {8, 1, 0, 2}), "cut teleport destination");
    expectFails(withAttribute(LAMP, {4, 1}), "cut action id");
    expectFails(withAttribute(LAMP, {6, 5, 0, 'a'}), "cut text");
    expectFails(withAttribute(LAMP, {13}), "unknown item attribute");

    // A bad item deep inside a container fails the whole load; the
    // container and its good contents are released (ASan checks).
    expectFails(oneTileMap([](NodeTreeWriter& w) {
                    // The bad id sits two containers deep, in a chest inside a bag, each already
                    // holding a good item.
                    w.startNode(6);
                    w.addU16(BAG);
                    itemNode(w, LAMP);
                    w.startNode(6);
                    w.addU16(CHEST);
                    itemNode(w, STONE);
                    itemNode(w, 999);
                    w.endNode();
                    w.endNode();
                }),
                "unknown id inside a container");
}

TEST_F(IOMapKVBMTest, TruncatedOrCorruptFilesNeverCrash)
{
    NodeTreeWriter w;
    beginMap(w);
    w.addU8(11);
    w.addString("spawn.xml");
    beginArea(w, 100, 200, 7);
    beginTile(w, 0, 0);
    w.addU8(3);
    w.addU32(1);
    w.addU8(9);
    w.addU16(GRASS);
    w.startNode(6);
    w.addU16(BAG);
    w.addU8(6);
    w.addString("note");
    itemNode(w, LAMP);
    w.startNode(6);
    w.addU16(COINS);
    // For coins the byte after the id is the count, so this is ten coins and not the depot
    // attribute.
    w.addU8(10);
    w.endNode();
    w.endNode();
    w.startNode(6);
    w.addU16(PORTAL);
    w.addU8(8);
    w.addU16(1);
    w.addU16(2);
    w.addU8(3);
    w.endNode();
    w.endNode();
    beginTile(w, 1, 0);
    itemNode(w, STONE);
    w.endNode();
    w.endNode();
    endMap(w);
    std::vector<uint8_t> bytes = w.bytes();

    ASSERT_TRUE(NodeTreeWriter::writeRawFile(dir + "/whole.bin", bytes));
    // The undamaged file has to load first; otherwise the failures below would prove nothing.
    ASSERT_TRUE(IOMapKVBM().loadMap(&map, dir + "/whole.bin"));

    // Hundreds of loads share one scratch map.
    Map& scratch = keptMap();
    // Only the root's own end marker is never read.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        ASSERT_TRUE(NodeTreeWriter::writeRawFile(dir + "/cut.bin", part));
        bool loaded = IOMapKVBM().loadMap(&scratch, dir + "/cut.bin");
        // Leaving out just the last byte, the root's end marker, is the one cut whose result is
        // not checked.
        if (cut + 1 < bytes.size()) {
            EXPECT_FALSE(loaded) << "cut at " << cut;
        }
    }
    ::testing::internal::CaptureStdout(); // damaged versions print the version warning
    for (size_t at = 0; at < bytes.size(); ++at) {
        // Three fixed values could equal the byte already there. XOR with 0x5A always changes it,
        // so every position is damaged at least once.
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFE}, uint8_t{0xFF}, static_cast<uint8_t>(bytes[at] ^ 0x5A)}) {
            std::vector<uint8_t> damaged = bytes;
            damaged[at] = value;
            ASSERT_TRUE(NodeTreeWriter::writeRawFile(dir + "/damaged.bin", damaged));
            // The result is ignored: a changed byte may still give a valid map, such as another
            // action id. What counts is that the call returns.
            IOMapKVBM().loadMap(&scratch, dir + "/damaged.bin");
        }
    }
    ::testing::internal::GetCapturedStdout();
}

TEST_F(IOMapKVBMTest, GroundVariants)
{
    IOMapKVBM reader;
    for (uint32_t seed = 1; seed < 200; ++seed) {
        // Draws two values, then sets the same seed again before each call, so the reader draws
        // the same values and its choice can be worked out here.
        random_seed(seed);
        int r1 = random_value();
        int r2 = random_value();

        random_seed(seed);
        Item* grass = Item::CreateItem(GRASS);
        reader.generateRandom(grass);
        // One draw picks the variant: 32 gives 32 % 15 = 2 and so id 4610.
        EXPECT_EQ(grass->getID(), GRASS + r1 % 15);
        grass->releaseThing();

        random_seed(seed);
        Item* sand = Item::CreateItem(SAND);
        reader.generateRandom(sand);
        // The first draw decides whether sand changes at all, which is one value in three, and the
        // second picks the variant. With 9 and 20 the id becomes 4526 + 5 = 4531.
        EXPECT_EQ(sand->getID(), r1 % 3 == 0 ? SAND + r2 % 15 : SAND);
        sand->releaseThing();

        Item* lamp = Item::CreateItem(LAMP);
        reader.generateRandom(lamp);
        EXPECT_EQ(lamp->getID(), LAMP);
        lamp->releaseThing();
    }
}

// ---- XML ----

class IOMapXMLTest : public IOMapTest {
protected:
    // Loads the document; the console output goes to out.
    bool load(const std::string& xml)
    {
        std::string path = dir + "/map.xml";
        writeFile(path, xml);
        ::testing::internal::CaptureStdout();
        // The output is collected before the result is returned, since a capture has to be ended
        // before the next one starts.
        bool result = IOMapXML().loadMap(&map, path);
        out = ::testing::internal::GetCapturedStdout();
        return result;
    }
    std::string out;
};

TEST_F(IOMapXMLTest, EmptyMap)
{
    EXPECT_STREQ(IOMapXML().getSourceDescription(), "KVX (XML2-based)");
    EXPECT_TRUE(load("<map/>"));
    EXPECT_EQ(out, ":: Loaded map " + dir + "/map.xml\n:: W: 0  H: 0\n");
    EXPECT_EQ(map.getTile(0, 0, 0), nullptr);
    EXPECT_EQ(map.spawnfile, "");
}

TEST_F(IOMapXMLTest, TilesGroundsAndFlags)
{
    EXPECT_TRUE(load("<map width=\"300\" height=\"200\" spawnfile=\"spawn.xml\">"
                     "<tile x=\"10\" y=\"20\" z=\"7\" ground=\"4608\" pz=\"1\"/>"
                     "<tile x=\"11\" y=\"20\" z=\"7\" ground=\"4610\" pz=\"2\"/>"
                     "<tile x=\"13\" y=\"21\"/>"
                     "<anything x=\"65548\" y=\"20\" z=\"263\"/>"
                     "</map>"));
    EXPECT_EQ(out, ":: Loaded map " + dir + "/map.xml\n:: W: 300  H: 200\n");
    EXPECT_EQ(map.width, 300);
    EXPECT_EQ(map.height, 200);
    EXPECT_EQ(map.spawnfile, dir + "/spawn.xml");

    Tile* first = map.getTile(10, 20, 7);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isPz());
    ASSERT_NE(first->ground, nullptr);
    EXPECT_GE(first->ground->getID(), GRASS);
    EXPECT_LE(first->ground->getID(), GRASS + 14);

    Tile* second = map.getTile(11, 20, 7);
    ASSERT_NE(second, nullptr);
    // The attribute was present with the value 2; being there is not enough to make a protection
    // zone.
    EXPECT_FALSE(second->isPz());
    EXPECT_EQ(second->ground->getID(), GRASS + 2);

    // Without z there is no tile; the element's name is not looked at, and
    // coordinates are taken as 16 and 8 bits.
    EXPECT_EQ(map.getTile(13, 21, 0), nullptr);
    EXPECT_EQ(map.getTile(13, 21, 7), nullptr);
    // This is the element with x 65548 and z 263: 65548 - 65536 = 12 and 263 - 256 = 7.
    ASSERT_NE(map.getTile(12, 20, 7), nullptr);
    EXPECT_EQ(map.getTile(12, 20, 7)->ground, nullptr);
}

TEST_F(IOMapXMLTest, ItemsKeepTheFileOrder)
{
    EXPECT_TRUE(load("<map>"
                     "<tile x=\"5\" y=\"5\" z=\"7\" ground=\"4610\">"
                     "<item id=\"502\" actionId=\"150\"/><item id=\"505\"/><item id=\"1700\"/>"
                     "<other id=\"507\"/><item id=\"503\" destx=\"1\" desty=\"2\" destz=\"3\"/>"
                     "</tile>"
                     "<tile x=\"5\" y=\"5\" z=\"7\" ground=\"4611\"><item id=\"507\"/></tile>"
                     "</map>"));
    Tile* t = map.getTile(5, 5, 7);
    ASSERT_NE(t, nullptr);
    // The second tile element names the same square: its ground replaces the first one, while its
    // item joins those already there.
    EXPECT_EQ(t->ground->getID(), GRASS + 3);
    // The stone is the one from the second tile element. The element named other has the same id
    // but is passed over, or there would be four.
    ASSERT_EQ(t->downItems.size(), 3u);
    // Unlike the binary reader, this one keeps the first item of the file on top, at index 0.
    EXPECT_EQ(t->downItems[0]->getID(), LAMP);
    EXPECT_EQ(t->getTopDownItem(), t->downItems[0]);
    EXPECT_EQ(t->downItems[0]->getActionId(), 150);
    EXPECT_EQ(t->downItems[1]->getID(), PILE);
    EXPECT_EQ(t->downItems[2]->getID(), STONE);
    EXPECT_EQ(t->zItemCount, 1);
    ASSERT_EQ(t->topItems.size(), 2u);
    EXPECT_EQ(t->topItems[0]->getID(), WALL);
    auto* portal = dynamic_cast<Teleport*>(t->topItems[1]);
    ASSERT_NE(portal, nullptr);
    EXPECT_EQ(portal->getDestPos(), Position(1, 2, 3));
    for (Item* item : t->downItems) {
        EXPECT_TRUE(item->loadedFromMap);
        EXPECT_EQ(item->pos, Position(5, 5, 7));
    }
}

TEST_F(IOMapXMLTest, ContainerContents)
{
    EXPECT_TRUE(load("<map>"
                     "<tile x=\"1\" y=\"1\" z=\"7\">"
                     "<item id=\"501\" depot=\"3\"><inside>"
                     "<item id=\"502\"/><item count=\"4\"/><item id=\"506\"><inside><item id=\"507\"/></inside></item>"
                     "</inside></item>"
                     "<item id=\"506\"><item id=\"507\"/><inside><item id=\"502\"/></inside></item>"
                     "<item id=\"506\"><inside>"
                     "<item id=\"502\"/><item id=\"502\"/><item id=\"502\"/><item id=\"502\"/><item id=\"502\"/>"
                     "<item id=\"502\"/><item id=\"502\"/><item id=\"507\"/><item id=\"502\"/><item id=\"506\">"
                     "<inside><item id=\"502\"/></inside></item>"
                     "</inside></item>"
                     "</tile></map>"));
    Tile* t = map.getTile(1, 1, 7);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->downItems.size(), 3u);

    auto* chest = dynamic_cast<Container*>(t->downItems[0]);
    ASSERT_NE(chest, nullptr);
    EXPECT_EQ(chest->depot, 3u);
    ASSERT_EQ(chest->size(), 3u);
    // Inside a container the order is reversed, as in the binary reader: the bag was written last
    // and comes first.
    auto* inner = dynamic_cast<Container*>(chest->getItem(0));
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->size(), 1u);
    EXPECT_EQ(inner->getItem(0)->getID(), STONE);
    // The item element without an id is not dropped: it takes a place in the chest as an item with
    // id 0.
    EXPECT_EQ(chest->getItem(1)->getID(), 0);
    EXPECT_EQ(chest->getItem(2)->getID(), LAMP);
    EXPECT_FALSE(chest->getItem(2)->loadedFromMap);

    auto* notFirst = dynamic_cast<Container*>(t->downItems[1]);
    ASSERT_NE(notFirst, nullptr);
    // This bag's first child is an item and not the inside element, so its contents are not read.
    // The tile still loads.
    EXPECT_EQ(notFirst->size(), 0u);

    auto* full = dynamic_cast<Container*>(t->downItems[2]);
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(full->size(), 8u);
    // Seven lamps and then the stone fill the bag's eight places, which leaves the stone in front.
    // The ninth and tenth items are refused.
    EXPECT_EQ(full->getItem(0)->getID(), STONE);
    EXPECT_EQ(full->getItem(7)->getID(), LAMP);
}

TEST_F(IOMapXMLTest, IndentedFileLoadsLikeAPackedOne)
{
    // The line breaks and the comment become nodes of their own in the parsed document. They must
    // not count as a first child, or no inside element would be found.
    EXPECT_TRUE(load("<map width=\"2\" height=\"3\">\n"
                     "  <!-- the only tile -->\n"
                     "  <tile x=\"1\" y=\"1\" z=\"7\">\n"
                     "    <item id=\"501\">\n"
                     "      <inside>\n"
                     "        <item id=\"502\"/>\n"
                     "        <item id=\"506\">\n"
                     "          <inside>\n"
                     "            <item id=\"507\"/>\n"
                     "          </inside>\n"
                     "        </item>\n"
                     "      </inside>\n"
                     "    </item>\n"
                     "    <item id=\"502\"/>\n"
                     "  </tile>\n"
                     "</map>\n"));
    Tile* t = map.getTile(1, 1, 7);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->downItems.size(), 2u);
    auto* chest = dynamic_cast<Container*>(t->downItems[0]);
    ASSERT_NE(chest, nullptr);
    ASSERT_EQ(chest->size(), 2u);
    auto* bag = dynamic_cast<Container*>(chest->getItem(0));
    ASSERT_NE(bag, nullptr);
    ASSERT_EQ(bag->size(), 1u);
    EXPECT_EQ(bag->getItem(0)->getID(), STONE);
    EXPECT_EQ(chest->getItem(1)->getID(), LAMP);
}

TEST_F(IOMapXMLTest, FloorBelowFifteenIsSkipped)
{
    EXPECT_TRUE(load("<map><tile x=\"3\" y=\"4\" z=\"16\" ground=\"4610\"><item id=\"502\"/></tile>"
                     "<tile x=\"3\" y=\"4\" z=\"15\"/></map>"));
    EXPECT_EQ(out, ":: Loaded map " + dir +
                       "/map.xml\n:: W: 0  H: 0\n"
                       "Warning: tile at ( 3 / 4 / 16 ) is below the lowest floor, skipped.\n");
    EXPECT_NE(map.getTile(3, 4, 15), nullptr);
}

TEST_F(IOMapXMLTest, LoadContainerNeedsInsideFirst)
{
    IOMapXML reader;
    Container* bag = dynamic_cast<Container*>(Item::CreateItem(BAG));
    ASSERT_NE(bag, nullptr);
    // A null node is answered with false; it must not be followed.
    EXPECT_FALSE(reader.LoadContainer(nullptr, bag));
    const char* xml = "<item><x/><inside><item id=\"502\"/></inside></item>";
    xmlDocPtr doc = xmlReadMemory(xml, static_cast<int>(std::strlen(xml)), "", nullptr, 0);
    ASSERT_NE(doc, nullptr);
    // The inside element is there but second, after x, so the bag stays empty. The document and
    // the bag both belong to the test and are released by it.
    EXPECT_FALSE(reader.LoadContainer(xmlDocGetRootElement(doc), bag));
    xmlFreeDoc(doc);
    EXPECT_EQ(bag->size(), 0u);
    bag->releaseThing();
}

TEST_F(IOMapXMLTest, GroundVariants)
{
    IOMapXML reader;
    for (uint32_t seed = 1; seed < 200; ++seed) {
        random_seed(seed);
        int r1 = random_value();
        int r2 = random_value();
        random_seed(seed);
        // This reader takes and returns a bare id, so 4691 needs no entry in the item types.
        EXPECT_EQ(reader.generateRandom(4691), 4691 + r1 % 15);
        random_seed(seed);
        // Sand changes here when the first draw leaves a remainder of 1, where the binary reader
        // asks for 0: draws of 10 and 20 give 4531 here and plain 4526 there.
        EXPECT_EQ(reader.generateRandom(SAND), r1 % 3 == 1 ? SAND + r2 % 15 : SAND);
        EXPECT_EQ(reader.generateRandom(LAMP), LAMP);
    }
}

TEST_F(IOMapXMLTest, UnreadableMapEndsTheProcess)
{
    // In this style the child starts the test program again instead of going on from a fork, which
    // is why it gets a scratch folder of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    writeFile(dir + "/wrong.xml", "<world/>");
    writeFile(dir + "/broken.xml", "<map><tile></map>");
    // Each death test's child runs this test afresh, its own scratch folder
    // made by SetUp, and ends inside the loader, never reaching TearDown. It
    // names its folder in this process's (inherited through the
    // environment, which the child does not overwrite), so that the folder
    // is seen removed all the same.
    setenv("QM_TEST_PARENT_DIR", dir.c_str(), 0);
    const std::string told = std::string(std::getenv("QM_TEST_PARENT_DIR")) + "/child-dir.txt";
    for (const char* file : {"missing.xml", "wrong.xml", "broken.xml"}) {
        SCOPED_TRACE(file);
        // The child first writes down its folder's name and then loads. The loader is expected to
        // end the process with code 1 and not to return false.
        EXPECT_EXIT((writeFile(told, dir), IOMapXML().loadMap(&map, dir + "/" + file)),
                    ::testing::ExitedWithCode(1), "");
        const std::string childDir = readWholeFile(told);
        EXPECT_FALSE(childDir.empty());
        // If the two were equal, the child would have noted this process's folder and the check
        // below would look at the wrong one.
        EXPECT_NE(childDir, dir);
        EXPECT_FALSE(std::filesystem::exists(childDir)) << childDir;
    }
    // The variable is set without overwriting, so a value left behind would send a repeated run in
    // this process to a folder already removed.
    unsetenv("QM_TEST_PARENT_DIR");
}

} // namespace

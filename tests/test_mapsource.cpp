// The map source compiler (tools/lib/mapsource) and the sample town it makes.

#include "itemsource.h"
#include "mapsource.h"
#include "nodetree_writer.h"

#include <gtest/gtest.h>

#include "bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "container.h"
#include "item.h"
#include "items.h"
#include "luascript.h"
#include "map.h"
#include "tile.h"

namespace {


// A small item set of its own, so that these tests do not follow the sample set.
const char* const TEST_ITEMS = R"(version major=1 minor=3 build=1
item 100 group=ground client=100 name="floor"
item 101 group=ground client=101 name="grass"
item 200 client=200 name="sign" flags=readable
item 201 client=201 name="wall" flags=blocking,alwaysontop
item 202 client=202 name="lamp" flags=moveable
item 300 group=teleport client=300 name="portal" flags=alwaysontop
item 400 group=container client=400 name="chest" maxitems=2
item 500 client=500 name="coin" flags=stackable,pickupable,moveable
item 501 group=fluid client=501 name="vial"
item 502 group=splash client=502 name="pool"
item 503 group=rune client=503 name="rune"
item 504 group=writeable client=504 name="paper" writeonce=505
item 505 client=505 name="written paper" flags=readable
)";

// The set is parsed once, on first use, and shared by the tests that follow. A parse error is
// recorded as a failure in whichever test called first, and that test goes on with what was
// parsed.
const ItemSource& testItems()
{
    static ItemSource items = [] {
        ItemSource parsed;
        std::string error;
        if (!parseItemSource(TEST_ITEMS, parsed, error)) {
            ADD_FAILURE() << "the test item set does not parse: " << error;
        }
        return parsed;
    }();
    return items;
}

struct Compiled {
    bool ok = false;
    Bytes kvbm;
    std::string xml;
    std::string error;
};

// Compiles against the small set above unless the caller passes another, as the town tests do. On
// failure ok is false and error holds the message, which the error table compares.
Compiled compile(const std::string& source, const ItemSource& items = testItems())
{
    Compiled out;
    out.ok = compileMapSource(source, items, out.kvbm, out.xml, out.error);
    return out;
}

// Strings are stored as a 16-bit length and then the characters, with no terminator: "Tiny" is the
// number 4 and four bytes. The length must fit 16 bits, as the cast would cut a larger one.
void appendString(Bytes& out, const std::string& text)
{
    appendU16(out, static_cast<uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

std::string readFile(const std::string& path)
{
    // Binary mode keeps line ends as they are on disk, which the byte comparison of the committed
    // maps needs. A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The root and map-data nodes of a map without description and spawn file,
// left open, as NodeTreeWriter calls.
void beginMap(NodeTreeWriter& w)
{
    // The caller has to close both nodes with two endNode calls after its last area. The last two
    // numbers, 1 and 3, are the major and minor version declared by the test item set.
    w.startNode(0);
    w.addU32(0);
    w.addU32(0);
    w.addU32(1);
    w.addU32(3);
    w.startNode(2);
}

// ---- The two forms, byte for byte ------------------------------------------

TEST(MapSource, OneTileGivesTheExactKvbmBytesAndXml)
{
    Compiled c = compile("description \"Tiny\"\n"
                         "spawnfile \"spawn.xml\"\n"
                         "legend . ground=100 pz\n"
                         "floor 7 origin 300 200\n"
                         ".\n"
                         "end\n"
                         "at 300 200 7 item 200 action=1234 unique=5678 text=\"Hi there\" desc=\"A sign\"\n");
    ASSERT_TRUE(c.ok) << c.error;

    Bytes expected;
    appendU32(expected, 0);  // file identifier
    // FE opens a node and the next byte is its type; FF closes the innermost open node. The
    // identifier in front of the first FE belongs to no node.
    append(expected, {0xFE, 0x00});
    appendU32(expected, 0);  // map format version
    appendU32(expected, 0);  // not read
    appendU32(expected, 1);  // items major version
    appendU32(expected, 3);  // items minor version
    append(expected, {0xFE, 0x02});
    expected.push_back(1);
    appendString(expected, "Tiny");
    expected.push_back(11);
    appendString(expected, "spawn.xml");
    // An area starts at the multiples of 256 at or below the tile's position: x 300 gives 256 and
    // y 200 gives 0. The tile then stores only the remainders, 44 and 200, which fit one byte
    // each.
    append(expected, {0xFE, 0x04});  // tile area of (256, 0, 7)
    appendU16(expected, 256);
    appendU16(expected, 0);
    expected.push_back(7);
    append(expected, {0xFE, 0x05, 44, 200});  // the tile at (256 + 44, 0 + 200)
    expected.push_back(3);                    // flags: protection zone
    appendU32(expected, 1);
    expected.push_back(9);  // the ground, inline
    appendU16(expected, 100);
    append(expected, {0xFE, 0x06});  // the sign
    // The attributes come in a fixed order of action, unique, text and description, each behind
    // its own id byte. The source line happens to use the same order, while the XML below puts the
    // description and text first.
    appendU16(expected, 200);
    expected.push_back(4);
    appendU16(expected, 1234);
    expected.push_back(5);
    appendU16(expected, 5678);
    expected.push_back(6);
    appendString(expected, "Hi there");
    expected.push_back(7);
    appendString(expected, "A sign");
    append(expected, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});  // item, tile, area, map data, root
    EXPECT_EQ(c.kvbm, expected);

    // Without a size line the map is just large enough for its furthest tile: x 300 needs width
    // 301, and y 200 needs height 201.
    EXPECT_EQ(c.xml, "<?xml version=\"1.0\"?>\n"
                     "<map width=\"301\" height=\"201\" spawnfile=\"spawn.xml\">\n"
                     "<tile x=\"300\" y=\"200\" z=\"7\" ground=\"100\" pz=\"1\">"
                     "<item id=\"200\" special_description=\"A sign\" text=\"Hi there\" actionId=\"1234\" "
                     "uniqueId=\"5678\"/></tile>\n"
                     "</map>\n");
}

// The two forms list a stack differently because their readers rebuild it differently, so the
// expected bytes and the expected XML are each written out by hand rather than derived from one
// another.
TEST(MapSource, StacksAndContentsComeOutAlikeInBothForms)
{
    // Bottom to top: a wall (always on top), a chest holding a coin pile in
    // slot 0 and a vial of fluid 7 in slot 1, a lamp; then a teleport and a
    // rune on the next square.
    Compiled c = compile("size 10 10\n"
                         "legend . ground=101\n"
                         "floor 7 origin 1 2\n"
                         "..\n"
                         "end\n"
                         "at 1 2 7 item 201 item 400 depot=3\n"
                         "    item 500 count=25\n"
                         "    item 501 fluid=7\n"
                         "at 1 2 7 item 202\n"
                         "at 2 2 7 item 300 dest=1,2,7 item 503 charges=5 item 500\n");
    ASSERT_TRUE(c.ok) << c.error;

    NodeTreeWriter w;
    beginMap(w);
    w.startNode(4);
    w.addU16(0);
    w.addU16(0);
    w.addU8(7);
    w.startNode(5);
    w.addU8(1);
    w.addU8(2);
    w.addU8(9);
    w.addU16(101);
    // Here the items follow the source from bottom to top: wall, chest, lamp. Only the contents of
    // the chest are reversed.
    w.startNode(6);  // the wall
    w.addU16(201);
    w.endNode();
    // The chest node stays open while its contents are written, so they become its children. The
    // depot id, attribute 10, has to come before the first child.
    w.startNode(6);  // the chest; each content goes in front, so slot 1 first
    w.addU16(400);
    w.addU8(10);
    w.addU16(3);
    w.startNode(6);
    w.addU16(501);
    w.addU8(7);  // count byte: the fluid
    w.endNode();
    w.startNode(6);
    // A stackable item has its count byte directly after the id, without an attribute id in front.
    // The wall and the lamp have no such byte.
    w.addU16(500);
    w.addU8(25);
    w.endNode();
    w.endNode();
    w.startNode(6);  // the lamp, topmost of the down items
    w.addU16(202);
    w.endNode();
    w.endNode();
    w.startNode(5);
    w.addU8(2);
    w.addU8(2);
    w.addU8(9);
    w.addU16(101);
    w.startNode(6);
    w.addU16(300);
    // Attribute 8 is the teleport's destination: two 16-bit coordinates and a floor byte, here 1,
    // 2, 7.
    w.addU8(8);
    w.addU16(1);
    w.addU16(2);
    w.addU8(7);
    w.endNode();
    w.startNode(6);
    w.addU16(503);
    // A rune's charges go behind attribute id 12, unlike the bare count byte of a pile or a vial.
    w.addU8(12);
    w.addU8(5);
    w.endNode();
    w.startNode(6);  // a pile of one when no count is given
    w.addU16(500);
    w.addU8(1);
    w.endNode();
    w.endNode();
    w.endNode();
    w.endNode();
    w.endNode();
    EXPECT_EQ(c.kvbm, w.bytes());

    // The XML reader appends: top items in order, then the down items from
    // the topmost down.
    EXPECT_EQ(c.xml, "<?xml version=\"1.0\"?>\n"
                     "<map width=\"10\" height=\"10\">\n"
                     "<tile x=\"1\" y=\"2\" z=\"7\" ground=\"101\">"
                     "<item id=\"201\"/><item id=\"202\"/>"
                     "<item id=\"400\" depot=\"3\"><inside><item id=\"501\" count=\"7\"/>"
                     "<item id=\"500\" count=\"25\"/></inside></item></tile>\n"
                     "<tile x=\"2\" y=\"2\" z=\"7\" ground=\"101\">"
                     "<item id=\"300\" destx=\"1\" desty=\"2\" destz=\"7\"/>"
                     "<item id=\"500\" count=\"1\"/><item id=\"503\" count=\"5\"/></tile>\n"
                     "</map>\n");
}

TEST(MapSource, TilesAreGroupedInto256SquareAreasInOneOrder)
{
    // Written out of order on purpose.
    Compiled c = compile("legend . ground=100\n"
                         "at 255 3 8 ground=100\n"
                         "floor 7 origin 255 3\n"
                         "..\n"
                         "end\n"
                         "at 10 300 7 ground=100\n");
    ASSERT_TRUE(c.ok) << c.error;

    NodeTreeWriter w;
    beginMap(w);
    // Writes one complete area whose tiles have nothing but ground 100, so the calls below show
    // only the grouping and the order.
    auto area = [&](uint16_t x, uint16_t y, uint8_t z, std::initializer_list<std::pair<uint8_t, uint8_t>> tiles) {
        w.startNode(4);
        w.addU16(x);
        w.addU16(y);
        w.addU8(z);
        for (auto [dx, dy] : tiles) {
            w.startNode(5);
            w.addU8(dx);
            w.addU8(dy);
            w.addU8(9);
            w.addU16(100);
            w.endNode();
        }
        w.endNode();
    };
    // Areas are ordered by floor, then by y, then by x: (256, 0, 7) comes before (0, 256, 7), and
    // floor 8 comes last although its tile is written first. The square 10 300 lands in the area
    // at y 256 with offset 300 - 256 = 44.
    area(0, 0, 7, {{255, 3}});
    area(256, 0, 7, {{0, 3}});
    area(0, 256, 7, {{10, 44}});
    area(0, 0, 8, {{255, 3}});
    w.endNode();
    w.endNode();
    EXPECT_EQ(c.kvbm, w.bytes());
}

TEST(MapSource, TextsAreLatin1InKvbmAndEscapedUtf8InXml)
{
    // The C++ escapes leave a backslash before each inner quote and before the n, so the map
    // source itself carries \" and \n and the compiler has to resolve them.
    Compiled c = compile("legend . ground=100\n"
                         "floor 7 origin 5 5\n"
                         ".\n"
                         "end\n"
                         "at 5 5 7 item 200 text=\"Caf\xC3\xA9 & <\\\"bar\\\">\\nopen\"\n");
    ASSERT_TRUE(c.ok) << c.error;
    const std::string latin1 = "Caf\xE9 & <\"bar\">\nopen";
    // The searched bytes include the attribute id and the length, so the length is tested too. It
    // must count the Latin-1 form, 19 characters; the UTF-8 form has 20 bytes because the accented
    // letter takes two.
    Bytes text;
    text.push_back(6);
    appendString(text, latin1);
    EXPECT_NE(std::search(c.kvbm.begin(), c.kvbm.end(), text.begin(), text.end()), c.kvbm.end());
    // The line break has to be written as a character reference, since an XML parser turns a raw
    // one inside an attribute into a space.
    EXPECT_NE(c.xml.find("text=\"Caf\xC3\xA9 &amp; &lt;&quot;bar&quot;&gt;&#10;open\""), std::string::npos) << c.xml;
}

// ---- Errors --------------------------------------------------------------

TEST(MapSource, ErrorsNameTheLine)
{
    const std::string floor = "legend . ground=100\nfloor 7 origin 0 0\n..\nend\n";  // lines 1-4
    struct Case {
        std::string source;
        std::string start;  // the error's beginning
    };
    const Case cases[] = {
        {"legend . ground=100\n\nbogus 1 2\n", "line 3: unknown keyword 'bogus'"},
        {"legend . ground=100\nfloor 7 origin 0 0\n..\n.?\nend\n", "line 4: '?' (column 2) has no legend"},
        {"legend . ground=999\n", "line 1: item 999 is not in the item source"},
        {"legend . ground=200\n", "line 1: item 200 is no ground"},
        {"legend . item 100\n", "line 1: item 100 is a ground"},
        {"legend . ground=100 item 502\n", "line 1: item 502 is a splash"},
        {floor + "at 0 0 7 item 202 count=3\n", "line 5: item 202 is not stackable"},
        {floor + "at 0 0 7 item 500 count=101\n", "line 5: count runs from 1 to 100"},
        {floor + "at 0 0 7 item 202 dest=1,0,7\n", "line 5: item 202 is no teleport"},
        {floor + "\nat 0 0 7 item 300 dest=9,9,7\n", "line 6: the teleport leads to 9 9 7, where there is no tile"},
        {floor + "at 0 0 7 item 202 unique=2000\nat 1 0 7 item 202 unique=2000\n",
         "line 6: unique id 2000 is already placed on line 5"},
        {floor + "at 0 0 7 item 202 action=99\n", "line 5: action id runs from 100 to 65535"},
        {floor + "at 0 0 7 item 202 depot=1\n", "line 5: item 202 is no container"},
        {floor + "at 0 0 7 item 200 text=\"x\"\n", "line 5: text is 2 to 65535 characters long"},
        {floor + "at 0 0 7 item 504 text=\"hello\"\n", "line 5: item 504 turns into item 505"},
        {floor + "at 0 0 7 item 500 charges=2\n", "line 5: item 500 is no rune"},
        {floor + "at 0 0 7 item 400\n    item 202\n    item 202\n    item 202\n",
         "line 8: item 400 holds at most 2 items"},
        {floor + "at 0 0 7 item 400\n    item 202\n        item 202\n", "line 7: item 202 is no container"},
        {floor + "at 0 0 7 ground=100\n    item 202\n", "line 6: an indented line puts an item into"},
        {floor + "floor 7 origin 1 0\n.\nend\n", "line 6: the square 1 0 7 is already drawn on line 3"},
        {"legend . ground=100\n\nfloor 7 origin 0 0\n..\n", "line 3: the floor begun here has no 'end' line"},
        {floor + "itemsversion 1 3\n", "line 5: itemsversion belongs to the header"},
        {"itemsversion 1 4\n", "line 1: the item source is version 1.3"},
        {floor + "pz 10 10 12 12 7\n", "line 5: pz: the rectangle holds no tile"},
        {floor + "at 0 0 7 item 202 text=\"open\n", "line 5: unterminated quoted text"},
        {"legend . ground=100\nlegend . ground=100\n", "line 2: legend '.' is already defined on line 1"},
        {"# nothing but a comment\n", "line 1: the map holds no tile"},
    };
    for (const Case& test : cases) {
        Compiled c = compile(test.source);
        EXPECT_FALSE(c.ok) << test.source;
        // Only the beginning is compared, so the rest of a message may be reworded freely. A
        // message shorter than the expected start simply differs, as substr from 0 accepts any
        // length.
        EXPECT_EQ(c.error.substr(0, test.start.size()), test.start) << "source:\n" << test.source;
    }
}

TEST(MapSource, LegendCharactersMayBeCommentOrQuoteSigns)
{
    // The character right after the legend keyword is taken literally, while a later # on the same
    // line still starts a comment. In a floor row each character is a legend key, so the row of #
    // and a quote draws two squares rather than a comment or an open text.
    Compiled c = compile("legend # ground=100 item 201   # a wall\n"
                         "legend \" ground=101\n"
                         "floor 7 origin 0 0\n"
                         "#\"\n"
                         "end\n");
    ASSERT_TRUE(c.ok) << c.error;
    // Item 201 on the first square shows that the rest of the legend line was still read up to its
    // comment.
    EXPECT_NE(c.xml.find("<tile x=\"0\" y=\"0\" z=\"7\" ground=\"100\"><item id=\"201\"/></tile>"), std::string::npos);
    EXPECT_NE(c.xml.find("<tile x=\"1\" y=\"0\" z=\"7\" ground=\"101\"/>"), std::string::npos);
}

// ---- The sample town -------------------------------------------------------

const std::string SOURCE_DIR = QM_SOURCE_DIR;

// Parses the item source again on each call. A parse error counts as a failure but does not stop
// the calling test, which then works with what was parsed.
ItemSource sampleItems()
{
    ItemSource items;
    std::string error;
    EXPECT_TRUE(parseItemSource(readFile(SOURCE_DIR + "/data/items/items.txt"), items, error)) << error;
    return items;
}

// Whoever changes the town source, the item source or the compiler's output must also regenerate
// the two committed maps; the hint gives the command.
TEST(MapSourceTown, CommittedFilesAreWhatTheSourceGives)
{
    Compiled c = compile(readFile(SOURCE_DIR + "/data/world/town.txt"), sampleItems());
    ASSERT_TRUE(c.ok) << c.error;
    const std::string hint = "run: mapcompile data/world/town.txt data/world/town.kvbm data/world/town.xml "
                             "data/items/items.txt";
    const std::string kvbm = readFile(SOURCE_DIR + "/data/world/town.kvbm");
    // The contents are compared inside EXPECT_TRUE, so that a mismatch prints the hint and not two
    // whole map files.
    EXPECT_TRUE(kvbm == std::string(c.kvbm.begin(), c.kvbm.end())) << "data/world/town.kvbm is out of date; " << hint;
    EXPECT_TRUE(readFile(SOURCE_DIR + "/data/world/town.xml") == c.xml)
        << "data/world/town.xml is out of date; " << hint;
}

TEST(MapSourceTown, HasWhatTheTownNeeds)
{
    MapData town;
    std::string error;
    // This stops at the parsed map, before either form is written, so the checks below concern the
    // source alone.
    ASSERT_TRUE(parseMapSource(readFile(SOURCE_DIR + "/data/world/town.txt"), sampleItems(), town, error)) << error;
    EXPECT_EQ(town.header.spawnFile, std::optional<std::string>("spawn.xml"));
    EXPECT_EQ(town.header.itemsMajorVersion, 1u);
    EXPECT_EQ(town.header.itemsMinorVersion, 3u);

    // The result points into town.tiles, so it is valid only as long as that vector is left
    // unchanged. A null result means that no tile is there.
    auto find = [&](uint16_t x, uint16_t y, uint8_t z) -> const MapTile* {
        for (const MapTile& tile : town.tiles) {
            if (tile.pos == MapPosition{x, y, z}) {
                return &tile;
            }
        }
        return nullptr;
    };
    // A missing tile counts as not holding the item, so a result of find can be passed straight
    // in. Only items lying on the tile are looked at, not the contents of containers.
    auto holds = [](const MapTile* tile, uint16_t id) {
        if (!tile) {
            return false;
        }
        for (const MapItem& item : tile->items) {
            if (item.id == id) {
                return true;
            }
        }
        return false;
    };

    // The temple square and its surroundings are a protection zone.
    for (int dx = -2; dx <= 2; ++dx) {
        for (int dy = -2; dy <= 2; ++dy) {
            // The loops cover the 25 squares from 158 52 to 162 56. The assertion on the next line
            // has to stay ahead of the pz check, which dereferences the pointer.
            const MapTile* tile = find(static_cast<uint16_t>(160 + dx), static_cast<uint16_t>(54 + dy), 7);
            ASSERT_NE(tile, nullptr);
            EXPECT_TRUE(tile->pz) << 160 + dx << " " << 54 + dy;
        }
    }
    // The ramp up and its arrival, with no tile above the ramp.
    EXPECT_TRUE(holds(find(169, 39, 7), 1388));
    EXPECT_NE(find(169, 38, 6), nullptr);
    EXPECT_EQ(find(169, 39, 6), nullptr);
    EXPECT_NE(find(169, 40, 7), nullptr);
    // The stairs down land north of the ramp (south) below them, which leads back.
    EXPECT_TRUE(holds(find(170, 49, 7), 1385));
    EXPECT_TRUE(holds(find(170, 49, 8), 1392));
    EXPECT_NE(find(170, 48, 8), nullptr);
    EXPECT_NE(find(170, 50, 7), nullptr);
    // The hole above the ladder.
    ASSERT_NE(find(168, 66, 7), nullptr);
    // The hole is the tile's ground and not an item on it, so it is compared directly instead of
    // through holds.
    EXPECT_EQ(find(168, 66, 7)->ground, 383);
    EXPECT_TRUE(holds(find(168, 66, 8), 1386));
    EXPECT_NE(find(168, 67, 7), nullptr);
    // The teleport leads to a tile.
    const MapTile* portal = find(160, 66, 7);
    // This has to be an assertion: it makes sure that the tile exists and has at least one item
    // before back() is used. The next line also needs the teleport to be the last item in the
    // source's stack.
    ASSERT_TRUE(holds(portal, 1930));
    EXPECT_EQ(portal->items.back().teleportDest, std::optional<MapPosition>(MapPosition{162, 60, 8}));
    EXPECT_NE(find(162, 60, 8), nullptr);
}

// Runs in a child process: the sample item set is loaded into the one item
// table, where it would stay for the tests that come after.
[[noreturn]] void loadTownInBothForms()
{
    // Problems are collected and printed together at the end, so one run shows all that were
    // found. The gtest assertions are not used because only the exit code and stderr of this
    // process reach the parent.
    std::string problems;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) {
            problems += what + "\n";
        }
    };

    g_config.capsystem = true;
    // The item table has to be filled before the maps are loaded, because their items are looked
    // up in it.
    check(Item::items.loadFromKvb(SOURCE_DIR + "/data/items/items.kvb") == 0, "items.kvb does not load");
    MapData source;
    std::string error;
    check(parseMapSource(readFile(SOURCE_DIR + "/data/world/town.txt"), sampleItems(), source, error), error);

    Map kvbm;
    Map xml;
    check(kvbm.loadMap(SOURCE_DIR + "/data/world/town.kvbm", "KVBM") == 2, "town.kvbm does not load");
    check(xml.loadMap(SOURCE_DIR + "/data/world/town.xml", "XML") == 2, "town.xml does not load");
    // The header names only "spawn.xml"; the loaded map is expected to have the directory of the
    // map file put in front of it.
    check(kvbm.spawnfile == SOURCE_DIR + "/data/world/spawn.xml", "KVBM spawn file " + kvbm.spawnfile);
    check(xml.spawnfile == SOURCE_DIR + "/data/world/spawn.xml", "XML spawn file " + xml.spawnfile);

    // The same tiles with the same stacks in both, as the source has them
    // (grounds with variants may vary).
    auto sameGround = [](uint16_t wanted, const Item* ground) {
        // Ground 0 in the source means a tile without ground, so it matches only a missing one.
        // This also keeps a null pointer from reaching getID below.
        if (wanted == 0 || !ground) {
            return wanted == 0 && !ground;
        }
        uint16_t id = ground->getID();
        // For these three grounds any id up to 14 higher is accepted, for example 4526 to 4540.
        // Other grounds have to match exactly.
        if (wanted == 4526 || wanted == 4608 || wanted == 4691) {
            return id >= wanted && id <= wanted + 14;
        }
        return id == wanted;
    };
    for (Map* map : {&kvbm, &xml}) {
        const std::string form = map == &kvbm ? "KVBM" : "XML";
        for (const MapTile& wanted : source.tiles) {
            const std::string where = form + " " + std::to_string(wanted.pos.x) + " " + std::to_string(wanted.pos.y) +
                                      " " + std::to_string(wanted.pos.z) + ": ";
            Tile* tile = map->getTile(wanted.pos.x, wanted.pos.y, wanted.pos.z);
            if (!tile) {
                problems += where + "no tile\n";
                // The remaining checks dereference the tile, so a missing one is noted and
                // skipped.
                continue;
            }
            check(tile->isPz() == wanted.pz, where + "protection zone");
            check(sameGround(wanted.ground, tile->ground), where + "ground");
            std::vector<uint16_t> top;
            std::vector<uint16_t> down;  // topmost first, as the tile keeps them
            for (const MapItem& item : wanted.items) {
                if (item.onTop) {
                    top.push_back(item.id);
                } else {
                    // The source lists items from bottom to top, so each down item is put in front
                    // of the earlier ones: a source stack of 400 and then 202 becomes 202, 400.
                    // Top items keep the source order.
                    down.insert(down.begin(), item.id);
                }
            }
            std::vector<uint16_t> haveTop;
            std::vector<uint16_t> haveDown;
            for (const Item* item : tile->topItems) {
                haveTop.push_back(item->getID());
            }
            for (const Item* item : tile->downItems) {
                haveDown.push_back(item->getID());
            }
            check(haveTop == top, where + "top items");
            check(haveDown == down, where + "down items");
        }
        check(map->getTile(169, 39, 6) == nullptr, form + ": a tile above the ramp");

        Tile* temple = map->getTile(160, 54, 7);
        check(temple && temple->isPz(), form + ": the temple is no protection zone");
        Tile* portalTile = map->getTile(160, 66, 7);
        Teleport* portal = portalTile ? portalTile->getTeleportItem() : nullptr;
        check(portal && portal->getDestPos() == Position(162, 60, 8), form + ": the teleport's destination");
        Tile* lockerTile = map->getTile(144, 37, 7);
        // Stays null when the tile is missing, when item 2589 is not on it, or when that item is
        // no container; the check after the loop reports all three in the same way.
        const Container* locker = nullptr;
        if (lockerTile) {
            for (Item* item : lockerTile->downItems) {
                if (item->getID() == 2589) {
                    locker = dynamic_cast<const Container*>(item);
                }
            }
        }
        check(locker && locker->depot == 1, form + ": the depot locker's depot id");
        Tile* chestTile = map->getTile(159, 57, 8);
        const Container* chest = chestTile && chestTile->downItems.size() == 1
                                     ? dynamic_cast<const Container*>(chestTile->downItems[0])
                                     : nullptr;
        // The size is tested before the two slots are read. Slot 0 must hold 30 of item 2148 and
        // slot 1 item 2413, which shows that the contents regain their order although they are
        // stored in reverse.
        check(chest && chest->size() == 2 && chest->getItem(0)->getID() == 2148 &&
                  chest->getItem(0)->getItemCountOrSubtype() == 30 && chest->getItem(1)->getID() == 2413,
              form + ": the chest in the cave");
    }

    std::fputs(problems.c_str(), stderr);
    // _Exit need not write out buffered output, so the flush comes first. It also skips the
    // destructors of static objects, and those of the two maps do not run either.
    std::fflush(stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(MapSourceTown, LoadsTheSameInBothForms)
{
    // In this style the child starts the test program afresh and runs only this test up to the
    // statement, so it does not inherit the parent's threads or its already filled tables.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code alone decides, as the empty pattern matches any output. The child's problem
    // list is shown when the code is not 0.
    EXPECT_EXIT(loadTownInBothForms(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

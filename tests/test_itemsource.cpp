/*
 * Checks the item source compiler by building the expected file bytes by hand, by matching refused
 * sources to their exact messages, and by querying the item data kept under QM_SOURCE_DIR. The
 * helpers keep properties unescaped, and fileOf alone adds escapes and node markers, so the
 * numbers in a test read as the source gives them. compile and compileError start each call with a
 * fresh writer, because the compiler refuses one that already holds nodes. The sample set tests
 * parse items.txt anew for each case and look items up by id through pointers into the parsed
 * result.
 */
#include "itemsource.h"
#include "nodetree_writer.h"

#include <gtest/gtest.h>

#include "bytes.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {


// The length counts the bytes before escaping, since fileOf escapes the whole property block
// later. No terminator follows: "bow" under tag 18 has length 3 and then exactly three characters.
void appendText(Bytes& out, uint8_t tag, const std::string& text)
{
    out.push_back(tag);
    appendU16(out, static_cast<uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Props as they lie in the file: 0xFD, 0xFE and 0xFF are escaped by 0xFD.
Bytes escaped(const Bytes& props)
{
    // A client id of 0x01FE lies in the properties as FE 01 and comes out as FD FE 01, so the
    // escaped block may be longer than the lengths inside it say.
    Bytes out;
    for (uint8_t b : props) {
        if (b >= 0xFD) {
            out.push_back(0xFD);
        }
        out.push_back(b);
    }
    return out;
}

// Properties of the root node: four zero bytes, then one attribute with tag 1 that carries the
// version numbers.
Bytes rootProps(uint32_t major, uint32_t minor, uint32_t build)
{
    Bytes props;
    appendU32(props, 0);
    props.push_back(1);
    // 140 is three 32-bit numbers (12 bytes) plus the 128 zero bytes below; a change to either
    // part must change this length too.
    appendU16(props, 140);
    appendU32(props, major);
    appendU32(props, minor);
    appendU32(props, build);
    props.insert(props.end(), 128, 0);
    return props;
}

// The whole file for a root and its item nodes (group, unescaped props).
Bytes fileOf(const Bytes& root, const std::vector<std::pair<uint8_t, Bytes>>& nodes)
{
    // Four identifier bytes, then 0xFE opens the root and 0 is its group. These markers are pushed
    // raw; only property bytes go through escaped(), which is how the two stay distinguishable.
    Bytes out = {0, 0, 0, 0, 0xFE, 0};
    Bytes r = escaped(root);
    out.insert(out.end(), r.begin(), r.end());
    // The item nodes lie inside the root, between its properties and its closing 0xFF, and in the
    // order the caller lists them.
    for (const auto& [group, props] : nodes) {
        out.push_back(0xFE);
        out.push_back(group);
        Bytes p = escaped(props);
        out.insert(out.end(), p.begin(), p.end());
        out.push_back(0xFF);
    }
    out.push_back(0xFF);
    return out;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. When a source is
// refused, the test therefore goes on and also reports the byte mismatch.
Bytes compile(const std::string& text)
{
    NodeTreeWriter writer;
    std::string error;
    EXPECT_TRUE(compileItemSource(text, writer, error)) << error;
    return writer.bytes();
}

// Returns the full message so that callers compare both wording and line number.
std::string compileError(const std::string& text)
{
    NodeTreeWriter writer;
    std::string error;
    EXPECT_FALSE(compileItemSource(text, writer, error));
    // A failed compile leaves the writer empty: only the identifier.
    EXPECT_EQ(writer.bytes().size(), 4u);
    return error;
}

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty string, not
// an error, so a wrong path only shows in the caller's later checks.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string VERSION = "version major=1 minor=3 build=7\n";

}  // namespace

// One item sets many keys at once, with comments and continuation lines mixed in. The source names
// the keys in free order, while the expected attributes stand in ascending tag order, 16 to 42.
TEST(ItemSourceCompile, OneArmourItemGivesTheExactBytes)
{
    const std::string source = VERSION +
        "# a comment line\n"
        "item 2656 group=none client=0x01FE name=\"blue robe\" description=\"Soft.\"\n"
        "    slot=body armor=11,22.0 flags=pickupable,moveable,nodecay   # trailing comment\n"
        "    light=3,215 rotateto=2656 decay=0/90 writeonce=2656 speed=7 maxitems=4 runemaglevel=2\n";

    Bytes props;
    // flag word: pickupable (5), moveable (6), no decay (19)
    appendU32(props, (1u << 5) | (1u << 6) | (1u << 19));
    // Numbers go low byte first: 2656 is 0x0A60, hence 0x60, 0x0A.
    append(props, {16, 2, 0, 0x60, 0x0A});                // id 2656
    // The low byte 0xFE is chosen so that this case also exercises escaping. The length stays 2
    // because it counts unescaped bytes.
    append(props, {17, 2, 0, 0xFE, 0x01});                // client id 0x01FE (escaped in the file)
    appendText(props, 18, "blue robe");
    appendText(props, 19, "Soft.");
    append(props, {20, 2, 0, 7, 0});                      // speed
    append(props, {21, 2, 0, 2, 0});                      // slot code 2: body
    append(props, {22, 2, 0, 4, 0});                      // maxitems
    append(props, {27, 2, 0, 2, 0});                      // rune magic level
    append(props, {30, 2, 0, 0x60, 0x0A});                // rotate to 2656
    append(props, {37, 4, 0, 0, 0, 90, 0});               // decays to nothing after 90 s
    // armour 11, weight 22.0 as an IEEE double, two unused bytes
    append(props, {40, 12, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0x36, 0x40, 0, 0});
    append(props, {41, 2, 0, 0x60, 0x0A});                // write-once id
    append(props, {42, 4, 0, 3, 0, 215, 0});              // light level 3, colour 215

    EXPECT_EQ(compile(source), fileOf(rootProps(1, 3, 7), {{0, props}}));
}

// Six short items cover what the first case leaves out: a weight without armour, weapons,
// ammunition and groups other than 0. An item without group= is expected in group 0.
TEST(ItemSourceCompile, WeightWeaponAmmoAndGroups)
{
    const std::string source = VERSION +
        "item 2148 client=1402 name=\"gold coin\" weight=0.1 flags=stackable,pickupable,moveable\n"
        "item 2456 client=1403 name=\"bow\" slot=twohanded weapon=distance,1,2,0,0\n"
        "item 2546 client=1404 name=\"burst arrow\" ammo=1,6,10 weight=0.9\n"
        "item 2185 client=1405 name=\"ember rod\" weapon=wand,0,15,0,0\n"
        "item 1930 group=teleport client=1406 name=\"magic portal\" flags=alwaysontop\n"
        "item 2005 group=fluid client=1407 name=\"bucket\"\n";

    Bytes coin;
    appendU32(coin, (1u << 5) | (1u << 6) | (1u << 7));
    append(coin, {16, 2, 0, 0x64, 0x08, 17, 2, 0, 0x7A, 0x05});
    appendText(coin, 18, "gold coin");
    // Without armour the weight has its own attribute, an 8-byte double. 0.1 has no exact binary
    // form, so the bytes pin the nearest double, 0x3FB999999999999A.
    append(coin, {23, 8, 0, 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F});  // 0.1

    Bytes bow;
    appendU32(bow, 0);
    append(bow, {16, 2, 0, 0x98, 0x09, 17, 2, 0, 0x7B, 0x05});
    appendText(bow, 18, "bow");
    append(bow, {21, 2, 0, 6, 0});
    // The word "distance" becomes kind 5, and the four numbers after it follow as single bytes in
    // source order.
    append(bow, {38, 5, 0, 5, 1, 2, 0, 0});

    Bytes arrow;
    appendU32(arrow, 0);
    append(arrow, {16, 2, 0, 0xF2, 0x09, 17, 2, 0, 0x7C, 0x05});
    appendText(arrow, 18, "burst arrow");
    append(arrow, {23, 8, 0, 0xCD, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xEC, 0x3F});  // 0.9
    // The source gives ammo= before weight=, but tag 23 still precedes tag 39 in the output.
    append(arrow, {39, 3, 0, 1, 6, 10});

    Bytes rod;
    appendU32(rod, 0);
    append(rod, {16, 2, 0, 0x89, 0x08, 17, 2, 0, 0x7D, 0x05});
    appendText(rod, 18, "ember rod");
    // "wand" becomes kind 6. The shoot code 15 is stored as written; the compiler's message for
    // code 14 names 15 as the way to ask for that shot.
    append(rod, {38, 5, 0, 6, 0, 15, 0, 0});

    Bytes portal;
    appendU32(portal, 1u << 13);
    append(portal, {16, 2, 0, 0x8A, 0x07, 17, 2, 0, 0x7E, 0x05});
    appendText(portal, 18, "magic portal");

    Bytes bucket;
    appendU32(bucket, 0);
    append(bucket, {16, 2, 0, 0xD5, 0x07, 17, 2, 0, 0x7F, 0x05});
    appendText(bucket, 18, "bucket");

    // The group names turn into numbers here: teleport is 7 and fluid is 12. Nodes keep the order
    // of the source.
    EXPECT_EQ(compile(source), fileOf(rootProps(1, 3, 7), {{0, coin}, {0, bow}, {0, arrow}, {0, rod},
                                                           {7, portal}, {12, bucket}}));
}

// Both spellings must give the same bytes, even though the second names the weight before the
// armour it is merged with.
TEST(ItemSourceCompile, ArmourWeightMayComeFromWeightKey)
{
    const std::string a = VERSION + "item 100 client=1 name=\"robe\" armor=11,22.0\n";
    const std::string b = VERSION + "item 100 client=1 name=\"robe\" weight=22.0 armor=11\n";
    EXPECT_EQ(compile(a), compile(b));

    ItemSource parsed;
    std::string error;
    ASSERT_TRUE(parseItemSource(a, parsed, error)) << error;
    ASSERT_EQ(parsed.items.size(), 1u);
    // The weight given inside armor= must land in the same field that weight= fills. 22.0 is exact
    // in binary, so plain equality is enough.
    EXPECT_EQ(parsed.items[0].weight, 22.0);
}

// Shuffles keys, flags and line breaks and adds a blank line, but keeps the two items in order.
// Item 3058 decays to 3059, which is defined further down, so a target can only be checked once
// the whole source has been read.
TEST(ItemSourceCompile, KeyOrderDoesNotChangeTheOutput)
{
    const std::string a = VERSION +
        "item 3058 group=container client=9 name=\"dead human\" maxitems=10 decay=3059/600 flags=moveable,useable\n"
        "item 3059 group=container client=10 name=\"decaying body\" decay=0/600\n";
    const std::string b = VERSION +
        "item 3058 flags=useable,moveable decay=3059/600\n"
        "  maxitems=10 name=\"dead human\" client=9 group=container\n"
        "\n"
        "item 3059 decay=0/600 name=\"decaying body\" client=10 group=container\n";
    EXPECT_EQ(compile(a), compile(b));
}

// The C++ literal hides one level of escaping: the parser receives the two raw bytes C3 A9, then a
// backslash followed by xE9, then an escaped quote and an escaped backslash. The name comes out as
// eight bytes.
TEST(ItemSourceCompile, TextsBecomeLatin1)
{
    // UTF-8 e-acute and an escaped byte both become single Latin-1 bytes.
    const std::string source = VERSION + "item 200 client=3 name=\"caf\xC3\xA9 \\xE9\\\"\\\\\"\n";
    ItemSource parsed;
    std::string error;
    ASSERT_TRUE(parseItemSource(source, parsed, error)) << error;
    EXPECT_EQ(parsed.items[0].name, "caf\xE9 \xE9\"\\");
}

// Messages are compared whole, so a new flag, a reordered flag list or a changed wording has to be
// carried over here.
TEST(ItemSourceErrors, NameTheLine)
{
    EXPECT_EQ(compileError(VERSION + "\nitem 5 client=1 name=\"a\" flags=moveable,floaty\n"),
              "line 3: unknown flag 'floaty' (known: blocking, blockprojectile, blockpathfind, allowitemsontop, "
              "useable, pickupable, moveable, stackable, floorchangedown, floorchangenorth, floorchangeeast, "
              "floorchangesouth, floorchangewest, alwaysontop, readable, rotatable, nodecay)");
    // A continuation line reports its own line.
    EXPECT_EQ(compileError(VERSION + "item 5 client=1\n  name=\"a\"\n  weight=heavy\n"),
              "line 4: weight: 'heavy' is not a weight (a decimal number such as 12.5)");
    EXPECT_EQ(compileError(VERSION + "item 5 client=1 name=\"a\"\nitem 6 client=2 name=\"b\"\nitem 5 client=3 name=\"c\"\n"),
              "line 4: item 5 is already defined on line 2");
    EXPECT_EQ(compileError(VERSION + "item 5 client=1 name=\"a\"\nitem 6 client=1 name=\"b\"\n"),
              "line 3: client id 1 is already used on line 2");
    // The target is missing from the whole source, yet the message points to the line of the item
    // that names it.
    EXPECT_EQ(compileError(VERSION + "item 5 client=1 name=\"a\" decay=6/10\n"),
              "line 2: item 5: decay target 6 is not defined");
    EXPECT_EQ(compileError("item 5 client=1 name=\"a\"\n"),
              "line 1: the source begins with its version line, as in: version major=1 minor=3 build=1");
    // The id fits in 16 bits but is refused all the same, because it would come back as a
    // different item.
    EXPECT_EQ(compileError(VERSION + "item 20050 client=1 name=\"a\"\n"),
              "line 2: item id 20050 would load as 50");
    // 128 characters is one more than the limit, so this pins the boundary itself.
    EXPECT_EQ(compileError(VERSION + "item 5 client=1 name=\"" + std::string(128, 'x') + "\"\n"),
              "line 2: name is longer than 127 bytes");
    EXPECT_EQ(compileError(VERSION + "item 5 client=1 name=\"a\" colour=red\n"), "line 2: unknown key 'colour'");
    EXPECT_EQ(compileError(VERSION + "item 5 client=1\n"), "line 2: item 5 has no name=");
    EXPECT_EQ(compileError(VERSION + "item 5 name=\"a\" speed=70000 client=1\n"),
              "line 2: speed: 70000 is larger than 65535");
    EXPECT_EQ(compileError(VERSION + "item 5 client=1 name=\"a\" weapon=sword,0,14,5,5\n"),
              "line 2: weapon: shoot code 14 reads as no shot (use 0..13, or 15 for 14)");
    EXPECT_EQ(compileError(VERSION + "item 5 client=1 name=\"a\" weapon=sword,0,0,5,5 ammo=1,2,3\n"),
              "line 2: item 5 is given both weapon= and ammo=");
    // weight= together with a bare armor=2 would be accepted; the conflict arises from the second
    // number in armor=.
    EXPECT_EQ(compileError(VERSION + "item 5 client=1 name=\"a\" weight=1.0 armor=2,3.0\n"),
              "line 2: item 5 gives its weight twice (weight= and armor=ARMOR,WEIGHT)");
    // The indent makes this line a continuation of the version block, so "item" is read as a key
    // of version.
    EXPECT_EQ(compileError(VERSION + "  item 5 client=1 name=\"a\"\n"), "line 2: version takes major=, minor= and build=, not 'item'");
    EXPECT_EQ(compileError("\n\n  weight=1\n"), "line 3: an indented line continues a block, but no block has begun");
    EXPECT_EQ(compileError(VERSION + "item 5 client=1 name=\"unterminated\n"), "line 2: unterminated quoted text");
    // The three bytes are valid UTF-8 for U+20AC, which lies above the Latin-1 limit of U+00FF.
    EXPECT_EQ(compileError(VERSION + "item 5 client=1 name=\"\xE2\x82\xAC\"\n"),
              "line 2: quoted text holds a character outside Latin-1 or invalid UTF-8");
}

// One finished node is enough for a refusal. Only the presence of a message is checked, not its
// wording.
TEST(ItemSourceErrors, WriterThatHoldsAFileIsRefused)
{
    NodeTreeWriter writer;
    writer.startNode(0);
    writer.endNode();
    std::string error;
    EXPECT_FALSE(compileItemSource(VERSION, writer, error));
    EXPECT_FALSE(error.empty());
}

// Recompiles items.txt and compares it with the stored items.kvb, so an edit to the text without a
// rebuild of the binary fails here.
TEST(ItemSourceSampleSet, CommittedFileMatchesItsSource)
{
    const std::string dir = std::string(QM_SOURCE_DIR) + "/data/items/";
    const std::string source = readFile(dir + "items.txt");
    // Stops at once on a missing or empty file, before the compiler can complain about a missing
    // version line.
    ASSERT_FALSE(source.empty());
    NodeTreeWriter writer;
    std::string error;
    ASSERT_TRUE(compileItemSource(source, writer, error)) << error;
    const std::string committed = readFile(dir + "items.kvb");
    const Bytes compiled = writer.bytes();
    // The sizes are compared first because std::equal walks the compiled length and would
    // otherwise run past a shorter stored file. The cast matters where char is signed: 0xFE would
    // compare as -2 against 254.
    EXPECT_TRUE(committed.size() == compiled.size() && std::equal(compiled.begin(), compiled.end(), committed.begin(),
                                                                  [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
        << "data/items/items.kvb is out of date: run itemcompile data/items/items.txt data/items/items.kvb";
}

namespace {

// Parses the sample items before each test and indexes them by id. The index points into
// set_.items, so that container must stay unaltered after SetUp.
class SampleSet : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works on a half-filled
    // set.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(parseItemSource(readFile(std::string(QM_SOURCE_DIR) + "/data/items/items.txt"), set_, error))
            << error;
        for (const ItemSourceEntry& item : set_.items) {
            byId_[item.id] = &item;
        }
    }

    // Gives null for an id that is not defined, so a test has to check the result before it reads
    // through it. Taking int allows sums such as head + 1; the id must fit in 16 bits, or the cast
    // wraps it.
    const ItemSourceEntry* item(int id) const
    {
        auto at = byId_.find(static_cast<uint16_t>(id));
        return at == byId_.end() ? nullptr : at->second;
    }

    // True only when every bit of the mask is set: with CARRIED, an item that is merely moveable
    // gives false. An undefined id also gives false, so a negative check does not prove that the
    // item exists.
    bool has(int id, uint32_t flags) const
    {
        const ItemSourceEntry* it = item(id);
        return it && (it->flags & flags) == flags;
    }

    ItemSource set_;
    std::map<uint16_t, const ItemSourceEntry*> byId_;
};

using ItemSourceSampleSetContents = SampleSet;

constexpr uint32_t CARRIED = ItemSourceFlag::PICKUPABLE | ItemSourceFlag::MOVEABLE;

}  // namespace

TEST_F(ItemSourceSampleSetContents, VersionAndCarriedWeights)
{
    EXPECT_EQ(set_.majorVersion, 1u);
    EXPECT_EQ(set_.minorVersion, 3u);
    for (const ItemSourceEntry& it : set_.items) {
        if (it.flags & ItemSourceFlag::PICKUPABLE) {
            // A weight that was never given fails just like a weight of zero.
            EXPECT_TRUE(it.weight && *it.weight > 0.0) << "item " << it.id << " can be carried but weighs nothing";
            EXPECT_TRUE(it.flags & ItemSourceFlag::MOVEABLE) << "item " << it.id;
        }
    }
}

TEST_F(ItemSourceSampleSetContents, MoneyContainersAndMail)
{
    for (int id : {2148, 2152, 2160}) {
        EXPECT_TRUE(has(id, CARRIED | ItemSourceFlag::STACKABLE)) << id;
    }
    for (int id : {2589, 2590, 2591, 2592, 2594, 2595, 2596, 2792, 3940, 3058, 3065, 3128}) {
        // ASSERT rather than EXPECT, because the next line reads through the pointer.
        ASSERT_TRUE(item(id)) << id;
        EXPECT_EQ(item(id)->group, 2) << id;
    }
    // An item without maxitems= is counted as holding 8, so leaving the key out fails this check.
    EXPECT_GE(item(2590)->maxItems.value_or(8), 20);  // a depot takes many parcels
    for (int id : {3058, 3065, 3128}) {  // corpses: moved, not carried
        EXPECT_TRUE(has(id, ItemSourceFlag::MOVEABLE)) << id;
        EXPECT_FALSE(has(id, ItemSourceFlag::PICKUPABLE)) << id;
        EXPECT_GE(item(id)->maxItems.value_or(8), 10) << id;
    }
    EXPECT_TRUE(has(2595, CARRIED));
    EXPECT_EQ(item(2597)->group, 9);  // letter: written on
    EXPECT_EQ(item(2599)->group, 9);  // label
    EXPECT_TRUE(has(2598, ItemSourceFlag::READABLE));
    EXPECT_TRUE(item(2593));
    EXPECT_EQ(item(2016)->group, 11);
    EXPECT_EQ(item(2019)->group, 11);
    EXPECT_TRUE(item(1) && item(2));  // fluid names, blood is 2
    EXPECT_EQ(item(1930)->group, 7);
    EXPECT_TRUE(has(1930, ItemSourceFlag::ALWAYS_ON_TOP));
    EXPECT_TRUE(has(1777, ItemSourceFlag::ALWAYS_ON_TOP));
    for (int id : {490, 491, 492, 598, 599, 600, 601, 602, 603, 604, 605, 727, 4597, 293, 294, 384, 459, 460,
                   416, 417, 425, 426, 446, 447, 3216, 3217}) {
        ASSERT_TRUE(item(id)) << id;
        EXPECT_EQ(item(id)->group, 1) << id;
    }
    for (int base : {4526, 4608, 4691}) {
        // Each base stands for 15 consecutive ids, for example 4526 to 4540.
        for (int id = base; id < base + 15; ++id) {
            ASSERT_TRUE(item(id)) << id;
            EXPECT_EQ(item(id)->group, 1) << id;
        }
    }
}

TEST_F(ItemSourceSampleSetContents, FurnitureBedsFieldsAndTraps)
{
    // Ranges include both ends, so {2595, 2596} covers two items. Only the first entry spells out
    // std::pair; the list takes its element type from it.
    for (auto [from, to] : {std::pair{1646, 1661}, {1666, 1677}, {1694, 1709}, {1738, 1741}, {2595, 2596},
                            {3813, 3820}, {3901, 3938}}) {
        for (int id = from; id <= to; ++id) {
            ASSERT_TRUE(item(id)) << id;
            EXPECT_TRUE(has(id, ItemSourceFlag::MOVEABLE)) << id;
            EXPECT_FALSE(has(id, ItemSourceFlag::BLOCKING | ItemSourceFlag::ALWAYS_ON_TOP)) << id;
        }
    }
    // Each bed takes two consecutive ids, such as 1754 and 1755, and both must be defined.
    for (int head : {1754, 1756, 1758, 1760, 1762, 1764, 1766, 1768, 3836, 3838}) {
        EXPECT_TRUE(item(head) && item(head + 1)) << head;
        EXPECT_FALSE(has(head, ItemSourceFlag::MOVEABLE)) << head;
    }
    for (int id : {1487, 1488, 1490, 1491, 1492, 1493, 1495, 1496}) {
        ASSERT_TRUE(item(id)) << id;
        EXPECT_EQ(item(id)->group, 8) << id;
        EXPECT_FALSE(has(id, ItemSourceFlag::ALWAYS_ON_TOP)) << id;
    }
    EXPECT_TRUE(item(2579) && item(2578));
    EXPECT_TRUE(has(4208, ItemSourceFlag::ALWAYS_ON_TOP) && has(4209, ItemSourceFlag::ALWAYS_ON_TOP));
    EXPECT_TRUE(item(1499) && item(1499)->decayTo);
}

TEST_F(ItemSourceSampleSetContents, EquipmentAndRunes)
{
    // Each pair is one item under two ids, such as 2165 and 2202. Both must sit in the same slot
    // and share a name.
    for (auto [resting, worn] : {std::pair{2165, 2202}, {2166, 2203}, {2167, 2204}, {2168, 2205}, {2169, 2206},
                                 {2207, 2210}, {2208, 2211}, {2209, 2212}, {2213, 2215}, {2214, 2216}}) {
        ASSERT_TRUE(item(resting) && item(worn)) << resting;
        EXPECT_EQ(item(resting)->slot, 9) << resting;
        EXPECT_EQ(item(worn)->slot, 9) << worn;
        EXPECT_EQ(item(resting)->name, item(worn)->name) << resting;
    }
    for (int id : {2197, 2200, 2201, 2132, 2161, 2198, 2172, 2199, 2173}) {
        ASSERT_TRUE(item(id)) << id;
        EXPECT_EQ(item(id)->slot, 8) << id;
    }
    EXPECT_EQ(item(2164)->slot, 9);
    EXPECT_EQ(item(2195)->slot, 7);
    EXPECT_EQ(item(2656)->slot, 2);
    EXPECT_TRUE(item(2656)->armor);
    for (int id : {2181, 2182, 2183, 2185, 2186, 2187, 2188, 2189, 2190, 2191}) {
        ASSERT_TRUE(item(id) && item(id)->weapon) << id;
        // Kind 6 is what weapon=wand compiles to, as the ember rod shows above.
        EXPECT_EQ(item(id)->weapon->kind, 6) << id;
    }
    // Holds both when 2184 is undefined and when it is defined without a weapon.
    EXPECT_FALSE(item(2184) && item(2184)->weapon);
    ASSERT_TRUE(item(2456)->weapon);
    EXPECT_EQ(item(2456)->weapon->kind, 5);
    for (int id : {2543, 2545, 2546}) {
        ASSERT_TRUE(item(id) && item(id)->ammo) << id;
        // Compared with the bow's own value instead of a fixed number, so the kind may change as
        // long as bow and ammunition change together.
        EXPECT_EQ(item(id)->ammo->ammoKind, item(2456)->weapon->ammoKind) << id;
        EXPECT_TRUE(has(id, ItemSourceFlag::STACKABLE)) << id;
    }
    ASSERT_TRUE(item(2389)->weapon);
    EXPECT_EQ(item(2389)->weapon->kind, 5);
    // Same weapon kind as the bow, but with ammunition kind 0, and the weapon itself has to be
    // stackable.
    EXPECT_EQ(item(2389)->weapon->ammoKind, 0);
    EXPECT_TRUE(has(2389, ItemSourceFlag::STACKABLE));
    EXPECT_TRUE(item(2396)->weapon && item(2413)->weapon);
    EXPECT_NE(item(2260)->group, 6);
    int runes = 0;
    for (const ItemSourceEntry& it : set_.items) {
        // The comparison adds 1 or 0. The exact number is left open, so items of this group can be
        // added freely; the set just must not be without one.
        runes += it.group == 6;
    }
    EXPECT_GT(runes, 0);
    for (int id : {2120, 2554, 2580, 2175, 2291, 3113, 3322, 2123, 2124, 2125, 2666, 2671, 2674, 2681, 2689, 2690,
                   2696}) {
        EXPECT_TRUE(has(id, CARRIED)) << id;
    }
    for (int id : {2666, 2671, 2674, 2681, 2689, 2690, 2696}) {
        EXPECT_TRUE(has(id, ItemSourceFlag::STACKABLE)) << id;
    }
}

// Checks both directions: each id listed in items.xml must exist in items.txt, and a few chosen
// ids must be listed.
TEST_F(ItemSourceSampleSetContents, ExtraAttributesNameKnownItems)
{
    const std::string xml = readFile(std::string(QM_SOURCE_DIR) + "/data/items/items.xml");
    ASSERT_NE(xml.find("<items>"), std::string::npos);
    std::set<int> listed;
    // A plain text search stands in for an XML parser. The space after "<item" keeps the enclosing
    // "<items>" tag from matching.
    for (size_t at = xml.find("<item "); at != std::string::npos; at = xml.find("<item ", at + 1)) {
        size_t id = xml.find("id=\"", at);
        ASSERT_NE(id, std::string::npos);
        // Skips the four characters of id=" and lets std::stoi stop at the closing quote. A value
        // that does not start with a number would throw. The set drops repeated ids.
        listed.insert(std::stoi(xml.substr(id + 4)));
    }
    for (int id : listed) {
        EXPECT_TRUE(item(id)) << "items.xml names item " << id << ", which items.txt does not define";
    }
    for (int id : {2165, 2202, 2164, 2197, 1209, 1210}) {
        EXPECT_TRUE(listed.count(id)) << id;
    }
}

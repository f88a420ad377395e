// The item-type table and its two loaders (items.kvb, items.xml).

#include "items.h"

#include "fileloader.h"
#include "game.h"
#include "luascript.h"
#include "nodetree_writer.h"
#include "spells.h"

#include <gtest/gtest.h>

#include "server_harness.h"

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Short name for the loader result that most of the malformed files below must produce.
constexpr int FORMAT_ERROR = FileLoader::ERROR_INVALID_FORMAT;
// Compared with the captured standard output in full, including the line break.
const std::string VERSION_MESSAGE = "Not supported items.kvb client version.\n";


// ---- byte builders -------------------------------------------------------

Bytes u16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Writes the low byte first, so 0x00FEFF01 becomes 01 FF FE 00.
Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes f64(double d)
{
    // Shifting the bit pattern gives the same low-byte-first order on any host. 1.0 becomes six
    // zero bytes followed by F0 3F.
    uint64_t bits = std::bit_cast<uint64_t>(d);
    Bytes out;
    for (int i = 0; i < 8; ++i)
        out.push_back(uint8_t(bits >> (8 * i)));
    return out;
}
// The bytes carry no terminator, since an attribute's length says where its text ends.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One attribute: tag, 16-bit length (the data's unless given), data.
Bytes attr(uint8_t tag, const Bytes& data) { return cat({{tag}, u16(uint16_t(data.size())), data}); }
// Lets the stated length disagree with the data, for files that promise more bytes than they hold.
Bytes attrLen(uint8_t tag, uint16_t length, const Bytes& data) { return cat({{tag}, u16(length), data}); }

// Props of a type node: the flag word, then the attributes.
Bytes typeProps(uint32_t flags, std::initializer_list<Bytes> attrs)
{
    Bytes out = u32(flags);
    for (const Bytes& a : attrs)
        out.insert(out.end(), a.begin(), a.end());
    return out;
}

// The group is written as the node's type byte, and props is everything between that byte and the
// node's end.
struct TypeNode {
    uint8_t group;
    Bytes props;
};

Bytes versionRecord(uint32_t major, uint32_t minor, uint32_t build)
{
    // The three numbers take 12 bytes and padding fills the record up to its fixed 140.
    Bytes out = cat({u32(major), u32(minor), u32(build)});
    out.resize(140, 0xFD); // the unread description; escape bytes on purpose
    return out;
}

// A flag word of 0, then attribute 1 with its 16-bit length and the version record, 4 + 1 + 2 +
// 140 = 147 bytes in all. Tests that need a bad header pass another minor version or build their
// own bytes.
Bytes rootProps(uint32_t minor = 3) { return cat({u32(0), {1}, u16(140), versionRecord(2, minor, 0x00FEFF01)}); }

Bytes kvb(const std::vector<TypeNode>& types, const Bytes& root = rootProps())
{
    // The types are children of one root node, so the root is closed after the last of them. The
    // writer takes care of escaping, which means props can hold any byte values.
    NodeTreeWriter w;
    w.startNode(0);
    w.addBytes(root);
    for (const TypeNode& t : types) {
        w.startNode(t.group);
        w.addBytes(t.props);
        w.endNode();
    }
    w.endNode();
    return w.bytes();
}

// A node with only an id (and a client id, so revItems can be checked).
TypeNode plain(uint16_t id, uint16_t clientId = 0, uint8_t group = 0, uint32_t flags = 0)
{
    // The client id attribute is written even when it is 0, so such a type also goes through the
    // reverse table.
    return {group, typeProps(flags, {attr(16, u16(id)), attr(17, u16(clientId))})};
}

void resetGlobals()
{
    // The version, the reverse table and the game's name table are static or global and outlive
    // any Items object, so a new Items alone does not give a clean start.
    Items::dwMajorVersion = 0;
    Items::dwMinorVersion = 0;
    Items::dwBuildNumber = 0;
    Items::revItems.clear();
    g_game.itemNames.clear();
}

// The full set of values an untouched type must have. It serves for ids that were never loaded and
// for a node without props, so a new ItemType field with a default belongs here too.
void expectDefaults(const ItemType& t)
{
    EXPECT_EQ(t.group, ITEM_GROUP_NONE);
    EXPECT_EQ(t.id, 0);
    EXPECT_EQ(t.clientId, 0);
    EXPECT_EQ(t.maxItems, 8);
    EXPECT_EQ(t.weight, 0.0);
    EXPECT_EQ(t.name, "");
    EXPECT_EQ(t.description, "");
    EXPECT_EQ(t.weaponType, 0);
    EXPECT_EQ(t.amuType, 0);
    EXPECT_EQ(t.shootType, 0);
    EXPECT_EQ(t.attack, 0);
    EXPECT_EQ(t.defense, 0);
    EXPECT_EQ(t.armor, 0);
    // The base set of slot bits. The slot codes tested below add at most one bit to it, for
    // example 0x230 | 0x1 = 0x231.
    EXPECT_EQ(t.slotPosition, 0x230);
    EXPECT_EQ(t.decayTo, 0);
    EXPECT_EQ(t.decayTime, 60);
    EXPECT_TRUE(t.canDecay);
    EXPECT_EQ(t.speed, 0);
    EXPECT_EQ(t.rwInfo, 0);
    EXPECT_EQ(t.writeOnceId, 0);
    EXPECT_FALSE(t.stackable);
    EXPECT_FALSE(t.useable);
    EXPECT_TRUE(t.moveable);
    EXPECT_FALSE(t.alwaysOnTop);
    // -1 means no magic level was given, which is different from a rune that needs level 0.
    EXPECT_EQ(t.runeMagLevel, -1);
    EXPECT_FALSE(t.pickupable);
    EXPECT_FALSE(t.rotatable);
    EXPECT_EQ(t.rotateTo, 0);
    EXPECT_FALSE(t.door);
    EXPECT_EQ(t.charges, 0);
    EXPECT_EQ(t.time, 0);
    EXPECT_EQ(t.lightLevel, 0);
    EXPECT_EQ(t.lightColor, 0);
    EXPECT_FALSE(t.floorChangeDown);
    EXPECT_FALSE(t.floorChangeNorth);
    EXPECT_FALSE(t.floorChangeSouth);
    EXPECT_FALSE(t.floorChangeEast);
    EXPECT_FALSE(t.floorChangeWest);
    EXPECT_FALSE(t.allowItemsOnTop);
    EXPECT_FALSE(t.blocking);
    EXPECT_FALSE(t.blockProjectile);
    EXPECT_FALSE(t.blockPathFind);
}

// Registers a rune spell for the test's lifetime; the registry owns it.
class RuneSpellGuard {
public:
    RuneSpellGuard(unsigned short runeId, int magLv) : runeId_(runeId)
    {
        // Bound by reference, since a copy of the map would leave the real registry unchanged.
        auto& runes = spells.getAllRuneSpells();
        // Replacing an existing entry would lose its spell, and the destructor would then delete
        // the wrong one, so the guard refuses instead.
        if (runes.count(runeId))
            throw std::logic_error("rune id already registered");
        runes[runeId] = new RuneSpell("", "test rune", runeId, 1, magLv, 0, &g_game);
    }
    ~RuneSpellGuard()
    {
        auto& runes = spells.getAllRuneSpells();
        auto found = runes.find(runeId_);
        // Tolerates an entry that has been taken out of the registry in the meantime.
        if (found != runes.end()) {
            // The map holds plain pointers and erase() would not free the spell, so it is deleted
            // first.
            delete found->second;
            runes.erase(found);
        }
    }
    // A copy going out of scope would remove the spell while the original still counts on it.
    RuneSpellGuard(const RuneSpellGuard&) = delete;
    RuneSpellGuard& operator=(const RuneSpellGuard&) = delete;

private:
    unsigned short runeId_;
};

// Gives each test a temporary directory and clean global tables, and restores the one config
// switch the tests change. The reset happens both before and after, so neither earlier suites nor
// later ones see leftovers.
class ItemsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before the test can alter it and put back in TearDown, which also runs after a
        // failed assertion.
        savedCapsystem_ = g_config.capsystem;
        resetGlobals();
    }
    void TearDown() override
    {
        g_config.capsystem = savedCapsystem_;
        resetGlobals();
    }

    // Writes the file and loads it as a fresh start-up would (version unread).
    int load(Items& items, const Bytes& file)
    {
        const std::string path = dir_.file("items.kvb");
        // Throws because the ASSERT macros need a function returning void, and this one returns
        // the loader's result.
        if (!NodeTreeWriter::writeRawFile(path, file))
            throw std::runtime_error("cannot write the fixture");
        // The error tests read the version after a load to see how far it got, so a value from an
        // earlier file must not remain.
        Items::dwMajorVersion = Items::dwMinorVersion = Items::dwBuildNumber = 0;
        return items.loadFromKvb(path);
    }

    bool loadXml(Items& items, const std::string& content)
    {
        const std::string path = dir_.file("items.xml");
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the loader opens the file. Binary mode keeps line breaks as written.
        std::ofstream(path, std::ios::binary) << content;
        return items.loadXMLInfos(path);
    }

    TempDir dir_;

private:
    bool savedCapsystem_ = false;
};

using ItemsTable = ItemsTest;
using ItemsKvb = ItemsTest;
using ItemsKvbErrors = ItemsTest;
using ItemsXml = ItemsTest;

// ---- the table -----------------------------------------------------------

TEST_F(ItemsTable, UnknownIdGivesTheDefaultType)
{
    Items items;
    expectDefaults(items[1234]);
    // A negative id must give the default type as well, not an access outside the table.
    expectDefaults(items[-1]);
    EXPECT_EQ(Items::reverseLookUp(1234), 0);
}

TEST_F(ItemsTable, LookUpUsesTheLow16BitsOfTheId)
{
    Items items;
    ASSERT_EQ(load(items, kvb({plain(300, 1300)})), 0);
    EXPECT_EQ(items[300].id, 300);
    // Comparing addresses proves that both ids reach the same entry and not two equal ones. 300 +
    // 0x10000 is 65836, whose low 16 bits are 300.
    EXPECT_EQ(&items[300 + 0x10000], &items[300]);
    EXPECT_EQ(&items[300 - 0x10000], &items[300]);
}

TEST_F(ItemsTable, TranslatesShootCodes)
{
    // The sampled codes up to 13 stand for themselves, 14 has no counterpart, and 15 closes the
    // gap by becoming 14. Values beyond that, and negative ones, give 0.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {7, 7}, {13, 13}, {14, 0}, {15, 14}, {16, 0}, {255, 0}, {-1, 0}};
    for (auto [code, shoot] : cases)
        EXPECT_EQ(translateKVBsubfight_t(code), shoot) << "code " << code;
}

// ---- items.kvb: a good file ----------------------------------------------

TEST_F(ItemsKvb, ReadsTheVersionTriple)
{
    Items items;
    // A file with a valid root and no types at all loads successfully.
    ASSERT_EQ(load(items, kvb({})), 0);
    EXPECT_EQ(Items::dwMajorVersion, 2u);
    EXPECT_EQ(Items::dwMinorVersion, 3u);
    EXPECT_EQ(Items::dwBuildNumber, 0x00FEFF01u);
}

TEST_F(ItemsKvb, EachFlagBitSetsItsField)
{
    struct FlagCase {
        int bit;
        // A pointer to member lets one loop check any of the boolean fields.
        bool ItemType::*field;
    };
    // Bits 14 and 19 are missing because they do not map to a boolean that is set by its bit. Bit
    // 14 goes into rwInfo and bit 19 switches canDecay off, and both are checked separately in the
    // loop.
    const FlagCase cases[] = {
        {0, &ItemType::blocking},         {1, &ItemType::blockProjectile},  {2, &ItemType::blockPathFind},
        {3, &ItemType::allowItemsOnTop},  {4, &ItemType::useable},          {5, &ItemType::pickupable},
        {6, &ItemType::moveable},         {7, &ItemType::stackable},        {8, &ItemType::floorChangeDown},
        {9, &ItemType::floorChangeNorth}, {10, &ItemType::floorChangeEast}, {11, &ItemType::floorChangeSouth},
        {12, &ItemType::floorChangeWest}, {13, &ItemType::alwaysOnTop},     {15, &ItemType::rotatable},
    };

    // One type per bit 0-31 (id 200 + bit), plus one with no bit at all.
    std::vector<TypeNode> nodes;
    for (int bit = 0; bit < 32; ++bit)
        nodes.push_back(plain(uint16_t(200 + bit), 0, 0, 1u << bit));
    // Id 199 has an empty flag word. In the loop its bit works out as -1, which matches no case,
    // so all listed fields must be false.
    nodes.push_back(plain(199));
    Items items;
    ASSERT_EQ(load(items, kvb(nodes)), 0);

    for (int id = 199; id < 232; ++id) {
        const ItemType& t = items[id];
        // A type that was not loaded would answer with defaults and confuse the checks below, so
        // the test stops here.
        ASSERT_EQ(t.id, id);
        const int bit = id - 200;
        // Each type is checked against all the fields, so a bit that also set a neighbour would be
        // caught. This covers moveable, which is true by default but must be cleared when bit 6 is
        // absent.
        for (const FlagCase& c : cases)
            EXPECT_EQ(t.*c.field, c.bit == bit) << "bit " << bit << " field of bit " << c.bit;
        EXPECT_EQ(t.canDecay, bit != 19) << "bit " << bit;
        EXPECT_EQ(t.rwInfo, bit == 14 ? 1 : 0) << "bit " << bit;
    }
}

TEST_F(ItemsKvb, WriteableGroupAddsTheWriteableBit)
{
    Items items;
    // The group contributes 2 and flag bit 14 contributes 1, so type 401, which has both, ends up
    // with 3.
    ASSERT_EQ(load(items, kvb({plain(400, 0, 9), plain(401, 0, 9, 1u << 14)})), 0);
    EXPECT_EQ(items[400].group, ITEM_GROUP_WRITEABLE);
    EXPECT_EQ(items[400].rwInfo, 2);
    EXPECT_EQ(items[401].rwInfo, 3);
}

TEST_F(ItemsKvb, EveryAttributeSetsItsFields)
{
    // Without this switch the weights in the file are skipped and the weight checks below would
    // see 0.
    g_config.capsystem = true;
    // 300 bytes need both bytes of the length field, so a reader that used just the low one would
    // skip 44 bytes and lose its place.
    Bytes unknownLong(300);
    for (size_t i = 0; i < unknownLong.size(); ++i)
        unknownLong[i] = uint8_t(i); // includes the node-tree's marker bytes
    // The bag mixes attributes that set fields with ones that have no visible effect, such as 32
    // to 35, 50, 60 and 255. Those must be stepped over by their length without disturbing what
    // follows. An attribute of length 0 is accepted here because another one comes after it.
    const Bytes file = kvb({
        {2, typeProps(0, {attr(16, u16(500)), attr(17, u16(1500)), attr(18, text("Bag")), attr(19, text("A bag.")),
                          attr(20, u16(150)), attr(22, u16(20)), attr(23, f64(8.5)), attr(27, u16(12)),
                          attr(28, {7}), attr(30, u16(501)), attr(32, Bytes(16, 0xFE)), attr(33, u16(1)),
                          attr(34, u16(2)), attr(35, u16(3)), attr(37, cat({u16(502), u16(300)})),
                          attr(41, u16(503)), attr(42, cat({u16(7), u16(215)})), attr(50, {1, 2, 3}),
                          attr(0, {}), attr(255, unknownLong), attr(60, {9})})},
        {0, typeProps(0, {attr(16, u16(510)), attr(38, {3, 0, 15, 25, 18})})},
        {0, typeProps(0, {attr(16, u16(511)), attr(38, {5, 2, 4, 10, 1}), attr(39, {6, 3, 40})})},
        {0, typeProps(0, {attr(16, u16(512)), attr(40, cat({u16(9), f64(120.25), u16(0xFFFF)}))})},
    });
    Items items;
    ASSERT_EQ(load(items, file), 0);

    const ItemType& bag = items[500];
    EXPECT_EQ(bag.group, ITEM_GROUP_CONTAINER);
    EXPECT_TRUE(bag.isContainer());
    EXPECT_EQ(bag.clientId, 1500);
    EXPECT_EQ(bag.name, "Bag");
    EXPECT_EQ(bag.description, "A bag.");
    EXPECT_EQ(bag.speed, 150);
    EXPECT_EQ(bag.maxItems, 20);
    EXPECT_EQ(bag.weight, 8.5);
    EXPECT_EQ(bag.runeMagLevel, 12);
    EXPECT_EQ(bag.rotateTo, 501);
    EXPECT_EQ(bag.decayTo, 502);
    EXPECT_EQ(bag.decayTime, 300);
    EXPECT_EQ(bag.writeOnceId, 503);
    EXPECT_EQ(bag.lightLevel, 7);
    EXPECT_EQ(bag.lightColor, 215);
    // The flag word is 0, which overrides the default of true.
    EXPECT_FALSE(bag.moveable);

    // The five weapon bytes are weapon type, ammunition type, shoot code, attack and defence.
    // Shoot code 15 comes out as 14 because it passes through the translation tested above.
    const ItemType& axe = items[510];
    EXPECT_EQ(axe.weaponType, WEAPON_AXE);
    EXPECT_EQ(axe.amuType, 0);
    EXPECT_EQ(axe.shootType, 14);
    EXPECT_EQ(axe.attack, 25);
    EXPECT_EQ(axe.defense, 18);

    // The ammunition attribute wins over the weapon attribute before it.
    const ItemType& arrow = items[511];
    EXPECT_EQ(arrow.weaponType, WEAPON_AMMO);
    EXPECT_EQ(arrow.amuType, 6);
    EXPECT_EQ(arrow.shootType, 3);
    EXPECT_EQ(arrow.attack, 40);
    // The ammunition attribute has three bytes and none for defence, so the 1 from the weapon
    // attribute remains.
    EXPECT_EQ(arrow.defense, 1);

    // Armour, weight and two trailing bytes share one attribute. The trailing 0xFFFF must not leak
    // into either value.
    EXPECT_EQ(items[512].armor, 9);
    EXPECT_EQ(items[512].weight, 120.25);
}

TEST_F(ItemsKvb, WeightsOnlyWithTheCapacitySwitch)
{
    const Bytes file = kvb({
        {0, typeProps(0, {attr(16, u16(600)), attr(23, f64(3.5))})},
        {0, typeProps(0, {attr(16, u16(601)), attr(40, cat({u16(4), f64(95.0), u16(0)}))})},
    });
    // The same file is loaded with the switch off and on, into a new table each time, so the
    // second pass cannot inherit anything from the first.
    for (bool cap : {false, true}) {
        g_config.capsystem = cap;
        Items items;
        ASSERT_EQ(load(items, file), 0);
        EXPECT_EQ(items[600].weight, cap ? 3.5 : 0.0) << "capsystem " << cap;
        EXPECT_EQ(items[601].weight, cap ? 95.0 : 0.0) << "capsystem " << cap;
        // Armour shares its attribute with a weight, but it is read whatever the switch says.
        EXPECT_EQ(items[601].armor, 4);
    }
}

TEST_F(ItemsKvb, ShiftedIdsAreReduced)
{
    // Ids from 20001 to 20099 are lowered by 20000, so 20050 becomes 50. The neighbours 20000 and
    // 20100 lie just outside the range and stay unchanged.
    const std::pair<uint16_t, uint16_t> cases[] = {
        {20050, 50}, {20001, 1}, {20099, 99}, {20000, 20000}, {20100, 20100}, {150, 150}};
    std::vector<TypeNode> nodes;
    // Client ids are derived from the stored id, which keeps them distinct: 20050 gets 20051.
    for (auto [stored, id] : cases)
        nodes.push_back(plain(stored, uint16_t(stored + 1)));
    Items items;
    ASSERT_EQ(load(items, kvb(nodes)), 0);
    for (auto [stored, id] : cases) {
        EXPECT_EQ(items[id].id, id) << "stored " << stored;
        // The reverse table must hold the lowered id too, not the one stored in the file.
        EXPECT_EQ(Items::reverseLookUp(uint16_t(stored + 1)), id) << "stored " << stored;
    }
}

TEST_F(ItemsKvb, SlotCodes)
{
    // A known code adds one bit to 0x230: code 6 adds 0x800 and gives 0xA30, code 7 adds 0x80 and
    // gives 0x2B0. Codes 0, 5, 10 and 0xFFFF add nothing.
    const std::pair<uint16_t, uint16_t> cases[] = {
        {0, 0x230},  {1, 0x231}, {2, 0x238}, {3, 0x270}, {4, 0x234}, {5, 0x230},
        {6, 0xA30}, {7, 0x2B0}, {8, 0x232}, {9, 0x330}, {10, 0x230}, {0xFFFF, 0x230}};
    std::vector<TypeNode> nodes;
    uint16_t id = 700;
    for (auto [code, slots] : cases)
        nodes.push_back({0, typeProps(0, {attr(16, u16(id++)), attr(21, u16(code))})});
    Items items;
    ASSERT_EQ(load(items, kvb(nodes)), 0);
    // Starts again at the first id, since the second loop pairs ids with codes by walking both in
    // the same order.
    id = 700;
    for (auto [code, slots] : cases)
        EXPECT_EQ(items[id++].slotPosition, slots) << "code " << code;
}

TEST_F(ItemsKvb, NameTable)
{
    // The rows cover a mixed-case name with a byte outside ASCII, a name placed before its id, ids
    // on both sides of 100, two names equal but for case, a name with a zero byte inside, and one
    // of 127 characters, the longest allowed.
    const Bytes file = kvb({
        {0, typeProps(0, {attr(16, u16(800)), attr(18, text("Magic PLATE Armor \xC4"))})},
        {0, typeProps(0, {attr(18, text("Early Name")), attr(16, u16(801))})},
        {0, typeProps(0, {attr(16, u16(100)), attr(18, text("Hundred"))})},
        {0, typeProps(0, {attr(16, u16(101)), attr(18, text("Hundred One"))})},
        {0, typeProps(0, {attr(16, u16(802)), attr(18, text("Shield"))})},
        {0, typeProps(0, {attr(16, u16(803)), attr(18, text("SHIELD"))})},
        {0, typeProps(0, {attr(16, u16(804)), attr(18, Bytes{'C', 'u', 'p', 0, 'x'})})},
        {0, typeProps(0, {attr(16, u16(805)), attr(18, text(std::string(127, 'n')))})},
    });
    Items items;
    ASSERT_EQ(load(items, file), 0);

    EXPECT_EQ(items[801].name, "Early Name");
    EXPECT_EQ(items[100].name, "Hundred");
    // The zero byte ends the name, so the "x" behind it is dropped.
    EXPECT_EQ(items[804].name, "Cup");
    EXPECT_EQ(items[805].name.size(), 127u);
    // Keys are lower case for ASCII letters, and byte C4 is left as it is. "early name" is missing
    // because the entry is made when the name is read, before that node's id is known. Id 100 gets
    // no entry while 101 does, and of the two shields the later one, 803, wins.
    const std::map<std::string, unsigned short> expected = {
        {"magic plate armor \xC4", 800}, {"hundred one", 101}, {"shield", 803}, {"cup", 804},
        {std::string(127, 'n'), 805}};
    EXPECT_EQ(g_game.itemNames, expected);
}

TEST_F(ItemsKvb, LaterNodesReplaceEarlierOnes)
{
    // The second node for 900 replaces the first one, and client id 6 is then claimed again by
    // 901. The group 13 node passes because it has no props, while the same group with a flag word
    // is an error.
    const Bytes file = kvb({
        {0, typeProps(0, {attr(16, u16(900)), attr(17, u16(5)), attr(20, u16(1))})},
        {0, typeProps(0, {attr(16, u16(900)), attr(17, u16(6)), attr(20, u16(2))})},
        {0, typeProps(0, {attr(16, u16(901)), attr(17, u16(6))})},
        {13, {}}, // no props: a type of all defaults, whatever the node type
    });
    Items items;
    ASSERT_EQ(load(items, file), 0);
    EXPECT_EQ(items[900].speed, 2);
    // Replacing a type does not clear the reverse entry of its old client id, so 5 still leads to
    // 900.
    EXPECT_EQ(Items::reverseLookUp(5), 900);
    EXPECT_EQ(Items::reverseLookUp(6), 901);
    EXPECT_EQ(Items::reverseLookUp(0), 0);
    expectDefaults(items[0]);
}

TEST_F(ItemsKvb, RunesTakeTheirSpellsMagicLevel)
{
    // Must be registered before the load, because the loader looks up the rune's spell while
    // reading the type.
    RuneSpellGuard rune(2260, 7);
    const Bytes file = kvb({
        plain(2260, 0, ITEM_GROUP_RUNE),
        {ITEM_GROUP_RUNE, typeProps(0, {attr(16, u16(2261)), attr(27, u16(5))})},
        {ITEM_GROUP_NONE, typeProps(0, {attr(16, u16(2262)), attr(27, u16(5))})},
        plain(2263),
    });
    Items items;
    ASSERT_EQ(load(items, file), 0);
    EXPECT_EQ(items[2260].runeMagLevel, 7);
    // A rune without a registered spell gets 0, and the 5 from its own attribute does not survive.
    // The type in 2262 is no rune and keeps its 5.
    EXPECT_EQ(items[2261].runeMagLevel, 0);
    EXPECT_EQ(items[2262].runeMagLevel, 5);
    EXPECT_EQ(items[2263].runeMagLevel, -1);
}

// ---- items.kvb: failures -------------------------------------------------

TEST_F(ItemsKvbErrors, MissingFile)
{
    Items items;
    EXPECT_EQ(items.loadFromKvb(dir_.file("absent.kvb")), FileLoader::ERROR_CAN_NOT_OPEN);
}

TEST_F(ItemsKvbErrors, MalformedFiles)
{
    // A type that must survive the failures after it.
    const TypeNode good = plain(1000, 2000);
    // Appended after a bad attribute, so that the length rule is what fails.
    const Bytes tail = attr(50, {0});

    // Built by hand because kvb() offers no way to change the identifier that precedes the tree.
    NodeTreeWriter badIdentifier;
    badIdentifier.setIdentifier(1);
    badIdentifier.startNode(0);
    badIdentifier.addBytes(rootProps());
    badIdentifier.endNode();

    struct Case {
        const char* what;
        Bytes file;
        int result;
        // Set for rows whose file must also print the version message. Other failures have to stay
        // silent.
        bool versionMessage = false;
    };
    // The message appears when the header can be read but the version does not fit. Root attribute
    // 2 belongs to this group: its record is not taken as a version, so the numbers stay at 0.
    // Lengths 139 and 141 surround the one accepted size, and nearly all the type node rows put
    // the good type first to see that it survives.
    std::vector<Case> cases = {
        {"identifier not 0", badIdentifier.bytes(), FileLoader::ERROR_INVALID_FILE_VERSION},
        {"minor version 2", kvb({good}, rootProps(2)), FORMAT_ERROR, true},
        {"minor version 4", kvb({good}, rootProps(4)), FORMAT_ERROR, true},
        {"root attribute 2", kvb({good}, cat({u32(0), {2}, u16(140), versionRecord(2, 3, 0)})), FORMAT_ERROR, true},
        {"root props empty", kvb({good}, {}), FORMAT_ERROR},
        {"root props 3 bytes", kvb({good}, {0, 0, 0}), FORMAT_ERROR},
        {"root without attribute", kvb({good}, u32(0)), FORMAT_ERROR},
        {"version length missing", kvb({good}, cat({u32(0), {1}, {140}})), FORMAT_ERROR},
        {"version length 139", kvb({good}, cat({u32(0), {1}, u16(139), versionRecord(2, 3, 0)})), FORMAT_ERROR},
        {"version length 141", kvb({good}, cat({u32(0), {1}, u16(141), versionRecord(2, 3, 0), {0}})), FORMAT_ERROR},
        {"version record short", kvb({good}, cat({u32(0), {1}, u16(140), Bytes(139, 0)})), FORMAT_ERROR},
        {"group 13", kvb({good, {13, typeProps(0, {})}}), FORMAT_ERROR},
        {"flag word short", kvb({good, {0, {1, 2, 3}}}), FORMAT_ERROR},
        {"name of 128", kvb({good, {0, typeProps(0, {attr(18, Bytes(128, 'a'))})}}), FORMAT_ERROR},
        {"description of 128", kvb({good, {0, typeProps(0, {attr(19, Bytes(128, 'a'))})}}), FORMAT_ERROR},
        {"zero-length last", kvb({good, {0, typeProps(0, {attr(50, {})})}}), FORMAT_ERROR},
        {"tag without length", kvb({good, {0, cat({u32(0), {50}})}}), FORMAT_ERROR},
        {"half a length", kvb({good, {0, cat({u32(0), {50, 1}})}}), FORMAT_ERROR},
        {"data past the props", kvb({good, {0, typeProps(0, {attrLen(50, 3, {1, 2})})}}), FORMAT_ERROR},
    };
    // Each pair is a tag and a length it must refuse. Where a tag appears twice the lengths lie
    // around the right one: attribute 38 needs 5 bytes, so 4 and 6 are tried.
    const std::pair<uint8_t, uint16_t> wrongLengths[] = {
        {16, 1},  {16, 3}, {17, 1}, {20, 3}, {21, 1},  {22, 4},  {23, 7},  {27, 1}, {28, 0}, {28, 2},
        {30, 1},  {32, 15}, {33, 1}, {34, 3}, {35, 0}, {37, 2},  {38, 4},  {38, 6}, {39, 5}, {40, 11},
        {41, 1},  {42, 3}};
    for (auto [tag, length] : wrongLengths) {
        cases.push_back({"wrong length", kvb({good, {0, typeProps(0, {attr(tag, Bytes(length, 1)), tail})}}),
                         FORMAT_ERROR});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Items items;
        // Started inside the loop so that output is judged for one file at a time.
        CaptureStdout();
        const int result = load(items, c.file);
        EXPECT_EQ(GetCapturedStdout(), c.versionMessage ? VERSION_MESSAGE : "");
        EXPECT_EQ(result, c.result);
        // Types read before a failure in a type node stay in the table.
        if (Items::dwMinorVersion == 3) {
            // load() sets the version to 0 first, so a minor version of 3 shows that the header
            // was accepted and the good type could be reached.
            EXPECT_EQ(items[1000].clientId, 2000);
        }
    }
}

TEST_F(ItemsKvbErrors, TruncatedFilesFailAtEveryCut)
{
    g_config.capsystem = true;
    // The mix of flags, text, a double and a long run of 0xFF puts cuts inside many kinds of
    // field, including bytes that the writer has to escape.
    const Bytes file = kvb({
        {2, typeProps(0x4FF, {attr(16, u16(1100)), attr(18, text("Box")), attr(23, f64(1.0))})},
        plain(1101, 1201),
        {ITEM_GROUP_RUNE, typeProps(0, {attr(16, u16(1102)), attr(255, Bytes(40, 0xFF))})},
    });
    {
        // The uncut file must load, otherwise the failures below would prove nothing about the
        // cuts.
        Items whole;
        ASSERT_EQ(load(whole, file), 0);
    }
    // Starts with an empty file and ends with one that lacks just its last byte.
    for (size_t cut = 0; cut < file.size(); ++cut) {
        Items items;
        CaptureStdout();
        // Iterator arithmetic is signed, hence the cast from size_t.
        const int result = load(items, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut)));
        // The text is thrown away, since whether the version message appears depends on where the
        // cut falls.
        GetCapturedStdout();
        EXPECT_NE(result, 0) << "cut at " << cut << " of " << file.size();
    }
}

// The walk over the types stops when the next node cannot be read; that must
// not pass for a complete file.
TEST_F(ItemsKvbErrors, BrokenSiblingListReportsTheReadersError)
{
    Bytes junk = kvb({plain(1300, 1400)});
    // The last byte closes the root, so inserting before it puts the junk between the end of the
    // type and the end of the root.
    junk.insert(junk.end() - 1, 0x42); // neither a node start nor an end after the type
    Bytes cut = kvb({plain(1300, 1400)});
    // Removes the byte that closes the root, leaving the type itself complete.
    cut.pop_back(); // the file ends right after the first type

    struct Case {
        const char* what;
        Bytes file;
        int result;
    };
    const Case cases[] = {
        {"junk after a type", junk, FileLoader::ERROR_INVALID_FORMAT},
        {"end of file after a type", cut, FileLoader::ERROR_SEEK_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Items items;
        // The two cases must stay distinguishable: unexpected data is a format error, while
        // running out of file is a seek error.
        EXPECT_EQ(load(items, c.file), c.result);
        EXPECT_EQ(items[1300].clientId, 1400);
    }
}

// ---- items.xml -----------------------------------------------------------

TEST_F(ItemsXml, AppliesTheExtraAttributes)
{
    // Flag bits 5 and 6, pickupable and moveable. They are switched on first so that it shows when
    // questbox clears them.
    const uint32_t pickupMove = (1u << 5) | (1u << 6);
    Items items;
    ASSERT_EQ(load(items, kvb({plain(100, 0, 0, pickupMove), plain(101, 0, 0, pickupMove), plain(102),
                               plain(103, 0, 0, pickupMove)})),
              0);

    CaptureStdout();
    // The presence of questbox is what counts, so even "0" makes the item fixed. Id 65639 is 65536
    // + 103 and must be refused, not wrapped to 103 as operator[] would do. An item without an id
    // is skipped without a message, and for 102 the later element has the last word.
    const bool ok = loadXml(items, "<items>\n"
                                   "  some text\n"
                                   "  <!-- a comment -->\n"
                                   "  <item id=\"100\" questbox=\"0\"/>\n"
                                   "  <item id=\"101\" door=\"1\" charges=\"3\" time=\"600\"/>\n"
                                   "  <item id=\"102\" door=\"5\"/>\n"
                                   "  <item id=\"102\" door=\"0\" charges=\"x\" time=\"-7\"/>\n"
                                   "  <item id=\"104\" door=\"1\"/>\n"
                                   "  <item id=\"65639\" door=\"1\"/>\n"
                                   "  <item questbox=\"1\" door=\"1\"/>\n"
                                   "  <other id=\"103\" questbox=\"1\"/>\n"
                                   "  <item id=\"103\"><item id=\"103\" questbox=\"1\"/></item>\n"
                                   "</items>\n");
    // Unknown ids are reported in document order and do not make the load fail.
    EXPECT_EQ(GetCapturedStdout(), "invalid item 104\ninvalid item 65639\n");
    ASSERT_TRUE(ok);

    EXPECT_FALSE(items[100].pickupable);
    EXPECT_FALSE(items[100].moveable);
    EXPECT_TRUE(items[101].pickupable);
    EXPECT_TRUE(items[101].moveable);
    EXPECT_TRUE(items[101].door);
    EXPECT_EQ(items[101].charges, 3);
    EXPECT_EQ(items[101].time, 600);
    EXPECT_FALSE(items[102].door);
    // Text that is not a number reads as 0, while a negative number is stored as given.
    EXPECT_EQ(items[102].charges, 0);
    EXPECT_EQ(items[102].time, -7);
    // Other elements, and items nested in an item, are not read.
    EXPECT_TRUE(items[103].pickupable);
    EXPECT_TRUE(items[103].moveable);
    // Naming an unknown id must not create an entry for it.
    expectDefaults(items[104]);
}

TEST_F(ItemsXml, RefusedDocuments)
{
    Items items;
    ASSERT_EQ(load(items, kvb({plain(100)})), 0);
    // The four refusals are a wrong root element, a root that is never closed, an empty file and a
    // missing one.
    EXPECT_FALSE(loadXml(items, "<things><item id=\"100\" door=\"1\"/></things>"));
    EXPECT_FALSE(loadXml(items, "<items><item id=\"100\" door=\"1\"/>"));
    EXPECT_FALSE(loadXml(items, ""));
    EXPECT_FALSE(items.loadXMLInfos(dir_.file("absent.xml")));
    // The first two documents both ask for a door on item 100, so this shows that a refused
    // document changes nothing there.
    EXPECT_FALSE(items[100].door);
}

} // namespace

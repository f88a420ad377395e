/*
 * Checks items, containers, teleports and the unique id table against a small set of item types
 * that is loaded once for the whole suite. The tests look types up by number, so the ids in that
 * table and the expectations further down must be changed together. Heap items come from
 * Item::CreateItem and are given back with releaseThing, either by the Made holder or by hand
 * where a container or a second holder is involved. A few tests build an Item directly on the
 * stack when they need no reference counting. Expected texts and XML are compared character by
 * character, so spacing and attribute order count as behaviour.
 */
#include <gtest/gtest.h>

#include <libxml/tree.h>

#include <cstring>
#include <functional>
#include <memory>

#include "actions.h"
#include "container.h"
#include "item.h"
#include "item_fixture.h"

namespace {

// Takes ints so that character literals and plain numbers can share one braced list without
// narrowing errors. Each value is cut to its low 8 bits.
std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// The first operand is taken by value and extended, so the caller's vector stays as it was. It
// joins two 16-bit fields into one payload, such as decay target 3016 followed by 30 seconds.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Armour 16 bits, weight as a double, two unused bytes.
std::vector<uint8_t> armorRecord(int armor, double weight)
{
    std::vector<uint8_t> out = u16le(armor);
    uint8_t raw[8];
    // Copies the double in the host's own byte order. With the 2 armour bytes before it and the 2
    // padding bytes after it the record is 12 bytes long.
    std::memcpy(raw, &weight, 8);
    out.insert(out.end(), raw, raw + 8);
    out.push_back(0);
    out.push_back(0);
    return out;
}

const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;

// The types are loaded before the first test and shared by all of them, so a test may change its
// own items but must leave the type table alone.
class ItemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A row holds id, group, flags, name, weight and raw attributes given as tag and payload.
        // The plate armor has 0 in the weight column because its 120.0 comes from the armour
        // record. The two corpses differ in what they decay to: 3017 turns into a plain item, 3020
        // into another container, which takes a different path in decay().
        std::vector<TestItemType> types = {
            {1, 0, 0, "water"},
            {2, 0, 0, "blood"},
            {100, 1, 0, "grass"},
            {2148, 0, CARRY | F_STACKABLE, "gold coin", 0.1},
            {2152, 0, CARRY | F_STACKABLE, "platinum coin", 0.1},
            {2160, 0, CARRY | F_STACKABLE, "crystal coin", 0.1},
            {3000, 0, CARRY, "sword", 35, {{38, bytes({1, 0, 0, 14, 12})}}},
            {3001, 0, CARRY, "plate armor", 0, {{40, armorRecord(11, 120.0)}}},
            {3002, 6, CARRY, "sudden death", 2.1},
            {3003, 12, CARRY, "vial", 1.8},
            {3004, 11, 0, "pool"},
            {3005, 10, CARRY, "key", 1},
            {3006, 0, CARRY, "ring", 1},
            {3007, 2, CARRY, "bag", 8, {{22, u16le(3)}}},
            {3008, 2, CARRY, "backpack", 18, {{22, u16le(20)}}},
            {3009, 9, CARRY, "letter", 0.5, {{41, u16le(3010)}}},
            {3010, 9, CARRY, "written letter", 0.5},
            {3011, 7, 0, "magic forcefield"},
            {3012, 0, F_ROTATABLE, "chair", 20, {{30, u16le(3013)}}},
            {3013, 0, F_ROTATABLE, "turned chair", 20},
            {3014, 0, F_ROTATABLE, "stone", 0},
            {3015, 0, CARRY, "torch", 5, {{37, cat(u16le(3016), u16le(30))}}},
            {3016, 0, CARRY, "burnt torch", 4},
            {3017, 2, 0, "dead rat", 0, {{37, cat(u16le(3018), u16le(60))}}},
            {3018, 0, 0, "remains"},
            {3019, 0, CARRY, "shield", 50, {{19, bytes({'A', ' ', 'f', 'i', 'n', 'e', ' ', 's', 'h', 'i', 'e', 'l', 'd'})}}},
            {3020, 2, 0, "dead wolf", 0, {{37, cat(u16le(3007), u16le(60))}}},
        };
        ASSERT_EQ(loadTestItemTypes(types), 0);
    }
};

// Creates an item, lets the test adjust it, and releases it afterwards.
struct Made {
    Item* item;
    explicit Made(unsigned short id, unsigned short count = 0) : item(Item::CreateItem(id, count)) {}
    // Gives back the one reference that CreateItem returned. If a test took another with useThing,
    // the item outlives this call.
    ~Made() { item->releaseThing(); }
    // Forwards to the item, so m->call() reaches Item while m.item yields the raw pointer for
    // comparisons and casts.
    Item* operator->() { return item; }
};

} // namespace

TEST_F(ItemTest, LookTexts)
{
    struct Case {
        const char* name;
        unsigned short id;
        unsigned short count;
        // Runs after creation and before either description is built.
        std::function<void(Item*)> setup;
        std::string brief;
        // Left empty when the row does not check the detailed text.
        std::string detailed;
    };
    // A callable that does nothing, so the loop can run setup for each row without testing for an
    // empty std::function.
    auto none = [](Item*) {};
    // Weights are for the whole stack: 35 coins of 0.1 give 3.5 oz, and the wording switches from
    // plural to singular at a count of 1. The item made as 3015 and renumbered to 3007 reads "a
    // bag." with no volume, because changing the id does not turn the object into a Container. The
    // type's own description shows up in the detailed text alone.
    std::vector<Case> cases = {
        {"unknown id", 5000, 0, none, "an item of type 5000.", "an item of type 5000."},
        {"stack of many", 2148, 35, none, "35 gold coins.", "35 gold coins.\nThey weight 3.5 oz."},
        {"stack of one", 2148, 1, none, "a gold coin.", "a gold coin.\nIt weighs 0.1 oz."},
        {"weapon", 3000, 0, none, "a sword (Atk:14 Def:12).", "a sword (Atk:14 Def:12).\nIt weighs 35.0 oz."},
        {"armour", 3001, 0, none, "a plate armor (Arm:11).", "a plate armor (Arm:11).\nIt weighs 120.0 oz."},
        {"rune without charges", 3002, 0, none, "a spell rune for level 0.\nIt's an \"sudden death\" spell (1x).",
         "a spell rune for level 0.\nIt's an \"sudden death\" spell (1x).\nIt weighs 2.1 oz."},
        {"rune with charges", 3002, 3, none, "a spell rune for level 0.\nIt's an \"sudden death\" spell (3x).", ""},
        {"empty fluid container", 3003, 0, none, "a vial. It is empty.", ""},
        {"filled fluid container", 3003, 2, none, "a vial of blood.", "a vial of blood.\nIt weighs 1.8 oz."},
        {"splash without fluid", 3004, 0, none, "a pool of water.", ""},
        {"key", 3005, 0, [](Item* i) { i->setActionId(4711); }, "a key (Key:4711).", ""},
        {"ground", 100, 0, none, "grass.", "grass."},
        {"container", 3008, 0, none, "a backpack (Vol:20).", "a backpack (Vol:20).\nIt weighs 18.0 oz."},
        {"container type changed in place", 3015, 0, [](Item* i) { i->setID(3007); }, "a bag.", ""},
        {"readable empty", 3016, 0, [](Item* i) { i->setReadable(""); }, "a burnt torch\nNothing is written on it.", ""},
        {"readable text", 3016, 0, [](Item* i) { i->setReadable("Hello"); }, "a burnt torch\nYou read: Hello.", ""},
        {"special description", 3019, 0, [](Item* i) { i->setSpecialDescription("a gift from Ann"); },
         "a gift from Ann.", "a gift from Ann.\nIt weighs 50.0 oz."},
        {"type description", 3019, 0, none, "a shield.", "a shield.\nIt weighs 50.0 oz.\nA fine shield"},
    };
    for (const Case& c : cases) {
        // A new item per row keeps one row's action id or text from reaching the next.
        Made m(c.id, c.count);
        c.setup(m.item);
        EXPECT_EQ(m->getDescription(false), c.brief) << c.name;
        if (!c.detailed.empty()) {
            EXPECT_EQ(m->getDescription(true), c.detailed) << c.name;
        }
    }
}

TEST_F(ItemTest, ChargesAndTimeTexts)
{
    xmlNodePtr node = xmlNewNode(nullptr, BAD_CAST "item");
    // Reads one attribute into a new ring and returns its short text. The string is built before
    // the holder releases the ring, so the result does not depend on the item.
    auto withAttrs = [&](const char* name, const char* value) {
        Made m(3006);
        xmlSetProp(node, BAD_CAST name, BAD_CAST value);
        m->unserialize(node);
        // The node is reused for all calls. If the attribute stayed, a later "time" case would
        // also carry the charges of an earlier one.
        xmlUnsetProp(node, BAD_CAST name);
        return m->getDescription(false);
    };
    EXPECT_EQ(withAttrs("charges", "1"), "a ring. \nIt has 1 charge left.");
    EXPECT_EQ(withAttrs("charges", "5"), "a ring. \nIt has 5 charges left.");
    // Time is in milliseconds and is rounded up to whole minutes: 60000 gives 1 and 60001 already
    // gives 2. Below one full minute the text changes instead of showing a number.
    EXPECT_EQ(withAttrs("time", "60000"), "a ring. \nIt has 1 minutes left.");
    EXPECT_EQ(withAttrs("time", "60001"), "a ring. \nIt has 2 minutes left.");
    EXPECT_EQ(withAttrs("time", "59999"), "a ring. \nIt has less than a minute left.");
    xmlFreeNode(node);
}

TEST_F(ItemTest, CountAndSubtypeFollowTheType)
{
    // Stacks are capped at 100, so a request for 250 yields 100, and the weight further down is
    // 100 x 0.1 = 10.0.
    Made coins(2148, 250);
    EXPECT_EQ(coins->getItemCountOrSubtype(), 100);
    // A stack created with count 0 still weighs as much as one coin.
    Made none(2148, 0);
    EXPECT_DOUBLE_EQ(none->getWeight(), 0.1);
    EXPECT_DOUBLE_EQ(coins->getWeight(), 10.0);

    Made plain(3000);
    // A sword is neither stackable nor a fluid or rune, so the value set here does not show and
    // the getter keeps answering 0.
    plain->setItemCountOrSubtype(7);
    EXPECT_EQ(plain->getItemCountOrSubtype(), 0);

    Made vial(3003, 1);
    EXPECT_EQ(vial->getItemCountOrSubtype(), 1);
    Made rune(3002, 5);
    EXPECT_EQ(rune->getItemCountOrSubtype(), 5);
    // For a rune the subtype and the charge count are the same number.
    EXPECT_EQ(rune->getItemCharge(), 5);

    // Created with the low byte of the count.
    Made big(2148, 0x0102);
    // 0x0102 is 258. Cutting it to a byte first leaves 2, whereas applying the cap of 100 first
    // would have left 100.
    EXPECT_EQ(big->getItemCountOrSubtype(), 2);

    struct Worth {
        unsigned short id, count;
        int worth;
    };
    // Coins are worth 1, 100 and 10000 apiece, so 35 platinum make 3500 and 2 crystal make 20000.
    // Anything that is not a coin, like the sword, is worth 0.
    for (Worth w : {Worth{2148, 35, 35}, Worth{2152, 35, 3500}, Worth{2160, 2, 20000}, Worth{3000, 0, 0}}) {
        Made m(w.id, w.count);
        EXPECT_EQ(m->getWorth(), w.worth) << w.id;
    }
}

TEST_F(ItemTest, ScriptKeysAndTexts)
{
    Made a(3000);
    // Action ids below 100 are raised to 100, so 5 becomes 100 while 2000 is kept.
    a->setActionId(5);
    EXPECT_EQ(a->getActionId(), 100);
    a->setActionId(2000);
    EXPECT_EQ(a->getActionId(), 2000);

    // Unique ids have a floor of 1000. Once an item has one it keeps it, which is why the later
    // 5000 has no effect.
    a->setUniqueId(10);
    EXPECT_EQ(a->getUniqueId(), 1000);
    a->setUniqueId(5000);
    EXPECT_EQ(a->getUniqueId(), 1000);
    // The record is filed under the raised number, not under the 10 that was passed in. The
    // assertion stops the test before a null record would be dereferenced.
    ASSERT_NE(ActionScript::getUniqueThing(1000), nullptr);
    EXPECT_EQ(ActionScript::getUniqueThing(1000)->thing, a.item);

    Made letter(3009);
    // A one-character text is ignored and does not use up the blank letter, so the id stays 3009.
    letter->setText("x");
    EXPECT_EQ(letter->getText(), "");
    EXPECT_EQ(letter->getID(), 3009);
    // Storing a real text also switches the letter to the type named by its attribute 41, from
    // 3009 to 3010.
    letter->setText("Dear friend");
    EXPECT_EQ(letter->getText(), "Dear friend");
    EXPECT_EQ(letter->getID(), 3010);
    // Writers follow the same length rule as texts: "A" is dropped and "Ann" is stored.
    letter->setWriter("A");
    EXPECT_EQ(letter->getWriter(), "");
    letter->setWriter("Ann");
    EXPECT_EQ(letter->getWriter(), "Ann");
    letter->clearText();
    EXPECT_EQ(letter->getText(), "");
}

TEST_F(ItemTest, UniqueIdTableNeverHandsOutADestroyedItem)
{
    // Capturing begins before the first id is set, so the comparison also proves that registering
    // an unused id prints nothing.
    testing::internal::CaptureStdout();
    Item* first = Item::CreateItem(3000);
    first->setUniqueId(2001);
    Item* second = Item::CreateItem(3000);
    second->setUniqueId(2001);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Duplicate uniqueId 2001\n");
    // On a duplicate the table keeps pointing to the item that registered first.
    EXPECT_EQ(ActionScript::getUniqueThing(2001)->thing, first);

    // The duplicate going away leaves the first item's record alone.
    second->releaseThing();
    EXPECT_EQ(ActionScript::getUniqueThing(2001)->thing, first);
    first->releaseThing();
    // Releasing the registered item removes its record, so the lookup gives null instead of a
    // pointer to freed memory.
    EXPECT_EQ(ActionScript::getUniqueThing(2001), nullptr);
}

TEST_F(ItemTest, DecayRotateAndIdRules)
{
    Made torch(3015);
    torch->pos = Position(10, 20, 7);
    // The type stores 30 seconds and the item reports milliseconds.
    EXPECT_EQ(torch->getDecayTime(), 30000);
    // When the old and new type can share an object, decay() changes the id in place and returns
    // the same pointer.
    EXPECT_EQ(torch->decay(), torch.item);
    EXPECT_EQ(torch->getID(), 3016);
    // The burnt torch has no decay target, and null tells the caller that nothing is left in its
    // place.
    EXPECT_EQ(torch->decay(), nullptr);

    Made rat(3017);
    rat->pos = Position(5, 6, 7);
    // The rat is a container and its remains are not, so the same object cannot serve. decay()
    // builds a new item at the old position and returns it.
    Item* remains = rat->decay();
    ASSERT_NE(remains, rat.item);
    EXPECT_EQ(remains->getID(), 3018);
    EXPECT_EQ(remains->pos, Position(5, 6, 7));
    EXPECT_EQ(dynamic_cast<Container*>(remains), nullptr);
    // The replacement has its own reference and no holder, so the test gives it back here, while
    // the old corpse is still released by rat.
    remains->releaseThing();

    Made wolf(3020);
    EXPECT_EQ(wolf->decay(), wolf.item); // container into container: in place

    Made removed(3015);
    EXPECT_TRUE(removed->canDecay());
    // Being marked as removed is enough to stop decay, even though the type still has a target.
    removed->isRemoved = true;
    EXPECT_FALSE(removed->canDecay());

    // Both types carry the rotatable flag, but the stone names no type to rotate to, so rotate()
    // refuses.
    Made chair(3012), stone(3014);
    EXPECT_TRUE(chair->rotate());
    EXPECT_EQ(chair->getID(), 3013);
    EXPECT_FALSE(stone->rotate());

    struct Z {
        unsigned short id;
        bool z;
    };
    // These ids are absent from the test's type table, so the answer depends on the number alone.
    // The pair 1709 and 1710 sits on either side of a limit.
    for (Z c : {Z{1646, true}, Z{1709, true}, Z{1710, false}, Z{2595, true}, Z{3900, false}, Z{3938, true}}) {
        Item i(c.id);
        EXPECT_EQ(i.isZItem(), c.z) << c.id;
    }
    Item ring(2207);
    ring.setGlimmer();
    EXPECT_EQ(ring.getID(), 2210);
    // Repeating the call must leave 2210 alone rather than shift the id again.
    ring.setGlimmer();
    EXPECT_EQ(ring.getID(), 2210);
    ring.removeGlimmer();
    EXPECT_EQ(ring.getID(), 2207);
    EXPECT_TRUE(Item(1768).isBed());
    EXPECT_FALSE(Item(1757).isBed());
}

TEST_F(ItemTest, CopyStartsFreshAndTeleportStartsAtOrigin)
{
    Made original(3009);
    original->setText("Some text");
    original->setActionId(300);
    // Takes a second reference, paired with the releaseThing further down, so the original has
    // been used by someone else when it is copied.
    original->useThing();
    Item copy(*original.item);
    EXPECT_EQ(copy.getText(), "Some text");
    EXPECT_EQ(copy.getActionId(), 300);
    // Text and action id are carried over, but the copy starts out as removed and with the default
    // reach of 6.
    EXPECT_TRUE(copy.isRemoved);
    EXPECT_EQ(copy.moveReach, 6);
    original->releaseThing();

    Made tp(3011);
    // Group 7 makes CreateItem build a Teleport. Unlike the copied item above, it does not start
    // as removed.
    Teleport* teleport = dynamic_cast<Teleport*>(tp.item);
    ASSERT_NE(teleport, nullptr);
    EXPECT_EQ(teleport->getDestPos(), Position(0, 0, 0));
    EXPECT_FALSE(tp->isRemoved);
    EXPECT_EQ(tp->moveReach, 6);
}

namespace {
std::string nodeText(xmlNodePtr node)
{
    xmlBufferPtr buffer = xmlBufferCreate();
    // Without a document there is no encoding, so libxml2 writes characters outside ASCII as
    // numeric references. Format 0 adds no indentation or line breaks, which keeps the result on
    // one comparable line.
    xmlNodeDump(buffer, nullptr, node, 0, 0);
    // The content belongs to the buffer, so it is copied into the string before the buffer is
    // freed.
    std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)));
    xmlBufferFree(buffer);
    return out;
}
}

TEST_F(ItemTest, XmlFormRoundTrip)
{
    Made plain(3000);
    // serialize() returns a node that belongs to no document, and the caller frees it. Unset
    // fields leave no attribute behind.
    xmlNodePtr bare = plain->serialize();
    EXPECT_EQ(nodeText(bare), "<item id=\"3000\"/>");
    xmlFreeNode(bare);

    Made letter(3010);
    // Item strings hold one byte per character, here 0xF6 for the o with two dots. The XML side
    // needs UTF-8, so text is converted in both directions.
    letter->setSpecialDescription("A note from J\xf6rg");
    letter->setText("Caf\xe9 at noon");
    letter->setWriter("J\xf6rg");
    letter->setActionId(150);
    letter->setUniqueId(3333);
    xmlNodePtr full = letter->serialize();
    EXPECT_EQ(nodeText(full), "<item id=\"3010\" special_description=\"A note from J&#xF6;rg\" "
                              "text=\"Caf&#xE9; at noon\" writer=\"J&#xF6;rg\" actionId=\"150\" uniqueId=\"3333\"/>");
    // The document holds UTF-8.
    xmlChar* rawWriter = xmlGetProp(full, BAD_CAST "writer");
    // The single byte 0xF6 has become the two bytes C3 B6.
    EXPECT_STREQ(reinterpret_cast<const char*>(rawWriter), "J\xc3\xb6rg");
    xmlFree(rawWriter);
    // The letter is still alive with unique id 3333, so this also shows that an item keeps the
    // number it reads even when another one holds it.
    Item back(3010);
    back.unserialize(full);
    EXPECT_EQ(back.getSpecialDescription(), "A note from J\xf6rg");
    EXPECT_EQ(back.getText(), "Caf\xe9 at noon");
    EXPECT_EQ(back.getWriter(), "J\xf6rg");
    EXPECT_EQ(back.getActionId(), 150);
    EXPECT_EQ(back.getUniqueId(), 3333);
    xmlFreeNode(full);

    // A writer without a text is not written.
    Made writerOnly(3009);
    writerOnly->setWriter("Ann");
    xmlNodePtr w = writerOnly->serialize();
    EXPECT_EQ(nodeText(w), "<item id=\"3009\"/>");
    xmlFreeNode(w);

    Made coins(2148, 42);
    xmlNodePtr c = coins->serialize();
    EXPECT_EQ(nodeText(c), "<item id=\"2148\" count=\"42\"/>");
    xmlFreeNode(c);

    // Read back without the setters' rules, except for the script keys.
    xmlNodePtr in = xmlNewNode(nullptr, BAD_CAST "item");
    xmlSetProp(in, BAD_CAST "text", BAD_CAST "");
    xmlSetProp(in, BAD_CAST "actionId", BAD_CAST "0");
    xmlSetProp(in, BAD_CAST "count", BAD_CAST "300");
    xmlSetProp(in, BAD_CAST "charges", BAD_CAST "-4");
    Item gold(2148);
    // A false result does not mean that nothing was read: the values below were still applied.
    // Action id 0 is raised to 100, while the negative charge count is stored unchanged.
    EXPECT_FALSE(gold.unserialize(in));
    EXPECT_EQ(gold.getActionId(), 100);
    EXPECT_EQ(gold.getItemCountOrSubtype(), 44); // 300 & 0xFF
    EXPECT_EQ(gold.getCharges(), -4);
    xmlFreeNode(in);

    Made tp(3011);
    Teleport* teleport = static_cast<Teleport*>(tp.item);
    xmlNodePtr t = teleport->serialize();
    // A teleport writes its destination even when it is still the origin.
    EXPECT_EQ(nodeText(t), "<item id=\"3011\" destx=\"0\" desty=\"0\" destz=\"0\"/>");
    xmlFreeNode(t);
    teleport->setDestPos(Position(100, 200, 8));
    t = teleport->serialize();
    Teleport again(3011);
    again.unserialize(t);
    EXPECT_EQ(again.getDestPos(), Position(100, 200, 8));
    xmlFreeNode(t);
}

TEST_F(ItemTest, ContainerOrderAndCapacity)
{
    Made bagHolder(3007);
    Container* bag = dynamic_cast<Container*>(bagHolder.item);
    ASSERT_NE(bag, nullptr);
    // The capacity comes from attribute 22 of the type, which is 3 for the bag.
    EXPECT_EQ(bag->capacity(), 3u);

    Item* a = Item::CreateItem(3000);
    Item* b = Item::CreateItem(3001);
    Item* c = Item::CreateItem(3016);
    Item* d = Item::CreateItem(3016);
    EXPECT_FALSE(bag->addItem(nullptr));
    ASSERT_TRUE(bag->addItem(a));
    ASSERT_TRUE(bag->addItem(b));
    // An x of 0xFFFF marks an item that lies in a container rather than on the map.
    EXPECT_EQ(a->pos.x, 0xFFFF);
    // New items go to the front, so b takes slot 0 and pushes a to slot 1.
    EXPECT_EQ(bag->getItem(0), b);
    EXPECT_EQ(bag->getItem(1), a);
    // Takes the item out of slot 1 and puts it in slot 0.
    bag->moveItem(1, 0);
    EXPECT_EQ(bag->getItem(0), a);
    // A source slot beyond the contents is ignored, and reading such a slot gives null.
    bag->moveItem(9, 0);
    EXPECT_EQ(bag->getItem(9), nullptr);
    ASSERT_TRUE(bag->addItem(c));
    EXPECT_FALSE(bag->addItem(d)); // full: the caller keeps it
    EXPECT_EQ(bag->size(), 3u);
    EXPECT_EQ(bag->getSlotNumberByItem(c), 0);
    // 255 stands for "not in this container".
    EXPECT_EQ(bag->getSlotNumberByItem(d), 255);
    EXPECT_FALSE(bag->removeItem(d));
    d->releaseThing();
    ASSERT_TRUE(bag->removeItem(c));
    EXPECT_EQ(bag->size(), 2u);
    // Removal hands the item back to the caller, who must release it. The two items still inside
    // go with the bag.
    c->releaseThing();
}

TEST_F(ItemTest, NestedContainersCountWeighAndRelease)
{
    // Raw pointers are used here because addItem hands each inner item to its container, and
    // releasing the outermost one releases the rest.
    Container* bag = static_cast<Container*>(Item::CreateItem(3007));
    Container* backpack = static_cast<Container*>(Item::CreateItem(3008));
    Container* inner = static_cast<Container*>(Item::CreateItem(3007));
    Item* sword = Item::CreateItem(3000);
    Item* coins = Item::CreateItem(2148, 10);
    Item* torch = Item::CreateItem(3016);
    ASSERT_TRUE(backpack->addItem(sword));
    ASSERT_TRUE(backpack->addItem(coins));
    ASSERT_TRUE(backpack->addItem(inner));
    ASSERT_TRUE(inner->addItem(torch));
    ASSERT_TRUE(bag->addItem(backpack));

    // Counts backpack, sword, coins, inner bag and torch. The stack of 10 coins counts once and
    // the bag itself is left out.
    EXPECT_EQ(bag->getItemHoldingCount(), 5);
    EXPECT_TRUE(bag->isHoldingItem(torch));
    EXPECT_TRUE(bag->isHoldingItem(sword));
    EXPECT_FALSE(bag->isHoldingItem(bag));
    // Slot lookup and removal look at direct contents, while isHoldingItem searches the nested
    // containers too.
    EXPECT_EQ(bag->getSlotNumberByItem(sword), 255);
    EXPECT_FALSE(bag->removeItem(sword));
    // bag 8 + backpack 18 + sword 35 + coins 10 x 0.1 + inner bag 8 + torch 4
    EXPECT_NEAR(bag->getWeight(), 8 + 18 + 35 + 1.0 + 8 + 4, 1e-9);
    // Follows the parents from the inner bag through the backpack to the bag. A container without
    // a parent is its own top.
    EXPECT_EQ(inner->getTopParent(), bag);
    EXPECT_EQ(bag->getTopParent(), bag);

    // Someone else still holds the inner bag: it survives the release of the
    // whole nesting with its parent cleared.
    inner->useThing();
    bag->releaseThing();
    EXPECT_EQ(inner->getParent(), nullptr);
    // The surviving bag still owns its contents, so the torch lives until the last release below.
    EXPECT_TRUE(inner->isHoldingItem(torch));
    inner->releaseThing();
}

#if defined(__SANITIZE_ADDRESS__)
// gcc announces the sanitizer with a macro and clang through __has_feature. The clang check is
// nested because a compiler without __has_feature could not parse it in the same condition.
#define QM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_TEST_ASAN 1
#endif
#endif

#if defined(QM_TEST_ASAN)
#include <sanitizer/asan_interface.h>

// Under AddressSanitizer (gcc's or clang's) items bypass the item pool, so
// that a use after an item's release is caught.
TEST_F(ItemTest, AddressSanitizerSeesAReleasedItem)
{
    Item* item = Item::CreateItem(3000);
    // Keeps the address alone. After the release it is passed to the sanitizer's query and never
    // read through.
    const void* block = item;
    item->releaseThing();
    EXPECT_TRUE(__asan_address_is_poisoned(block));
}
#endif

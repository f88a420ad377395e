// The sample world's character files, item by item, against what the
// character loader makes of them: an attribute that the loader drops or
// stores where nothing of that kind reads it (a rune's charges in
// `charges`, which only worn jewellery spends) shows in the file as meant
// and is lost in the world.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "item.h"
#include "items.h"
#include "tools.h"

namespace {

namespace fs = std::filesystem;

bool isRune(const ItemType& it)
{
    return it.runeMagLevel != -1;
}

// Each attribute of an <item> element the loader reads, and the kinds for
// which the value it stores counts.
struct AttributeRule {
    const char* name;
    const char* kinds; // for the failure message
    std::function<bool(const ItemType&)> counts;
};

const AttributeRule RULES[] = {
    {"id", "every item", [](const ItemType&) { return true; }},
    // The count, the fluid or a rune's charges: one byte that means
    // nothing for any other kind.
    {"count", "stackables, fluid containers, splashes and runes",
     [](const ItemType& it) { return it.stackable || it.isFluidContainer() || it.isSplash() || isRune(it); }},
    // Charges that are spent one a blow: the kinds items.xml gives charges.
    {"charges", "kinds with charges in items.xml", [](const ItemType& it) { return it.charges != 0; }},
    {"time", "kinds with a wearing time in items.xml", [](const ItemType& it) { return it.time != 0; }},
    // Written texts are read and written only through the text window.
    {"text", "readable and writeable kinds", [](const ItemType& it) { return it.rwInfo != 0; }},
    {"writer", "readable and writeable kinds", [](const ItemType& it) { return it.rwInfo != 0; }},
    {"special_description", "every item", [](const ItemType&) { return true; }},
    {"actionId", "every item", [](const ItemType&) { return true; }},
    {"uniqueId", "every item", [](const ItemType&) { return true; }},
    {"destx", "teleports", [](const ItemType& it) { return it.isTeleport(); }},
    {"desty", "teleports", [](const ItemType& it) { return it.isTeleport(); }},
    {"destz", "teleports", [](const ItemType& it) { return it.isTeleport(); }},
};

const AttributeRule* ruleFor(const std::string& name)
{
    for (const AttributeRule& rule : RULES)
        if (name == rule.name)
            return &rule;
    return nullptr;
}

// Every problem of one <item> element and of what it holds, one line each.
void checkItem(xmlNodePtr node, const std::string& where, std::vector<std::string>& problems)
{
    const int id = readXMLNumber(node, "id");
    const ItemType& it = Item::items[id];
    const std::string at = where + " item " + std::to_string(id);
    if (it.id != id || id == 0) {
        problems.push_back(at + ": no such item type");
        return;
    }
    for (xmlAttrPtr attr = node->properties; attr; attr = attr->next) {
        const std::string name = reinterpret_cast<const char*>(attr->name);
        const AttributeRule* rule = ruleFor(name);
        if (!rule)
            problems.push_back(at + " (" + it.name + "): the loader reads no \"" + name + "\"");
        else if (!rule->counts(it))
            problems.push_back(at + " (" + it.name + "): \"" + name + "\" counts only for " + rule->kinds);
    }
    if (xmlHasProp(node, reinterpret_cast<const xmlChar*>("writer")) &&
        !xmlHasProp(node, reinterpret_cast<const xmlChar*>("text")))
        problems.push_back(at + ": a writer without a text");
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        if (!isNamed(child, "inside") || !it.isContainer()) {
            problems.push_back(at + ": the loader reads no <" + reinterpret_cast<const char*>(child->name) +
                               "> in it");
            continue;
        }
        for (xmlNodePtr inner = child->children; inner; inner = inner->next)
            if (isNamed(inner, "item"))
                checkItem(inner, at + " >", problems);
    }
}

// The items of <inventory> slots and of <depots>: one element each.
void checkHolders(xmlNodePtr list, const char* holder, std::vector<std::string>& problems)
{
    for (xmlNodePtr entry = list->children; entry; entry = entry->next) {
        if (!isNamed(entry, holder))
            continue;
        for (xmlNodePtr item = entry->children; item; item = item->next)
            if (isNamed(item, "item"))
                checkItem(item, std::string(holder), problems);
    }
}

} // namespace

TEST(SampleCharacterFiles, EveryItemCarriesOnlyWhatTheLoaderKeepsForItsKind)
{
    const std::string data = std::string(QM_SOURCE_DIR) + "/data/";
    ASSERT_EQ(Item::items.loadFromKvb(data + "items/items.kvb"), 0);
    ASSERT_TRUE(Item::items.loadXMLInfos(data + "items/items.xml"));

    std::set<std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(data + "players"))
        if (entry.path().extension() == ".xml")
            files.insert(entry.path().string());
    ASSERT_GE(files.size(), 7u);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        xmlDocPtr doc = readXMLFile(file);
        ASSERT_NE(doc, nullptr);
        std::vector<std::string> problems;
        for (xmlNodePtr node = xmlDocGetRootElement(doc)->children; node; node = node->next) {
            if (isNamed(node, "inventory"))
                checkHolders(node, "slot", problems);
            else if (isNamed(node, "depots"))
                checkHolders(node, "depot", problems);
        }
        xmlFreeDoc(doc);
        for (const std::string& problem : problems)
            ADD_FAILURE() << problem;
    }
}

// The rule above catches the fault it was written for: a rune whose charges
// stand in `charges`.
TEST(SampleCharacterFiles, ARuneWithChargesInTheJewelleryAttributeIsCaught)
{
    const std::string data = std::string(QM_SOURCE_DIR) + "/data/";
    ASSERT_EQ(Item::items.loadFromKvb(data + "items/items.kvb"), 0);
    ASSERT_TRUE(Item::items.loadXMLInfos(data + "items/items.xml"));
    struct Case {
        const char* element;
        size_t problems;
    };
    const Case cases[] = {
        {R"(<item id="2287" charges="5"/>)", 1},            // missile rune, jewellery's attribute
        {R"(<item id="2287" count="5"/>)", 0},              // as the loader reads it
        {R"(<item id="2197" charges="3"/>)", 0},            // a necklace's charges
        {R"(<item id="2120" count="2"/>)", 1},              // a rope has no count
        {R"(<item id="2597" text="Hello" writer="Ann"/>)", 0}, // a letter's text
        {R"(<item id="2120" text="Hello"/>)", 1},           // a rope holds no text
        {R"(<item id="2120"><inside><item id="2148"/></inside></item>)", 1},
        {R"(<item id="3940"><inside><item id="2266" charges="1"/></inside></item>)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        xmlDocPtr doc = xmlReadMemory(c.element, static_cast<int>(std::string(c.element).size()), nullptr, nullptr,
                                      XML_PARSE_NONET);
        ASSERT_NE(doc, nullptr);
        std::vector<std::string> problems;
        checkItem(xmlDocGetRootElement(doc), "slot", problems);
        xmlFreeDoc(doc);
        EXPECT_EQ(problems.size(), c.problems) << (problems.empty() ? "" : problems.front());
    }
}

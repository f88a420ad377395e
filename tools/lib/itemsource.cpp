/*
 * Turns a text listing of items into a node tree. The text is first cut into blocks, a block being
 * one unindented line plus the indented lines after it, and each block is checked and turned into
 * the version numbers or one item entry. References between items are checked only after the last
 * block, so an item may point to one defined further down. A failure anywhere in parsing is thrown
 * with its line number and becomes the caller's error text in a single place. Writing repeats none
 * of these checks and relies on entries that passed them.
 */
#include "itemsource.h"

#include "nodetree_writer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace {

// addDouble copies the bits of a double straight into the output, so the host's representation is
// the file's.
static_assert(std::numeric_limits<double>::is_iec559, "weights are written as IEEE doubles");

// Attribute tags of an item node.
constexpr uint8_t ATTR_ID = 16;
constexpr uint8_t ATTR_CLIENT = 17;
constexpr uint8_t ATTR_NAME = 18;
constexpr uint8_t ATTR_DESCRIPTION = 19;
constexpr uint8_t ATTR_SPEED = 20;
constexpr uint8_t ATTR_SLOT = 21;
constexpr uint8_t ATTR_MAXITEMS = 22;
constexpr uint8_t ATTR_WEIGHT = 23;
constexpr uint8_t ATTR_RUNEMAGLEVEL = 27;
constexpr uint8_t ATTR_ROTATETO = 30;
constexpr uint8_t ATTR_DECAY = 37;
constexpr uint8_t ATTR_WEAPON = 38;
constexpr uint8_t ATTR_AMMO = 39;
constexpr uint8_t ATTR_ARMOR = 40;
constexpr uint8_t ATTR_WRITEONCE = 41;
constexpr uint8_t ATTR_LIGHT = 42;

constexpr uint8_t ROOT_ATTR_VERSION = 1;
// Three 32-bit version numbers take 12 of these bytes; writeItemSource fills the other 128 with
// zeros.
constexpr uint16_t VERSION_RECORD_SIZE = 140;
// Counted in bytes, not characters, so a multi-byte character uses up more than one.
constexpr size_t MAX_TEXT = 127;

// One row of a table from source words to numbers. Row order matters only for error messages,
// which list the names in that order.
struct Named {
    const char* name;
    uint32_t value;
};

// The number becomes the type given to the item's node. 3, 4 and 5 have no name here, so a source
// cannot ask for them.
constexpr Named GROUPS[] = {
    {"none", 0},       {"ground", 1},     {"container", 2}, {"rune", 6},
    {"teleport", 7},   {"magicfield", 8}, {"writeable", 9}, {"key", 10},
    {"splash", 11},    {"fluid", 12},
};

// parseItem ORs these values together and finds a repeated flag by testing its bits, so no two
// rows may share a bit; otherwise the second would be reported as given twice.
constexpr Named FLAGS[] = {
    {"blocking", ItemSourceFlag::BLOCKING},
    {"blockprojectile", ItemSourceFlag::BLOCK_PROJECTILE},
    {"blockpathfind", ItemSourceFlag::BLOCK_PATHFIND},
    {"allowitemsontop", ItemSourceFlag::ALLOW_ITEMS_ON_TOP},
    {"useable", ItemSourceFlag::USEABLE},
    {"pickupable", ItemSourceFlag::PICKUPABLE},
    {"moveable", ItemSourceFlag::MOVEABLE},
    {"stackable", ItemSourceFlag::STACKABLE},
    {"floorchangedown", ItemSourceFlag::FLOORCHANGE_DOWN},
    {"floorchangenorth", ItemSourceFlag::FLOORCHANGE_NORTH},
    {"floorchangeeast", ItemSourceFlag::FLOORCHANGE_EAST},
    {"floorchangesouth", ItemSourceFlag::FLOORCHANGE_SOUTH},
    {"floorchangewest", ItemSourceFlag::FLOORCHANGE_WEST},
    {"alwaysontop", ItemSourceFlag::ALWAYS_ON_TOP},
    {"readable", ItemSourceFlag::READABLE},
    {"rotatable", ItemSourceFlag::ROTATABLE},
    {"nodecay", ItemSourceFlag::NO_DECAY},
};

// Slot codes as the loader knows them; 5 means nothing and is not offered.
constexpr Named SLOTS[] = {
    {"head", 1},     {"body", 2}, {"legs", 3},     {"backpack", 4},
    {"twohanded", 6}, {"feet", 7}, {"necklace", 8}, {"ring", 9},
};

// The number is the first byte of the weapon record. Ammunition has no row because it has its own
// key and its own shorter record.
constexpr Named WEAPON_KINDS[] = {
    {"none", 0},   {"sword", 1},    {"club", 2}, {"axe", 3},
    {"shield", 4}, {"distance", 5}, {"wand", 6},
};

// Joins a table's names for an error message, as in "head, body, legs". The array size is deduced,
// so a new row shows up in the messages without further change.
template <size_t N>
std::string namesOf(const Named (&table)[N])
{
    std::string out;
    for (const Named& n : table) {
        if (!out.empty()) {
            out += ", ";
        }
        out += n.name;
    }
    return out;
}

// The comparison is exact, so "Head" does not match "head". The result points into the table
// itself, and null means there is no such name.
template <size_t N>
const Named* findName(const Named (&table)[N], const std::string& name)
{
    for (const Named& n : table) {
        if (name == n.name) {
            return &n;
        }
    }
    return nullptr;
}

// A failure at a line of the source.
struct SourceError {
    // Counted from 1, as splitBlocks counts them.
    int line;
    std::string message;
};

// Never returns, so callers can go on to use a pointer or value right after the check that guards
// it. parseItemSource holds the only catch for this type, so the helpers that call this must run
// beneath it.
[[noreturn]] void fail(int line, const std::string& message)
{
    throw SourceError{line, message};
}

// ---------------------------------------------------------------------------
// Lines and tokens

struct Token {
    // The token's own line, which is later than its block's line when the token stands on a
    // continuation line.
    int line = 0;
    // For a bare word this is the word itself: in "item 2148" the id is the key of the second
    // token.
    std::string key;
    bool hasValue = false;
    std::string value;
    // Numbers, listed names and separated lists refuse a quoted value, while name= and
    // description= insist on one.
    bool quoted = false;
};

// One whole statement, a version or an item, with the tokens of its continuation lines already
// joined on.
struct Block {
    int line = 0;  // line of the keyword
    std::vector<Token> tokens;  // the keyword first
};

using textscan::isBlank;

// Appends the line's tokens to the list and gives a scanner error the line number it lacks.
void tokenizeLine(const std::string& line, int lineNumber, std::vector<Token>& tokens)
{
    std::vector<textscan::KeyValueToken> words;
    std::string error;
    if (!textscan::tokenizeKeyValues(line, 0, false, true, words, error)) {
        fail(lineNumber, error);
    }
    for (textscan::KeyValueToken& word : words) {
        // The scanned words are local and not used again, so their strings are moved instead of
        // copied.
        tokens.push_back(Token{lineNumber, std::move(word.key), word.hasValue, std::move(word.value), word.quoted});
    }
}

// For example, an "item 2148 client=3031" line followed by an indented name="coin" gives one block
// of four tokens: item, 2148, client and name.
std::vector<Block> splitBlocks(const std::string& text)
{
    std::vector<Block> blocks;
    int lineNumber = 0;
    for (const std::string& line : textscan::splitLines(text)) {
        // Counted before any line is skipped, so the numbers in messages match the source.
        ++lineNumber;

        std::vector<Token> tokens;
        tokenizeLine(line, lineNumber, tokens);
        // A line without tokens does not end a block, so indented lines after it still continue
        // the same item. Past this point the line has at least one character, which the look at
        // line[0] needs.
        if (tokens.empty()) {
            continue;
        }
        if (isBlank(line[0])) {
            if (blocks.empty()) {
                fail(lineNumber, "an indented line continues a block, but no block has begun");
            }
            // The moved tokens keep their own line numbers, so an error in a continuation names
            // that line and not the start of the item.
            for (Token& token : tokens) {
                blocks.back().tokens.push_back(std::move(token));
            }
            continue;
        }
        Block block;
        block.line = lineNumber;
        block.tokens = std::move(tokens);
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// ---------------------------------------------------------------------------
// Values

uint32_t parseUnsigned(const Token& token, const std::string& what, const std::string& text, uint32_t max)
{
    // The text comes apart from the token because list values are read piece by piece; the token
    // supplies only the line and whether it was quoted.
    const char* begin = text.data();
    const char* end = begin + text.size();
    int base = 10;
    // A bare "0x" is too short for this branch, so it is read as decimal, stops at the x and is
    // refused below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        begin += 2;
    }
    // Read in 64 bits so that a value just past 32 bits, such as 4294967296, is reported as too
    // large. One that overflows 64 bits fails in from_chars and is reported as not a number.
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value, base);
    // from_chars skips no blanks and takes no plus sign, and stopping before the end refuses
    // trailing characters, as in "12a".
    if (token.quoted || begin == end || ec != std::errc() || ptr != end) {
        fail(token.line, what + ": '" + text + "' is not a number");
    }
    if (value > max) {
        fail(token.line, what + ": " + text + " is larger than " + std::to_string(max));
    }
    return static_cast<uint32_t>(value);
}

double parseWeight(const Token& token, const std::string& what, const std::string& text)
{
    double value = 0.0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // The fixed format knows no exponent, so "1e3" stops at the e and is refused. Unlike strtod,
    // from_chars ignores the locale, so the decimal point is a dot everywhere.
    auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::fixed);
    // Demanding a digit first keeps out "-1", ".5", "inf" and "nan", some of which from_chars
    // would accept.
    bool digitsOnly = !text.empty() && (text[0] >= '0' && text[0] <= '9');
    if (token.quoted || !digitsOnly || ec != std::errc() || ptr != end || !std::isfinite(value)) {
        fail(token.line, what + ": '" + text + "' is not a weight (a decimal number such as 12.5)");
    }
    return value;
}

// Gives one part more than there are separators and keeps empty parts: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty part.
std::vector<std::string> splitList(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Splits an unquoted list and checks the number of its parts. What the parts mean is left to the
// caller, and the form text completes the error message.
std::vector<std::string> expectParts(const Token& token, char separator, size_t least, size_t most,
                                     const std::string& form)
{
    std::vector<std::string> parts = splitList(token.value, separator);
    if (token.quoted || parts.size() < least || parts.size() > most) {
        fail(token.line, token.key + " takes " + form);
    }
    // The count alone would pass "1,,3" as three parts, so empty ones are looked for separately.
    for (const std::string& part : parts) {
        if (part.empty()) {
            fail(token.line, token.key + " takes " + form);
        }
    }
    return parts;
}

// The result is never empty; parseItem relies on this to tell a missing name= from a given one.
std::string checkText(const Token& token)
{
    if (!token.quoted) {
        fail(token.line, token.key + " takes a quoted text, as in " + token.key + "=\"...\"");
    }
    if (token.value.empty()) {
        fail(token.line, token.key + " is empty");
    }
    if (token.value.size() > MAX_TEXT) {
        fail(token.line, token.key + " is longer than " + std::to_string(MAX_TEXT) + " bytes");
    }
    return token.value;
}

uint8_t parseShootCode(const Token& token, const std::string& text)
{
    // The code is returned as it was written: 15 stays 15, because the mapping to 14 is the
    // loader's work.
    uint32_t code = parseUnsigned(token, token.key + " shoot code", text, 255);
    // The loader keeps 1..13 and maps 15 to 14; anything else would read as 0.
    if (code == 14 || code > 15) {
        fail(token.line, token.key + ": shoot code " + text + " reads as no shot (use 0..13, or 15 for 14)");
    }
    return static_cast<uint8_t>(code);
}

// ---------------------------------------------------------------------------
// Blocks

void parseVersion(const Block& block, ItemSource& out)
{
    // Indexed 0 for major, 1 for minor and 2 for build, so the three may come in any order but
    // each just once.
    bool seen[3] = {false, false, false};
    for (size_t i = 1; i < block.tokens.size(); ++i) {
        const Token& token = block.tokens[i];
        if (!token.hasValue) {
            fail(token.line, "version takes major=, minor= and build=, not '" + token.key + "'");
        }
        int index = token.key == "major" ? 0 : token.key == "minor" ? 1 : token.key == "build" ? 2 : -1;
        if (index < 0) {
            fail(token.line, "version takes major=, minor= and build=, not '" + token.key + "'");
        }
        if (seen[index]) {
            fail(token.line, "version: " + token.key + " given twice");
        }
        seen[index] = true;
        // The conditional below yields the chosen field itself, not a copy, so the assignment
        // lands in the source.
        uint32_t value = parseUnsigned(token, "version " + token.key, token.value, 0xFFFFFFFFu);
        (index == 0 ? out.majorVersion : index == 1 ? out.minorVersion : out.buildNumber) = value;
    }
    // A missing number has no token to point at, so the block's first line is named.
    if (!seen[0] || !seen[1] || !seen[2]) {
        fail(block.line, "version needs major=, minor= and build=");
    }
}

// Works in two steps: the tokens are read in any order, then the rules that need the whole item
// are checked, such as required keys, weapon against ammo and where the weight goes.
ItemSourceEntry parseItem(const Block& block)
{
    ItemSourceEntry item;
    item.line = block.line;
    // The id must be a bare word, so "item name=..." is refused here instead of having its key
    // read as a number.
    if (block.tokens.size() < 2 || block.tokens[1].hasValue) {
        fail(block.line, "item needs its id first, as in: item 2148 name=\"...\"");
    }
    const Token& idToken = block.tokens[1];
    uint32_t id = parseUnsigned(idToken, "item id", idToken.key, 0xFFFF);
    if (id == 0) {
        fail(idToken.line, "item id 0 is not an item");
    }
    // Both ends are open: 20001 to 20099 are refused, 20005 for instance because it would load as
    // 5, while 20000 and 20100 pass.
    if (id > 20000 && id < 20100) {
        fail(idToken.line, "item id " + idToken.key + " would load as " + std::to_string(id - 20000));
    }
    item.id = static_cast<uint16_t>(id);

    bool hasClient = false;
    bool armorWeight = false;  // armor= carried its own weight
    // Maps each key to its line. It finds repeated keys, and later lets a conflict between two
    // keys point at one of them.
    std::map<std::string, int> seen;
    for (size_t i = 2; i < block.tokens.size(); ++i) {
        const Token& token = block.tokens[i];
        if (!token.hasValue) {
            fail(token.line, "'" + token.key + "' is not key=value (a new item begins with 'item' at the start of a line)");
        }
        // emplace inserts nothing when the key is already there, and its second result tells so.
        if (!seen.emplace(token.key, token.line).second) {
            fail(token.line, token.key + " given twice for item " + std::to_string(item.id));
        }
        const std::string& key = token.key;
        const std::string& value = token.value;

        if (key == "group") {
            // A quoted value counts as unknown even if the word inside the quotes is in the table.
            const Named* group = token.quoted ? nullptr : findName(GROUPS, value);
            if (!group) {
                fail(token.line, "unknown group '" + value + "' (known: " + namesOf(GROUPS) + ")");
            }
            item.group = static_cast<uint8_t>(group->value);
        } else if (key == "client") {
            item.clientId = static_cast<uint16_t>(parseUnsigned(token, key, value, 0xFFFF));
            if (item.clientId == 0) {
                fail(token.line, "client id 0 is not a client id");
            }
            hasClient = true;
        } else if (key == "name") {
            item.name = checkText(token);
        } else if (key == "description") {
            item.description = checkText(token);
        } else if (key == "flags") {
            for (const std::string& name : expectParts(token, ',', 1, 32, "flag names separated by commas")) {
                const Named* flag = findName(FLAGS, name);
                if (!flag) {
                    fail(token.line, "unknown flag '" + name + "' (known: " + namesOf(FLAGS) + ")");
                }
                // Repeats are errors instead of being merged, so "useable,useable" fails at the
                // second word.
                if (item.flags & flag->value) {
                    fail(token.line, "flag " + name + " given twice");
                }
                item.flags |= flag->value;
            }
        } else if (key == "speed") {
            // The optional fields keep a given 0 apart from a missing key: speed=0 still writes a
            // speed attribute.
            item.speed = static_cast<uint16_t>(parseUnsigned(token, key, value, 0xFFFF));
        } else if (key == "slot") {
            const Named* slot = token.quoted ? nullptr : findName(SLOTS, value);
            if (!slot) {
                fail(token.line, "unknown slot '" + value + "' (known: " + namesOf(SLOTS) + ")");
            }
            item.slot = static_cast<uint16_t>(slot->value);
        } else if (key == "maxitems") {
            item.maxItems = static_cast<uint16_t>(parseUnsigned(token, key, value, 0xFFFF));
        } else if (key == "weight") {
            item.weight = parseWeight(token, key, value);
        } else if (key == "runemaglevel") {
            item.runeMagLevel = static_cast<uint16_t>(parseUnsigned(token, key, value, 0xFFFF));
        } else if (key == "rotateto") {
            item.rotateTo = static_cast<uint16_t>(parseUnsigned(token, key, value, 0xFFFF));
        } else if (key == "decay") {
            // decay=2149/60 gives target 2149 after 60 seconds. Whether the target exists is
            // checked once all items are known.
            auto parts = expectParts(token, '/', 2, 2, "TO/SECONDS (TO 0: the item vanishes)");
            item.decayTo = static_cast<uint16_t>(parseUnsigned(token, "decay target", parts[0], 0xFFFF));
            item.decaySeconds = static_cast<uint16_t>(parseUnsigned(token, "decay seconds", parts[1], 0xFFFF));
        } else if (key == "weapon") {
            auto parts = expectParts(token, ',', 5, 5, "KIND,AMMOKIND,SHOOTCODE,ATTACK,DEFENSE");
            const Named* kind = findName(WEAPON_KINDS, parts[0]);
            if (!kind) {
                fail(token.line, "unknown weapon kind '" + parts[0] + "' (known: " + namesOf(WEAPON_KINDS) +
                                     "; ammunition is ammo=)");
            }
            // Braced initialisers are evaluated from left to right, so with several bad parts the
            // leftmost is the one reported.
            item.weapon = ItemSourceEntry::Weapon{
                static_cast<uint8_t>(kind->value),
                static_cast<uint8_t>(parseUnsigned(token, "weapon ammunition kind", parts[1], 255)),
                parseShootCode(token, parts[2]),
                static_cast<uint8_t>(parseUnsigned(token, "weapon attack", parts[3], 255)),
                static_cast<uint8_t>(parseUnsigned(token, "weapon defense", parts[4], 255)),
            };
        } else if (key == "ammo") {
            auto parts = expectParts(token, ',', 3, 3, "AMMOKIND,SHOOTCODE,ATTACK");
            item.ammo = ItemSourceEntry::Ammo{
                static_cast<uint8_t>(parseUnsigned(token, "ammunition kind", parts[0], 255)),
                parseShootCode(token, parts[1]),
                static_cast<uint8_t>(parseUnsigned(token, "ammunition attack", parts[2], 255)),
            };
        } else if (key == "armor") {
            auto parts = expectParts(token, ',', 1, 2, "ARMOR or ARMOR,WEIGHT");
            // The weight stays 0.0 for now, because a weight= key may still follow; the two are
            // brought together after the loop.
            ItemSourceEntry::Armor armor{static_cast<uint16_t>(parseUnsigned(token, key, parts[0], 0xFFFF)), 0.0};
            if (parts.size() == 2) {
                armor.weight = parseWeight(token, "armor weight", parts[1]);
                armorWeight = true;
            }
            item.armor = armor;
        } else if (key == "writeonce") {
            item.writeOnce = static_cast<uint16_t>(parseUnsigned(token, key, value, 0xFFFF));
        } else if (key == "light") {
            auto parts = expectParts(token, ',', 2, 2, "LEVEL,COLOR");
            item.lightLevel = static_cast<uint16_t>(parseUnsigned(token, "light level", parts[0], 0xFFFF));
            item.lightColor = static_cast<uint16_t>(parseUnsigned(token, "light color", parts[1], 0xFFFF));
        } else {
            fail(token.line, "unknown key '" + key + "'");
        }
    }

    if (!hasClient) {
        fail(block.line, "item " + std::to_string(item.id) + " has no client=");
    }
    // Since checkText refuses an empty text, an empty name can only mean that the key was missing.
    if (item.name.empty()) {
        fail(block.line, "item " + std::to_string(item.id) + " has no name=");
    }
    if (item.weapon && item.ammo) {
        fail(seen["ammo"], "item " + std::to_string(item.id) + " is given both weapon= and ammo=");
    }
    if (item.armor) {
        // The armour record carries the weight (the loader takes it from
        // there), so an armour item writes no separate weight attribute.
        if (armorWeight && item.weight) {
            // The key is certain to be in the map here, so the lookup finds its line and does not
            // insert a zero.
            fail(seen["armor"], "item " + std::to_string(item.id) +
                                    " gives its weight twice (weight= and armor=ARMOR,WEIGHT)");
        }
        // Either spelling fills both fields: armor=10,100 sets the weight to 100, and weight=100
        // with armor=10 sets the armour's weight to 100. With neither, the armour record carries
        // 0.
        if (armorWeight) {
            item.weight = item.armor->weight;
        } else if (item.weight) {
            item.armor->weight = *item.weight;
        }
    }
    return item;
}

void checkReference(const std::map<uint16_t, int>& ids, const ItemSourceEntry& item, const char* what,
                    uint16_t target)
{
    // Needs the finished id map, or references to later items would fail. The entry does not keep
    // the lines of its keys, so the message names the item's first line.
    if (ids.find(target) == ids.end()) {
        fail(item.line, "item " + std::to_string(item.id) + ": " + what + " " + std::to_string(target) +
                            " is not defined");
    }
}

// ---------------------------------------------------------------------------
// Output

void addDouble(NodeTreeWriter& writer, double value)
{
    // Shifting the bits out puts the low byte first whatever the host's byte order: 1.0 is
    // 0x3FF0000000000000 and becomes six zero bytes, then F0 and 3F.
    uint64_t bits = std::bit_cast<uint64_t>(value);
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    writer.addBytes(bytes, sizeof(bytes));
}

void addAttrHeader(NodeTreeWriter& writer, uint8_t tag, uint16_t length)
{
    // The length counts only the data after this header, and the caller must then add exactly that
    // many bytes, or a reader going by the lengths would lose its place.
    writer.addU8(tag);
    writer.addU16(length);
}

void addU16Attr(NodeTreeWriter& writer, uint8_t tag, uint16_t value)
{
    addAttrHeader(writer, tag, 2);
    writer.addU16(value);
}

void addTextAttr(NodeTreeWriter& writer, uint8_t tag, const std::string& text)
{
    // The text has no terminator; its length alone marks the end. checkText's limit of 127 bytes
    // fits the 16-bit length easily.
    addAttrHeader(writer, tag, static_cast<uint16_t>(text.size()));
    writer.addBytes(text.data(), text.size());
}

}  // namespace

// On failure only the error text is set and out keeps what it held before.
bool parseItemSource(const std::string& text, ItemSource& out, std::string& error)
{
    try {
        ItemSource source;
        bool hasVersion = false;
        std::map<uint16_t, int> ids;      // id to its line
        std::map<uint16_t, int> clients;  // client id to its line
        // The whole text is split before the first block is read, so a scanner error on a late
        // line is reported ahead of a wrong value on an early one.
        for (const Block& block : splitBlocks(text)) {
            const Token& keyword = block.tokens[0];
            // The hasValue test refuses "item=5", whose key alone would look right.
            if (keyword.hasValue || (keyword.key != "version" && keyword.key != "item")) {
                fail(block.line, "a line starts with 'version' or 'item' (or is indented to continue an item), not '" +
                                     keyword.key + "'");
            }
            if (keyword.key == "version") {
                if (hasVersion) {
                    fail(block.line, "version given twice");
                }
                if (!source.items.empty()) {
                    fail(block.line, "version comes before the first item");
                }
                parseVersion(block, source);
                hasVersion = true;
                continue;
            }
            if (!hasVersion) {
                fail(block.line, "the source begins with its version line, as in: version major=1 minor=3 build=1");
            }
            ItemSourceEntry item = parseItem(block);
            // emplace leaves the earlier entry in place, so at->second is the line of the first
            // definition.
            if (auto [at, fresh] = ids.emplace(item.id, item.line); !fresh) {
                fail(item.line, "item " + std::to_string(item.id) + " is already defined on line " +
                                    std::to_string(at->second));
            }
            // Client ids must be unique too, so two items cannot share one appearance number.
            if (auto [at, fresh] = clients.emplace(item.clientId, item.line); !fresh) {
                fail(item.line, "client id " + std::to_string(item.clientId) + " is already used on line " +
                                    std::to_string(at->second));
            }
            source.items.push_back(std::move(item));
        }
        if (!hasVersion) {
            // Reached only when the text holds no blocks at all, so there is no better line to
            // name than the first.
            fail(1, "the source has no version line, as in: version major=1 minor=3 build=1");
        }
        // A second pass, because a target may be defined after the item that names it. A rotateto
        // or writeonce of 0 fails here, as no item can have id 0.
        for (const ItemSourceEntry& item : source.items) {
            if (item.rotateTo) {
                checkReference(ids, item, "rotateto", *item.rotateTo);
            }
            // Target 0 means that the item vanishes, so there is nothing to look up.
            if (item.decayTo && *item.decayTo != 0) {
                checkReference(ids, item, "decay target", *item.decayTo);
            }
            if (item.writeOnce) {
                checkReference(ids, item, "writeonce", *item.writeOnce);
            }
        }
        // Assigned only after the last check, so the caller never sees a half-read source.
        out = std::move(source);
        return true;
    } catch (const SourceError& e) {
        error = "line " + std::to_string(e.line) + ": " + e.message;
        return false;
    }
}

// Writes a root node with the version record and, inside it, one child node per item in source
// order. Attributes follow one another as tag, length and data, and a key that was not given
// leaves no attribute.
void writeItemSource(const ItemSource& source, NodeTreeWriter& writer)
{
    writer.startNode(0);
    writer.addU32(0);
    writer.addU8(ROOT_ATTR_VERSION);
    writer.addU16(VERSION_RECORD_SIZE);
    writer.addU32(source.majorVersion);
    writer.addU32(source.minorVersion);
    writer.addU32(source.buildNumber);
    // 140 less the 12 bytes just written leaves 128 zeros, which brings the record to its
    // announced length.
    const std::vector<uint8_t> reserved(VERSION_RECORD_SIZE - 12, 0);
    writer.addBytes(reserved);

    for (const ItemSourceEntry& item : source.items) {
        writer.startNode(item.group);
        writer.addU32(item.flags);
        // The id comes first: a name read before it is not indexed by name.
        addU16Attr(writer, ATTR_ID, item.id);
        addU16Attr(writer, ATTR_CLIENT, item.clientId);
        addTextAttr(writer, ATTR_NAME, item.name);
        if (item.description) {
            addTextAttr(writer, ATTR_DESCRIPTION, *item.description);
        }
        if (item.speed) {
            addU16Attr(writer, ATTR_SPEED, *item.speed);
        }
        if (item.slot) {
            addU16Attr(writer, ATTR_SLOT, *item.slot);
        }
        if (item.maxItems) {
            addU16Attr(writer, ATTR_MAXITEMS, *item.maxItems);
        }
        // An armour item's weight goes out in the armour record below; parseItem has already made
        // the two agree.
        if (item.weight && !item.armor) {
            addAttrHeader(writer, ATTR_WEIGHT, 8);
            addDouble(writer, *item.weight);
        }
        if (item.runeMagLevel) {
            addU16Attr(writer, ATTR_RUNEMAGLEVEL, *item.runeMagLevel);
        }
        if (item.rotateTo) {
            addU16Attr(writer, ATTR_ROTATETO, *item.rotateTo);
        }
        if (item.decayTo) {
            // The four bytes are two 16-bit values, the target and then the seconds.
            addAttrHeader(writer, ATTR_DECAY, 4);
            writer.addU16(*item.decayTo);
            writer.addU16(item.decaySeconds.value_or(0));
        }
        if (item.weapon) {
            const auto& w = *item.weapon;
            // The order of the array is the order in the file, whatever the order of the struct's
            // fields.
            const uint8_t bytes[5] = {w.kind, w.ammoKind, w.shootCode, w.attack, w.defense};
            addAttrHeader(writer, ATTR_WEAPON, sizeof(bytes));
            writer.addBytes(bytes, sizeof(bytes));
        }
        if (item.ammo) {
            const auto& a = *item.ammo;
            const uint8_t bytes[3] = {a.ammoKind, a.shootCode, a.attack};
            addAttrHeader(writer, ATTR_AMMO, sizeof(bytes));
            writer.addBytes(bytes, sizeof(bytes));
        }
        if (item.armor) {
            // Twelve bytes: two for the armour value, eight for the weight and two zeros at the
            // end.
            addAttrHeader(writer, ATTR_ARMOR, 12);
            writer.addU16(item.armor->armor);
            addDouble(writer, item.armor->weight);
            writer.addU16(0);
        }
        if (item.writeOnce) {
            addU16Attr(writer, ATTR_WRITEONCE, *item.writeOnce);
        }
        if (item.lightLevel) {
            addAttrHeader(writer, ATTR_LIGHT, 4);
            writer.addU16(*item.lightLevel);
            writer.addU16(item.lightColor.value_or(0));
        }
        writer.endNode();
    }
    // Closes the root, which stayed open through the loop so that the items became its children.
    writer.endNode();
}

// Parses everything before the first write, so a source with an error leaves the writer untouched.
bool compileItemSource(const std::string& text, NodeTreeWriter& writer, std::string& error)
{
    ItemSource source;
    if (!parseItemSource(text, source, error)) {
        return false;
    }
    // With a node still open, the root would end up as a child inside it instead of starting a
    // tree.
    if (writer.openNodes() != 0) {
        error = "the writer has a node open";
        return false;
    }
    try {
        writeItemSource(source, writer);
    } catch (const std::logic_error& e) {
        // Unlike the two failures above, this one comes after writing has begun, so the writer may
        // already hold part of the tree.
        error = std::string("the writer cannot take the file: ") + e.what();
        return false;
    }
    return true;
}

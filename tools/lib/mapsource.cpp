/*
 * Turns the text source of a map into MapData and writes that in two forms, the binary KVBM tree
 * and XML. Parser reads line by line, checks every item against the item source and collects tiles
 * in a map sorted by floor and tile area. What depends on the whole map, such as teleport targets,
 * is checked after the last line. Any error is thrown as a SourceError and becomes a message in
 * parseMapSource. KvbmMapWriter can also be fed tile by tile: construct it, call addTile for each
 * tile, then finish.
 */
#include "mapsource.h"

#include "itemsource.h"
#include "nodetree_writer.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

namespace {

// Node types and attribute tags of the KVBM form.
constexpr uint8_t NODE_ROOT = 0;
constexpr uint8_t NODE_MAP_DATA = 2;
constexpr uint8_t NODE_TILE_AREA = 4;
constexpr uint8_t NODE_TILE = 5;
constexpr uint8_t NODE_ITEM = 6;

constexpr uint8_t ATTR_DESCRIPTION = 1;
constexpr uint8_t ATTR_TILE_FLAGS = 3;
constexpr uint8_t ATTR_ACTION_ID = 4;
constexpr uint8_t ATTR_UNIQUE_ID = 5;
constexpr uint8_t ATTR_TEXT = 6;
constexpr uint8_t ATTR_SPECIAL_DESCRIPTION = 7;
constexpr uint8_t ATTR_TELEPORT_DEST = 8;
constexpr uint8_t ATTR_ITEM = 9;
constexpr uint8_t ATTR_DEPOT_ID = 10;
constexpr uint8_t ATTR_SPAWN_FILE = 11;
constexpr uint8_t ATTR_RUNE_CHARGES = 12;

constexpr uint32_t TILE_FLAG_PZ = 1;

// Item groups of the item source.
constexpr uint8_t GROUP_GROUND = 1;
constexpr uint8_t GROUP_CONTAINER = 2;
constexpr uint8_t GROUP_RUNE = 6;
constexpr uint8_t GROUP_TELEPORT = 7;
constexpr uint8_t GROUP_SPLASH = 11;
constexpr uint8_t GROUP_FLUID = 12;

// Used for containers whose entry in the item source gives no maxItems.
constexpr uint16_t DEFAULT_CAPACITY = 8;
constexpr int MAX_FLOOR = 15;

}  // namespace

// ---------------------------------------------------------------------------
// KVBM form

KvbmMapWriter::KvbmMapWriter(NodeTreeWriter& writer, const MapHeader& header) : writer_(writer)
{
    // The root and map data nodes stay open after the constructor; tile areas are added inside
    // them, and finish closes both.
    writer_.startNode(NODE_ROOT);
    writer_.addU32(0);  // format version
    writer_.addU32(0);  // not read
    writer_.addU32(header.itemsMajorVersion);
    writer_.addU32(header.itemsMinorVersion);
    writer_.startNode(NODE_MAP_DATA);
    if (header.description) {
        writer_.addU8(ATTR_DESCRIPTION);
        writer_.addString(*header.description);
    }
    if (header.spawnFile) {
        writer_.addU8(ATTR_SPAWN_FILE);
        writer_.addString(*header.spawnFile);
    }
}

// Tiles of one area have to come one after the other. The writer remembers only the area it has
// open, so coming back to an earlier one would start a second node for it.
void KvbmMapWriter::addTile(const MapTile& tile)
{
    if (finished_) {
        throw std::logic_error("the map is already finished");
    }
    MapPosition area = tileAreaOf(tile.pos);
    // The first tile opens an area without closing one; after that a node is closed and opened
    // only when the area changes.
    if (!areaOpen_ || !(area == area_)) {
        if (areaOpen_) {
            writer_.endNode();
        }
        writer_.startNode(NODE_TILE_AREA);
        writer_.addU16(area.x);
        writer_.addU16(area.y);
        writer_.addU8(area.z);
        area_ = area;
        areaOpen_ = true;
    }
    writer_.startNode(NODE_TILE);
    // Positions inside an area take one byte each, so the area's corner may lie at most 255
    // squares west and north of the tile.
    writer_.addU8(static_cast<uint8_t>(tile.pos.x - area.x));
    writer_.addU8(static_cast<uint8_t>(tile.pos.y - area.y));
    if (tile.pz) {
        writer_.addU8(ATTR_TILE_FLAGS);
        writer_.addU32(TILE_FLAG_PZ);
    }
    if (tile.ground != 0) {
        // The ground is an attribute of the tile and not a child node, so it is written before the
        // items.
        writer_.addU8(ATTR_ITEM);
        writer_.addU16(tile.ground);  // grounds take no count byte
    }
    for (const MapItem& item : tile.items) {
        addItem(item);
    }
    writer_.endNode();
}

// Calls itself for contents, so a container's node encloses the nodes of what it holds, to any
// depth.
void KvbmMapWriter::addItem(const MapItem& item)
{
    writer_.startNode(NODE_ITEM);
    writer_.addU16(item.id);
    // The count has no tag in front of it, so it must come right after the id, and only for kinds
    // of item that carry one. parseItem sets it for stackable and fluid items and leaves it unset
    // for the rest.
    if (item.count) {
        writer_.addU8(*item.count);
    }
    if (item.actionId != 0) {
        writer_.addU8(ATTR_ACTION_ID);
        writer_.addU16(item.actionId);
    }
    if (item.uniqueId != 0) {
        writer_.addU8(ATTR_UNIQUE_ID);
        writer_.addU16(item.uniqueId);
    }
    if (item.text) {
        writer_.addU8(ATTR_TEXT);
        writer_.addString(*item.text);
    }
    if (item.specialDescription) {
        writer_.addU8(ATTR_SPECIAL_DESCRIPTION);
        writer_.addString(*item.specialDescription);
    }
    if (item.teleportDest) {
        writer_.addU8(ATTR_TELEPORT_DEST);
        writer_.addU16(item.teleportDest->x);
        writer_.addU16(item.teleportDest->y);
        writer_.addU8(item.teleportDest->z);
    }
    if (item.depotId) {
        writer_.addU8(ATTR_DEPOT_ID);
        writer_.addU16(*item.depotId);
    }
    if (item.runeCharges) {
        writer_.addU8(ATTR_RUNE_CHARGES);
        writer_.addU8(*item.runeCharges);
    }
    // Each item read into a container goes to its front, so the last one
    // written ends in slot 0.
    for (auto it = item.contents.rbegin(); it != item.contents.rend(); ++it) {
        addItem(*it);
    }
    writer_.endNode();
}

// A second call does nothing, so the two outer nodes are closed once only. After it addTile
// throws.
void KvbmMapWriter::finish()
{
    if (finished_) {
        return;
    }
    if (areaOpen_) {
        writer_.endNode();
        areaOpen_ = false;
    }
    writer_.endNode();  // map data
    writer_.endNode();  // root
    finished_ = true;
}

// Relies on map.tiles being grouped by tile area, as Parser::parse delivers them.
void writeMapKvbm(const MapData& map, NodeTreeWriter& writer)
{
    KvbmMapWriter out(writer, map.header);
    for (const MapTile& tile : map.tiles) {
        out.addTile(tile);
    }
    out.finish();
}

// ---------------------------------------------------------------------------
// XML form

namespace {

// A Latin-1 text as the value of an attribute: UTF-8, with the markup
// characters and line breaks written as references.
void appendAttributeText(std::string& out, const std::string& text)
{
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // An XML reader turns a bare line break or tab in an attribute into a blank; the reference
        // keeps it.
        case '\n': out += "&#10;"; break;
        case '\t': out += "&#9;"; break;
        default:
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                // Latin-1 codes equal the Unicode code points, so two bytes are enough for the
                // upper half: 0xE9 becomes 0xC3 0xA9.
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    }
}

void appendAttribute(std::string& out, const char* name, unsigned long value)
{
    out += ' ';
    out += name;
    out += "=\"";
    out += std::to_string(value);
    out += '"';
}

void appendAttribute(std::string& out, const char* name, const std::string& text)
{
    out += ' ';
    out += name;
    out += "=\"";
    appendAttributeText(out, text);
    out += '"';
}

// Adds the item and, through itself, its contents as one unbroken run of text without blanks or
// line breaks between elements.
void appendItemXml(std::string& out, const MapItem& item)
{
    out += "<item";
    appendAttribute(out, "id", item.id);
    if (item.specialDescription) {
        appendAttribute(out, "special_description", *item.specialDescription);
    }
    if (item.text) {
        appendAttribute(out, "text", *item.text);
    }
    // The reader's count is the count or fluid kind, and a rune's charges.
    uint8_t count = item.count ? *item.count : item.runeCharges ? *item.runeCharges : 0;
    // A zero is left out here, while the KVBM form still writes its count byte: an empty fluid
    // container has count 0 and no count attribute.
    if (count != 0) {
        appendAttribute(out, "count", count);
    }
    if (item.actionId != 0) {
        appendAttribute(out, "actionId", item.actionId);
    }
    if (item.uniqueId != 0) {
        appendAttribute(out, "uniqueId", item.uniqueId);
    }
    if (item.teleportDest) {
        appendAttribute(out, "destx", item.teleportDest->x);
        appendAttribute(out, "desty", item.teleportDest->y);
        appendAttribute(out, "destz", item.teleportDest->z);
    }
    if (item.depotId) {
        appendAttribute(out, "depot", *item.depotId);
    }
    if (item.contents.empty()) {
        out += "/>";
        return;
    }
    // Contents go to the container's front one after the other, as in the
    // KVBM form: the last one listed ends in slot 0.
    out += "><inside>";
    for (auto it = item.contents.rbegin(); it != item.contents.rend(); ++it) {
        appendItemXml(out, *it);
    }
    out += "</inside></item>";
}

}  // namespace

// Of the header only the size and the spawn file go into this form. The description and the item
// versions are written by the KVBM form, which in turn carries no size.
std::string writeMapXml(const MapData& map)
{
    std::string out = "<?xml version=\"1.0\"?>\n<map";
    appendAttribute(out, "width", map.header.width);
    appendAttribute(out, "height", map.header.height);
    if (map.header.spawnFile) {
        appendAttribute(out, "spawnfile", *map.header.spawnFile);
    }
    out += ">\n";
    for (const MapTile& tile : map.tiles) {
        // One tile a line and nothing between the elements inside it: the
        // reader takes an item's first child node as its "inside".
        out += "<tile";
        appendAttribute(out, "x", tile.pos.x);
        appendAttribute(out, "y", tile.pos.y);
        appendAttribute(out, "z", tile.pos.z);
        if (tile.ground != 0) {
            appendAttribute(out, "ground", tile.ground);
        }
        if (tile.pz) {
            out += " pz=\"1\"";
        }
        if (tile.items.empty()) {
            out += "/>\n";
            continue;
        }
        out += '>';
        // The reader appends items in file order: always-on-top items after
        // the top items, the others after the down items, where the first is
        // the topmost. The KVBM reader puts every down item in front, so the
        // down items are listed the other way round to give the same stack.
        for (const MapItem& item : tile.items) {
            // With A and D always on top and B and C not, items A, B, C, D are listed as A, D, C,
            // B.
            if (item.onTop) {
                appendItemXml(out, item);
            }
        }
        for (auto it = tile.items.rbegin(); it != tile.items.rend(); ++it) {
            if (!it->onTop) {
                appendItemXml(out, *it);
            }
        }
        out += "</tile>\n";
    }
    out += "</map>\n";
    return out;
}

// ---------------------------------------------------------------------------
// Source

namespace {

// Thrown by fail and caught in parseMapSource, so the parsing methods need no error results of
// their own.
struct SourceError {
    int line;
    std::string message;
};

// Marked as not returning, so code after a failed check can rely on what the check established.
[[noreturn]] void fail(int line, const std::string& message)
{
    throw SourceError{line, message};
}

using textscan::isBlank;

using Token = textscan::KeyValueToken;

// Words, key=value pairs and quoted texts from position i on; a '#' that
// starts a word begins a comment.
std::vector<Token> tokenize(const std::string& line, size_t i, int lineNumber)
{
    // The scanner reports an error without a line, which is added here.
    std::vector<Token> tokens;
    std::string error;
    if (!textscan::tokenizeKeyValues(line, i, true, false, tokens, error)) {
        fail(lineNumber, error);
    }
    return tokens;
}

// Both errors name what and the offending text. A number too large for 64 bits is reported as no
// number, a smaller one outside min..max with the range. Callers cast the result to a narrower
// type, so max has to fit that type.
uint32_t parseNumber(const std::string& text, const std::string& what, uint32_t min, uint32_t max, int line)
{
    uint64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // The conversion must use up the whole text; signs, blanks and trailing letters are refused.
    if (begin == end || ec != std::errc() || ptr != end) {
        fail(line, what + ": '" + text + "' is not a number");
    }
    if (value < min || value > max) {
        fail(line, what + " runs from " + std::to_string(min) + " to " + std::to_string(max) + ", not " + text);
    }
    return static_cast<uint32_t>(value);
}

// For numbers that stand alone as a word: the scanner puts such a word into key, while the number
// of a key=value pair is in value and goes to parseNumber directly.
uint32_t numberToken(const Token& token, const std::string& what, uint32_t min, uint32_t max, int line)
{
    if (token.quoted || token.hasValue) {
        fail(line, what + " is a plain number");
    }
    return parseNumber(token.key, what, min, max, line);
}

// An empty key tells a text standing alone from one given as key="...", which is refused.
std::string quotedToken(const Token& token, const std::string& what, int line)
{
    if (!token.quoted || !token.key.empty()) {
        fail(line, what + " takes a quoted text, as in " + what + " \"...\"");
    }
    return token.value;
}

std::string describe(const MapPosition& pos)
{
    return std::to_string(pos.x) + " " + std::to_string(pos.y) + " " + std::to_string(pos.z);
}

using TileKey = std::tuple<int, int, int, int, int>;  // floor, area row, area column, row, column

// Sorting by area before row and column keeps the tiles of one area together when tiles_ is
// walked, as the KVBM writer needs. Plain row order would switch areas within every row of a wide
// map.
TileKey keyOf(const MapPosition& pos)
{
    MapPosition area = tileAreaOf(pos);
    return TileKey{pos.z, area.y, area.x, pos.y, pos.x};
}

// Holds the state of one parse. Use a new object for each text: the tiles are moved out at the end
// and the other tables are not reset.
class Parser {
public:
    // Keeps pointers into items, which must therefore outlive the parser and stay unchanged. The
    // versions of the item source become the map's own until an itemsversion line replaces them.
    explicit Parser(const ItemSource& items)
    {
        for (const ItemSourceEntry& entry : items.items) {
            // With an id given twice the later entry counts.
            types_[entry.id] = &entry;
        }
        header_.itemsMajorVersion = items.majorVersion;
        header_.itemsMinorVersion = items.minorVersion;
        itemsMajor_ = items.majorVersion;
        itemsMinor_ = items.minorVersion;
    }

    MapData parse(const std::string& text);

private:
    struct Placed {
        MapTile tile;
        int line = 0;  // where it was drawn or placed first
    };
    // The square is a pattern without a position; parseRow copies it for each place where its
    // character is drawn.
    struct Legend {
        MapTile square;
        int line = 0;
    };
    // An item open for contents, with the indentation of its line.
    struct OpenItem {
        size_t indent;
        MapItem* item;
    };

    // Does not return for an unknown id, so callers can use the entry without a check.
    const ItemSourceEntry& typeOf(uint16_t id, int line) const
    {
        auto it = types_.find(id);
        if (it == types_.end()) {
            fail(line, "item " + std::to_string(id) + " is not in the item source");
        }
        return *it->second;
    }

    void parseLine(const std::string& line, int lineNumber);
    void parseHeaderLine(const std::string& keyword, const std::vector<Token>& tokens, int line);
    void parseLegend(const std::string& line, int lineNumber);
    void parseFloor(const std::vector<Token>& tokens, int line);
    void parseRow(const std::string& row, int lineNumber);
    void parseAt(const std::vector<Token>& tokens, int line);
    void parsePzArea(const std::vector<Token>& tokens, int line);
    void parseContents(const std::vector<Token>& tokens, size_t indent, int line);

    // Reads ground= and pz, then "item ID key=value..." groups, from tokens
    // [first, end) into square; the last item stays open for contents.
    void parseSquare(const std::vector<Token>& tokens, size_t first, MapTile& square, int line);
    MapItem parseItem(const std::vector<Token>& tokens, size_t& i, int line);
    uint16_t parseGround(const Token& token, int line) const;
    // Records what must be unique or checked once the whole map is known.
    void notePlaced(const MapItem& item, int line);
    MapPosition parsePosition(const std::vector<Token>& tokens, size_t first, const std::string& what,
                              int line) const;

    std::map<uint16_t, const ItemSourceEntry*> types_;
    uint32_t itemsMajor_ = 0;
    uint32_t itemsMinor_ = 0;
    MapHeader header_;
    // Serves to refuse repeated header lines and to tell whether a size was given.
    std::set<std::string> headerSeen_;
    // Entries of a std::map stay where they are when others are added, so open_ can point into a
    // legend's items; the same holds for tiles_.
    std::map<unsigned char, Legend> legends_;
    std::map<TileKey, Placed> tiles_;
    std::map<uint16_t, int> uniqueIds_;  // unique id to the line that placed it
    // Each target with the line to blame, kept until all tiles are known.
    std::vector<std::pair<MapPosition, int>> teleportDests_;

    // The floor being drawn.
    bool inFloor_ = false;
    int floorLine_ = 0;
    MapPosition floorOrigin_;
    uint32_t floorRow_ = 0;

    // Items that an indented line may fill; cleared by every other line.
    std::vector<OpenItem> open_;
    // Tells parseContents whether the open items belong to a pattern or to a real square; only
    // things on real squares are noted as placed.
    bool openInLegend_ = false;
};

// Runs through the lines first and then makes the checks that need the complete map.
MapData Parser::parse(const std::string& text)
{
    int lineNumber = 0;
    for (const std::string& line : textscan::splitLines(text)) {
        ++lineNumber;
        parseLine(line, lineNumber);
    }
    if (inFloor_) {
        fail(floorLine_, "the floor begun here has no 'end' line");
    }
    if (tiles_.empty()) {
        fail(lineNumber, "the map holds no tile");
    }
    // Checked only now, so a teleport may lead to a floor drawn further down.
    for (const auto& [dest, line] : teleportDests_) {
        if (tiles_.find(keyOf(dest)) == tiles_.end()) {
            fail(line, "the teleport leads to " + describe(dest) + ", where there is no tile");
        }
    }

    MapData map;
    map.header = header_;
    // Without a size line the map is just large enough for its tiles: a largest x of 170 gives
    // width 171. The unsigned 1 and the 32-bit maximum leave room for 65536.
    if (headerSeen_.count("size") == 0) {
        for (const auto& [key, placed] : tiles_) {
            map.header.width = std::max<uint32_t>(map.header.width, placed.tile.pos.x + 1u);
            map.header.height = std::max<uint32_t>(map.header.height, placed.tile.pos.y + 1u);
        }
    }
    map.tiles.reserve(tiles_.size());
    // The order of tiles_ is kept, and with it the grouping by area.
    for (auto& [key, placed] : tiles_) {
        map.tiles.push_back(std::move(placed.tile));
    }
    return map;
}

// Inside a floor a line is a row of squares, so '#' and leading blanks have no special meaning
// there. Elsewhere the indentation decides: indented lines fill an open item, the others start
// with a keyword.
void Parser::parseLine(const std::string& line, int lineNumber)
{
    if (inFloor_) {
        size_t first = line.find_first_not_of(" \t");
        // Tested before the row is read, so a row of just these three letters always ends the
        // floor, even if each has a legend. Blanks around the word are allowed.
        if (first != std::string::npos && line.compare(first, 3, "end") == 0 &&
            line.find_first_not_of(" \t", first + 3) == std::string::npos) {
            inFloor_ = false;
            return;
        }
        // An empty line comes here too and counts as a row without tiles; skipping it would move
        // all later rows north.
        parseRow(line, lineNumber);
        return;
    }

    size_t indent = 0;
    while (indent < line.size() && isBlank(line[indent])) {
        if (line[indent] == '\t') {
            fail(lineNumber, "indent with blanks, not tabs");
        }
        ++indent;
    }
    // Comment and empty lines return before open_ is cleared, so they may stand between an item
    // and its contents.
    if (indent < line.size() && line[indent] == '#') {
        return;
    }
    if (indent == line.size()) {
        return;
    }
    if (indent > 0) {
        parseContents(tokenize(line, indent, lineNumber), indent, lineNumber);
        return;
    }

    // Comes before any keyword is handled, because the methods below may add to the vectors that
    // open_ points into.
    open_.clear();
    // Recognized on the raw line, since the word scanner would take a legend character '#' for a
    // comment and '"' for the start of a text.
    if (line.compare(0, 6, "legend") == 0 && (line.size() == 6 || isBlank(line[6]))) {
        parseLegend(line, lineNumber);
        return;
    }
    std::vector<Token> tokens = tokenize(line, 0, lineNumber);
    // There is at least one token: the line is not empty and begins with neither a blank nor '#'.
    const Token& keyword = tokens[0];
    if (keyword.hasValue) {
        fail(lineNumber, "a line starts with a keyword, not '" + keyword.key + "='");
    }
    if (keyword.key == "floor") {
        parseFloor(tokens, lineNumber);
    } else if (keyword.key == "at") {
        parseAt(tokens, lineNumber);
    } else if (keyword.key == "pz") {
        parsePzArea(tokens, lineNumber);
    } else if (keyword.key == "description" || keyword.key == "spawnfile" || keyword.key == "itemsversion" ||
               keyword.key == "size") {
        parseHeaderLine(keyword.key, tokens, lineNumber);
    } else {
        fail(lineNumber, "unknown keyword '" + keyword.key +
                             "' (known: description, spawnfile, itemsversion, size, legend, floor, at, pz)");
    }
}

void Parser::parseHeaderLine(const std::string& keyword, const std::vector<Token>& tokens, int line)
{
    if (!headerSeen_.insert(keyword).second) {
        fail(line, keyword + " given twice");
    }
    // A floor or an at line counts as the end of the header too, once it has made a tile.
    if (!tiles_.empty() || !legends_.empty()) {
        fail(line, keyword + " belongs to the header, before the first legend");
    }
    if (keyword == "description" || keyword == "spawnfile") {
        if (tokens.size() != 2) {
            fail(line, keyword + " takes one quoted text");
        }
        std::string text = quotedToken(tokens[1], keyword, line);
        if (text.size() > 0xFFFF) {
            fail(line, keyword + " is longer than 65535 bytes");
        }
        if (keyword == "description") {
            header_.description = text;
        } else {
            if (text.empty()) {
                fail(line, "spawnfile is empty");
            }
            header_.spawnFile = text;
        }
        return;
    }
    if (tokens.size() != 3) {
        fail(line, keyword == "size" ? "size takes the width and the height" : "itemsversion takes MAJOR MINOR");
    }
    if (keyword == "size") {
        header_.width = numberToken(tokens[1], "width", 1, 65536, line);
        header_.height = numberToken(tokens[2], "height", 1, 65536, line);
        return;
    }
    uint32_t major = numberToken(tokens[1], "items major version", 0, 0xFFFFFFFFu, line);
    uint32_t minor = numberToken(tokens[2], "items minor version", 0, 0xFFFFFFFFu, line);
    // Major versions are compared first. With an item source of version 1.3, a map may ask for
    // 1.3, 1.2 or 0.9, but not for 1.4 or 2.0.
    if (major > itemsMajor_ || (major == itemsMajor_ && minor > itemsMinor_)) {
        fail(line, "the item source is version " + std::to_string(itemsMajor_) + "." + std::to_string(itemsMinor_) +
                       "; a map that asks for " + std::to_string(major) + "." + std::to_string(minor) +
                       " would not load with it");
    }
    header_.itemsMajorVersion = major;
    header_.itemsMinorVersion = minor;
}

// Defines the square that a character stands for. Unique ids and teleports in it are not noted
// here, as nothing is on the map until a row draws it.
void Parser::parseLegend(const std::string& line, int lineNumber)
{
    // The character right after "legend " is taken as it is, so that '#' or
    // '"' can stand for a square.
    size_t at = 6;
    while (at < line.size() && isBlank(line[at])) {
        ++at;
    }
    if (at >= line.size()) {
        fail(lineNumber, "legend needs a character, as in: legend . ground=4526");
    }
    unsigned char symbol = static_cast<unsigned char>(line[at]);
    if (symbol < 0x21 || symbol > 0x7E) {
        fail(lineNumber, "a legend character is a printable ASCII character other than the blank");
    }
    if (at + 1 < line.size() && !isBlank(line[at + 1])) {
        fail(lineNumber, "a legend character is one character, followed by a blank");
    }
    if (auto it = legends_.find(symbol); it != legends_.end()) {
        fail(lineNumber, std::string("legend '") + static_cast<char>(symbol) + "' is already defined on line " +
                             std::to_string(it->second.line));
    }
    // The entry is made before its square is read. An error in the rest of the line ends the whole
    // parse, so a half-filled legend is never drawn.
    Legend& legend = legends_[symbol];
    legend.line = lineNumber;
    // Scanning starts after the character, which therefore never reaches the word scanner.
    std::vector<Token> tokens = tokenize(line, at + 1, lineNumber);
    parseSquare(tokens, 0, legend.square, lineNumber);
    openInLegend_ = true;
}

// Only sets the position and the mode; the following lines go to parseRow until the end line.
void Parser::parseFloor(const std::vector<Token>& tokens, int line)
{
    if (tokens.size() != 5 || tokens[2].hasValue || tokens[2].key != "origin") {
        fail(line, "floor takes its floor and origin, as in: floor 7 origin 140 34");
    }
    floorOrigin_.z = static_cast<uint8_t>(numberToken(tokens[1], "floor", 0, MAX_FLOOR, line));
    floorOrigin_.x = static_cast<uint16_t>(numberToken(tokens[3], "origin x", 0, 0xFFFF, line));
    floorOrigin_.y = static_cast<uint16_t>(numberToken(tokens[4], "origin y", 0, 0xFFFF, line));
    inFloor_ = true;
    floorLine_ = line;
    floorRow_ = 0;
}

// With origin 140 34, the character at index 5 of the third row is the square 145 36.
void Parser::parseRow(const std::string& row, int lineNumber)
{
    // Counted in 32 bits, so a row below 65535 shows as too large instead of wrapping to 0. The
    // row number goes up for blank rows as well.
    uint32_t y = floorOrigin_.y + floorRow_++;
    for (size_t column = 0; column < row.size(); ++column) {
        unsigned char symbol = static_cast<unsigned char>(row[column]);
        if (symbol == ' ') {
            continue;
        }
        if (symbol == '\t') {
            fail(lineNumber, "a tab in a floor row (a blank is a square without tile)");
        }
        auto legend = legends_.find(symbol);
        if (legend == legends_.end()) {
            fail(lineNumber, std::string("'") + static_cast<char>(symbol) + "' (column " + std::to_string(column + 1) +
                                 ") has no legend");
        }
        uint32_t x = floorOrigin_.x + static_cast<uint32_t>(column);
        if (x > 0xFFFF || y > 0xFFFF) {
            fail(lineNumber, "the row runs past the edge of the world (x and y end at 65535)");
        }
        // A full copy, contents included, so that a later at line can change one square without
        // touching the legend or its other squares.
        MapTile tile = legend->second.square;
        tile.pos = MapPosition{static_cast<uint16_t>(x), static_cast<uint16_t>(y), floorOrigin_.z};
        // A square may be drawn once only, and one made by an earlier at line counts as drawn.
        // Additions to a drawn square therefore have to follow its floor.
        auto [it, fresh] = tiles_.emplace(keyOf(tile.pos), Placed{});
        if (!fresh) {
            fail(lineNumber, "the square " + describe(tile.pos) + " is already drawn on line " +
                                 std::to_string(it->second.line));
        }
        // Done for each square, so a legend with a unique id can be drawn only once: the second
        // square fails.
        for (const MapItem& item : tile.items) {
            notePlaced(item, lineNumber);
        }
        it->second.tile = std::move(tile);
        it->second.line = lineNumber;
    }
}

MapPosition Parser::parsePosition(const std::vector<Token>& tokens, size_t first, const std::string& what,
                                  int line) const
{
    if (tokens.size() < first + 3) {
        fail(line, what + " needs X Y Z");
    }
    MapPosition pos;
    pos.x = static_cast<uint16_t>(numberToken(tokens[first], "x", 0, 0xFFFF, line));
    pos.y = static_cast<uint16_t>(numberToken(tokens[first + 1], "y", 0, 0xFFFF, line));
    pos.z = static_cast<uint8_t>(numberToken(tokens[first + 2], "z", 0, MAX_FLOOR, line));
    return pos;
}

// Makes a new tile or adds to the one already there. On an existing tile, ground= replaces the
// ground, pz sets the mark, and items are added behind those present.
void Parser::parseAt(const std::vector<Token>& tokens, int line)
{
    MapPosition pos = parsePosition(tokens, 1, "at", line);
    if (tokens.size() == 4) {
        fail(line, "at " + describe(pos) + " says nothing about the square");
    }
    auto [it, fresh] = tiles_.emplace(keyOf(pos), Placed{});
    if (fresh) {
        it->second.tile.pos = pos;
        it->second.line = line;
    }
    MapTile& tile = it->second.tile;
    // Items from before this line were noted when they were placed; noting them again would report
    // their unique ids as duplicates.
    size_t before = tile.items.size();
    parseSquare(tokens, 4, tile, line);
    for (size_t i = before; i < tile.items.size(); ++i) {
        notePlaced(tile.items[i], line);
    }
    openInLegend_ = false;
}

// Marks the tiles that exist at this point, both corners included: 150 44 170 64 covers 21 by 21
// squares. Tiles added by later lines are not marked.
void Parser::parsePzArea(const std::vector<Token>& tokens, int line)
{
    if (tokens.size() != 6) {
        fail(line, "pz takes a rectangle and a floor, as in: pz 150 44 170 64 7");
    }
    // Kept in 32 bits for the loops: a 16-bit counter would wrap at 65535 and never pass a corner
    // there.
    uint32_t x1 = numberToken(tokens[1], "x", 0, 0xFFFF, line);
    uint32_t y1 = numberToken(tokens[2], "y", 0, 0xFFFF, line);
    uint32_t x2 = numberToken(tokens[3], "x", 0, 0xFFFF, line);
    uint32_t y2 = numberToken(tokens[4], "y", 0, 0xFFFF, line);
    uint8_t z = static_cast<uint8_t>(numberToken(tokens[5], "z", 0, MAX_FLOOR, line));
    if (x2 < x1 || y2 < y1) {
        fail(line, "pz: the second corner lies north or west of the first");
    }
    int marked = 0;
    for (uint32_t y = y1; y <= y2; ++y) {
        for (uint32_t x = x1; x <= x2; ++x) {
            auto it = tiles_.find(keyOf(MapPosition{static_cast<uint16_t>(x), static_cast<uint16_t>(y), z}));
            if (it != tiles_.end()) {
                it->second.tile.pz = true;
                ++marked;
            }
        }
    }
    if (marked == 0) {
        fail(line, "pz: the rectangle holds no tile (draw the floor first)");
    }
}

// Puts one item into the nearest open item with a smaller indentation. With A on the line above, B
// indented by 2, C and D by 4 and E by 2, A receives B and E, and B receives C and D.
void Parser::parseContents(const std::vector<Token>& tokens, size_t indent, int line)
{
    if (tokens.empty()) {
        return;
    }
    // Also drops the pointers to earlier items in the same container, which the push_back below
    // may move.
    while (!open_.empty() && open_.back().indent >= indent) {
        open_.pop_back();
    }
    if (open_.empty()) {
        fail(line, "an indented line puts an item into the last item of the line above, but there is none");
    }
    if (tokens[0].hasValue || tokens[0].key != "item") {
        fail(line, "an indented line holds one item, as in: item 2148 count=10");
    }
    MapItem& container = *open_.back().item;
    const ItemSourceEntry& type = typeOf(container.id, line);
    if (type.group != GROUP_CONTAINER) {
        fail(line, "item " + std::to_string(container.id) + " is no container");
    }
    // The limit counts only items directly inside this container, not what those hold themselves.
    uint16_t capacity = type.maxItems.value_or(DEFAULT_CAPACITY);
    if (container.contents.size() >= capacity) {
        fail(line, "item " + std::to_string(container.id) + " holds at most " + std::to_string(capacity) + " items");
    }
    size_t i = 0;
    MapItem item = parseItem(tokens, i, line);
    if (i != tokens.size()) {
        fail(line, "an indented line holds one item");
    }
    // The item is still empty here; its contents are noted by their own lines. For a legend,
    // notePlaced runs when the square is drawn and then covers the contents too.
    if (!openInLegend_) {
        notePlaced(item, line);
    }
    container.contents.push_back(std::move(item));
    // The pointer is taken after the move into the container, so that deeper lines fill the stored
    // item and not the local one.
    open_.push_back(OpenItem{indent, &container.contents.back()});
}

// 0 is allowed and means no ground, so an at line can take the ground off a drawn square. It skips
// the lookup, as no item type is needed for it.
uint16_t Parser::parseGround(const Token& token, int line) const
{
    if (token.quoted) {
        fail(line, "ground= takes an item id");
    }
    uint16_t id = static_cast<uint16_t>(parseNumber(token.value, "ground", 0, 0xFFFF, line));
    if (id != 0 && typeOf(id, line).group != GROUP_GROUND) {
        fail(line, "item " + std::to_string(id) + " is no ground");
    }
    return id;
}

// Ground and pz come before the first item, because every key=value after an item belongs to that
// item. Fields that the line does not name keep their value, which parseAt needs for squares
// already drawn.
void Parser::parseSquare(const std::vector<Token>& tokens, size_t first, MapTile& square, int line)
{
    size_t i = first;
    bool groundSeen = false;
    bool pzSeen = false;
    while (i < tokens.size()) {
        const Token& token = tokens[i];
        // Only the bare word starts the items.
        if (token.key == "item" && !token.hasValue) {
            break;
        }
        if (token.key == "pz" && !token.hasValue) {
            if (pzSeen) {
                fail(line, "pz given twice");
            }
            pzSeen = true;
            square.pz = true;
        } else if (token.key == "ground" && token.hasValue) {
            if (groundSeen) {
                fail(line, "ground= given twice");
            }
            groundSeen = true;
            square.ground = parseGround(token, line);
        } else {
            fail(line, "'" + (token.key.empty() ? "\"" + token.value + "\"" : token.key) +
                           "': a square takes ground=ID, pz and then items (item ID key=value...)");
        }
        ++i;
    }
    while (i < tokens.size()) {
        MapItem item = parseItem(tokens, i, line);
        // Grounds and splashes are refused here and not in parseItem, which reads contents as
        // well.
        const ItemSourceEntry& type = typeOf(item.id, line);
        if (type.group == GROUP_GROUND) {
            fail(line, "item " + std::to_string(item.id) + " is a ground; give it as ground=" + std::to_string(item.id));
        }
        if (type.group == GROUP_SPLASH) {
            // Readers of the two forms stack a splash differently.
            fail(line, "item " + std::to_string(item.id) + " is a splash; splashes are not placed on the map");
        }
        square.items.push_back(std::move(item));
    }
    open_.clear();
    if (!square.items.empty()) {
        // Taken after the last push_back, since a growing vector would leave the pointer dangling.
        // Only the last item of the line can be filled by indented lines.
        open_.push_back(OpenItem{0, &square.items.back()});
    }
}

// Starts at the word "item" and leaves i at the next such word or at the end, so parseSquare can
// call it again and parseContents can tell whether anything follows. Each key is checked against
// the type of the item.
MapItem Parser::parseItem(const std::vector<Token>& tokens, size_t& i, int line)
{
    // tokens[i] is the word "item".
    if (i + 1 >= tokens.size()) {
        fail(line, "item needs its id, as in: item 1026");
    }
    ++i;
    MapItem item;
    item.id = static_cast<uint16_t>(numberToken(tokens[i], "item id", 1, 0xFFFF, line));
    ++i;
    const ItemSourceEntry& type = typeOf(item.id, line);
    const std::string name = "item " + std::to_string(item.id);
    item.onTop = (type.flags & ItemSourceFlag::ALWAYS_ON_TOP) != 0;
    const bool stackable = (type.flags & ItemSourceFlag::STACKABLE) != 0;
    const bool fluid = type.group == GROUP_FLUID || type.group == GROUP_SPLASH;
    const bool rune = type.group == GROUP_RUNE || type.runeMagLevel.has_value();
    // These defaults also decide the KVBM layout: an item whose count is set gets a count byte,
    // even if the source gives none.
    if (stackable) {
        item.count = 1;
    } else if (fluid) {
        item.count = 0;
    }

    std::set<std::string> seen;
    for (; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        if (token.key == "item" && !token.hasValue) {
            break;
        }
        if (!token.hasValue || token.key.empty()) {
            fail(line, "'" + (token.key.empty() ? "\"" + token.value + "\"" : token.key) + "' after " + name +
                           " is not key=value");
        }
        const std::string& key = token.key;
        // Catches a repeated key before its value is looked at, so the second can never replace
        // the first.
        if (!seen.insert(key).second) {
            fail(line, key + " given twice for " + name);
        }
        const bool textKey = key == "text" || key == "desc";
        // Only text and desc are quoted; this single test refuses both a quoted number and a text
        // without quotes.
        if (token.quoted != textKey) {
            fail(line, textKey ? key + " takes a quoted text" : key + " takes a number, not a quoted text");
        }
        if (key == "count") {
            if (!stackable) {
                fail(line, name + " is not stackable; count= is for piles");
            }
            item.count = static_cast<uint8_t>(parseNumber(token.value, "count", 1, 100, line));
        } else if (key == "fluid") {
            if (!fluid) {
                fail(line, name + " holds no fluid");
            }
            item.count = static_cast<uint8_t>(parseNumber(token.value, "fluid", 0, 255, line));
        } else if (key == "charges") {
            // Stackable and fluid runes are left out because they already have a count. An item
            // thus never has both, and the XML form can use one attribute for either.
            if (!rune || stackable || fluid) {
                fail(line, name + " is no rune; charges= is for runes");
            }
            item.runeCharges = static_cast<uint8_t>(parseNumber(token.value, "charges", 1, 255, line));
        } else if (key == "action") {
            // The lower limits of the two ids leave out 0, which the writers take as no id.
            item.actionId = static_cast<uint16_t>(parseNumber(token.value, "action id", 100, 0xFFFF, line));
        } else if (key == "unique") {
            item.uniqueId = static_cast<uint16_t>(parseNumber(token.value, "unique id", 1000, 0xFFFF, line));
        } else if (key == "text" || key == "desc") {
            // Shorter texts would be dropped when the map loads.
            if (token.value.size() < 2 || token.value.size() > 0xFFFF) {
                fail(line, key + " is 2 to 65535 characters long");
            }
            if (key == "text") {
                if (type.writeOnce) {
                    fail(line, name + " turns into item " + std::to_string(*type.writeOnce) +
                                   " once written on; place that one instead");
                }
                item.text = token.value;
            } else {
                item.specialDescription = token.value;
            }
        } else if (key == "dest") {
            if (type.group != GROUP_TELEPORT) {
                fail(line, name + " is no teleport; dest= is for teleports");
            }
            std::vector<std::string> parts;
            size_t start = 0;
            // Cuts at each comma and keeps empty parts, so "100,200," gives three parts and fails
            // on the empty one, while "100,200" fails on the number of parts.
            while (true) {
                size_t comma = token.value.find(',', start);
                parts.push_back(token.value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
            if (parts.size() != 3) {
                fail(line, "dest takes X,Y,Z");
            }
            MapPosition dest;
            dest.x = static_cast<uint16_t>(parseNumber(parts[0], "dest x", 0, 0xFFFF, line));
            dest.y = static_cast<uint16_t>(parseNumber(parts[1], "dest y", 0, 0xFFFF, line));
            dest.z = static_cast<uint8_t>(parseNumber(parts[2], "dest z", 0, MAX_FLOOR, line));
            item.teleportDest = dest;
        } else if (key == "depot") {
            if (type.group != GROUP_CONTAINER) {
                fail(line, name + " is no container; depot= is for depot lockers and chests");
            }
            item.depotId = static_cast<uint16_t>(parseNumber(token.value, "depot id", 1, 0xFFFF, line));
        } else {
            fail(line, "unknown item key '" + key + "' (known: count, fluid, charges, action, unique, text, desc, "
                                                  "dest, depot)");
        }
    }
    return item;
}

// Called for items that stand on real squares. It goes through the contents as well, because an
// item copied from a legend arrives already filled.
void Parser::notePlaced(const MapItem& item, int line)
{
    if (item.uniqueId != 0) {
        // An id already present keeps its first line, so the message can point to it.
        auto [it, fresh] = uniqueIds_.emplace(item.uniqueId, line);
        if (!fresh) {
            fail(line, "unique id " + std::to_string(item.uniqueId) + " is already placed on line " +
                           std::to_string(it->second));
        }
    }
    if (item.teleportDest) {
        teleportDests_.emplace_back(*item.teleportDest, line);
    }
    for (const MapItem& inner : item.contents) {
        notePlaced(inner, line);
    }
}

}  // namespace

// Only SourceError is turned into a message; other exceptions, such as a failed allocation, pass
// through.
bool parseMapSource(const std::string& text, const ItemSource& items, MapData& out, std::string& error)
{
    try {
        Parser parser(items);
        // The assignment happens after a complete parse, so out keeps its old value on failure.
        out = parser.parse(text);
        return true;
    } catch (const SourceError& e) {
        error = "line " + std::to_string(e.line) + ": " + e.message;
        return false;
    }
}

// Both forms come from the same parsed map. kvbm and xml are replaced only when the source has
// passed all checks; after an error they are as the caller left them.
bool compileMapSource(const std::string& text, const ItemSource& items, std::vector<uint8_t>& kvbm,
                      std::string& xml, std::string& error)
{
    MapData map;
    if (!parseMapSource(text, items, map, error)) {
        return false;
    }
    NodeTreeWriter writer;
    writeMapKvbm(map, writer);
    kvbm = writer.bytes();
    xml = writeMapXml(map);
    return true;
}

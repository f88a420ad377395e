#ifndef QUELLMARK_MAPSOURCE_H
#define QUELLMARK_MAPSOURCE_H

// The readable map source and the two map forms it compiles into: the
// node-tree map ("KVBM") and the XML map. tools/mapcompile.cpp documents the
// source format. The KVBM nodes are written in one place, KvbmMapWriter, which
// the source compiler and the map generator (tools/mapgen.cpp) share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class NodeTreeWriter;
struct ItemSource;

struct MapPosition {
    uint16_t x = 0;
    uint16_t y = 0;
    uint8_t z = 0;

    bool operator==(const MapPosition&) const = default;
};

// One item as both map forms store it. What depends on the item's type is
// decided when the item is made, so that the writers need no item table.
struct MapItem {
    uint16_t id = 0;
    // Always on top: the XML form keeps these apart from the other items.
    bool onTop = false;
    // The count byte of stackable, splash and fluid-container types (the
    // count, or the fluid kind); the XML form writes it as "count".
    std::optional<uint8_t> count;
    // Charges of a rune; the XML form writes them as "count".
    std::optional<uint8_t> runeCharges;
    uint16_t actionId = 0;  // 0: none
    uint16_t uniqueId = 0;  // 0: none
    std::optional<std::string> text;                // Latin-1
    std::optional<std::string> specialDescription;  // Latin-1
    std::optional<MapPosition> teleportDest;
    std::optional<uint16_t> depotId;
    std::vector<MapItem> contents;  // slot 0 first
};

struct MapTile {
    MapPosition pos;
    uint16_t ground = 0;  // 0: none
    bool pz = false;
    std::vector<MapItem> items;  // in the order they are put down, the topmost last
};

struct MapHeader {
    std::optional<std::string> description;  // Latin-1
    std::optional<std::string> spawnFile;    // relative to the map's folder
    uint32_t itemsMajorVersion = 1;
    uint32_t itemsMinorVersion = 3;
    // The size the XML form states; KVBM maps carry none.
    uint32_t width = 0;
    uint32_t height = 0;
};

struct MapData {
    MapHeader header;
    std::vector<MapTile> tiles;  // sorted by floor, tile area, row and column
};

// The base of the 256x256 tile area that holds a square.
inline MapPosition tileAreaOf(const MapPosition& pos)
{
    return MapPosition{static_cast<uint16_t>(pos.x & ~0xFF), static_cast<uint16_t>(pos.y & ~0xFF), pos.z};
}

// Writes a KVBM map into a fresh writer, tile by tile: the constructor writes
// the root header and the map attributes, addTile opens a tile area whenever
// the tile lies outside the current one, finish closes what is open. Tiles of
// one area should come together (an area met again gets a second node).
class KvbmMapWriter {
public:
    KvbmMapWriter(NodeTreeWriter& writer, const MapHeader& header);
    void addTile(const MapTile& tile);
    void finish();

private:
    void addItem(const MapItem& item);

    NodeTreeWriter& writer_;
    bool areaOpen_ = false;
    MapPosition area_;
    bool finished_ = false;
};

// The whole map in either form.
void writeMapKvbm(const MapData& map, NodeTreeWriter& writer);
std::string writeMapXml(const MapData& map);

// Parses a map source against the item types of an item source. On failure
// returns false with error as "line N: message".
bool parseMapSource(const std::string& text, const ItemSource& items, MapData& out, std::string& error);

// parseMapSource, then both forms: the bytes of the KVBM file and the text of
// the XML file. On failure returns false with error as "line N: message" and
// leaves the outputs alone.
bool compileMapSource(const std::string& text, const ItemSource& items, std::vector<uint8_t>& kvbm,
                      std::string& xml, std::string& error);

#endif

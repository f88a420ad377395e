// The reader of node-tree maps ("KVBM"): a header, the map's attributes,
// tile areas, tiles and the items on them.
#ifndef QM_IOMAPKVBM_H
#define QM_IOMAPKVBM_H

#include <cstdint>
#include <string>

#include "fileloader.h"
#include "iomap.h"

class Item;

// Records read straight out of node props; the bytes are little-endian and
// may sit at any address, so every record is a packed byte layout. Copy a
// field into a local before passing it on by reference.
#pragma pack(push, 1)
struct KVBM_root_header {
    uint32_t version;
    uint32_t unused;
    uint32_t majorVersionItems;
    uint32_t minorVersionItems;
};

struct KVBM_Tile_area_coords {
    uint16_t x;
    uint16_t y;
    uint8_t z;
};

struct KVBM_Tile_coords {
    uint8_t x;
    uint8_t y;
};

struct KVBM_TeleportDest {
    uint16_t x;
    uint16_t y;
    uint8_t z;
};
#pragma pack(pop)

static_assert(sizeof(KVBM_root_header) == 16, "the map root header is 16 bytes");
static_assert(sizeof(KVBM_Tile_area_coords) == 5, "a tile area base is 5 bytes");
static_assert(sizeof(KVBM_Tile_coords) == 2, "a tile offset is 2 bytes");
static_assert(sizeof(KVBM_TeleportDest) == 5, "a teleport destination is 5 bytes");

class IOMapKVBM : public IOMap {
public:
    IOMapKVBM() = default;
    ~IOMapKVBM() override = default;

    const char* getSourceDescription() override { return "KVBM"; }
    // True when the whole map was read, up to the file's last byte. On false
    // the tiles and items read so far stay in the map, and one line on
    // standard error tells the file and what is wrong with it (missing,
    // empty, cut short, not a map of this kind, or a part it does not know).
    bool loadMap(Map* map, const std::string& identifier) override;

    // The inline item of a tile's props (an id and, for counted kinds, a
    // count byte); null when the props end first. The caller holds the
    // item's one reference.
    Item* unserializaItemAttr(PropStream& propStream);
    // The item of an item node with its attributes and contents; null when
    // the node is unreadable, names an unknown id or carries a bad attribute.
    // Nothing is left behind on null.
    Item* unserializaItemNode(FileLoader* f, NODE node);
    // Gives certain ground items one of their random variant ids.
    void generateRandom(Item* item);

private:
    // The reading itself; on false, problem may name what was wrong when the
    // loader found nothing amiss with the node tree.
    bool readMap(Map* map, const std::string& identifier, FileLoader& f, std::string& problem);
    // The reason a read that failed gives for the file.
    static std::string describeFailure(const std::string& identifier, const FileLoader& f,
                                       const std::string& problem);
};

#endif

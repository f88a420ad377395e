/*
 * Builds the tiles and items of a Map from a binary node tree. loadMap hands a loader to readMap,
 * which walks root, map data, tile areas and tiles in file order. A tile's inline items are read
 * from its own attributes by unserializaItemAttr, while its item nodes go through
 * unserializaItemNode, which calls itself for what a container holds. These steps share the
 * loader's props buffer, so a node's attributes must be used up before another node's props are
 * fetched. The first bad part ends the read, and describeFailure then turns the loader's error or
 * the problem text into the message.
 */
#include "iomapkvbm.h"

#include <iostream>

#include "container.h"
#include "item.h"
#include "items.h"
#include "map.h"
#include "tile.h"
#include "tools.h"

namespace {

// Node types of the map file.
enum : uint32_t {
    // The levels the reader looks at: areas under the map data, tiles under an area, items under a
    // tile or under a container item. A node of another type at one of these levels is skipped,
    // not refused.
    KVBM_TILE_AREA = 4,
    KVBM_TILE = 5,
    KVBM_ITEM = 6,
};

// Attribute tags of the map-data node, of tiles and of item nodes.
enum : uint8_t {
    // No length is read after a tag, so an unknown attribute cannot be stepped over and the
    // reading loops fail on a tag they have no case for. Which tags are valid depends on the node:
    // 9 is accepted in a tile but fails in an item node.
    KVBM_ATTR_DESCRIPTION = 1,
    KVBM_ATTR_TILE_FLAGS = 3,
    KVBM_ATTR_ACTION_ID = 4,
    KVBM_ATTR_UNIQUE_ID = 5,
    KVBM_ATTR_TEXT = 6,
    KVBM_ATTR_DESC = 7,
    KVBM_ATTR_TELE_DEST = 8,
    KVBM_ATTR_ITEM = 9,
    KVBM_ATTR_DEPOT_ID = 10,
    KVBM_ATTR_SPAWN_FILE = 11,
    KVBM_ATTR_RUNE_CHARGES = 12,
};

enum : uint32_t {
    // Tested as a bit, so other bits may be set beside it: flags of 5 still mark the tile, and the
    // rest of the value is ignored.
    KVBM_TILEFLAG_PROTECTIONZONE = 1,
};

// Both item readers ask this to learn whether a count byte follows the id. A wrong answer would
// shift the stream by one byte, and the count would then be taken for a tag or a tag for a count.
bool hasCountByte(const ItemType& it)
{
    return it.stackable || it.isSplash() || it.isFluidContainer();
}

// The folder part of path, including its last '/'; empty when there is none.
std::string folderOf(const std::string& path)
{
    // Just '/' separates folders here; a path written with backslashes counts as having no folder.
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Puts an item read from the file on the tile. The tile holds one ground and
// one splash; it releases a ground that a later one replaces and a splash it
// does not take.
void placeItem(Tile* tile, Item* item)
{
    tile->addThing(item);
}

} // namespace

bool IOMapKVBM::loadMap(Map* map, const std::string& identifier)
{
    // Declared here so that the loader's error state outlives readMap and can still be examined
    // once the read has stopped.
    FileLoader f;
    std::string problem;
    if (readMap(map, identifier, f, problem))
        return true;
    reportProblem(identifier, describeFailure(identifier, f, problem));
    return false;
}

std::string IOMapKVBM::describeFailure(const std::string& identifier, const FileLoader& f,
                                       const std::string& problem)
{
    // The loader's own error goes first, since a broken tree explains whatever followed from it.
    // With a sound tree the fault lies in the contents, and problem is filled just by the header
    // checks; other content failures get the general text.
    if (f.getError() == FileLoader::ERROR_NONE) {
        if (!problem.empty())
            return problem;
        return "damaged: a node lacks its data, or holds an attribute or an item id this server does not know";
    }
    if (identifier.empty())
        return unreadableFile(identifier);
    return nodeTreeProblem(identifier, f.getError(), "a KVBM map");
}

bool IOMapKVBM::readMap(Map* map, const std::string& identifier, FileLoader& f, std::string& problem)
{
    if (!f.openFile(identifier, false, true))
        return false;

    uint32_t type;
    PropStream props;
    NODE root = f.getChildNode(0, type);
    if (!f.getProps(root, props))
        return false;

    const KVBM_root_header* header;
    if (!props.GET_STRUCT(header)) {
        problem = "not a KVBM map (its root holds no map header)";
        return false;
    }
    // The header points into the props, which the next node's props replace, so the values are
    // copied out before going on.
    uint32_t version = header->version;
    uint32_t majorVersionItems = header->majorVersionItems;
    uint32_t minorVersionItems = header->minorVersionItems;
    if (version != 0) {
        problem = "not a KVBM map of a known version (version " + std::to_string(version) + ")";
        return false;
    }
    // A newer major version is refused, while a newer minor version just warns and reads on. With
    // item types 3.5, a map needing 4.0 is refused and one needing 3.7 loads with the warning.
    if (majorVersionItems > Items::dwMajorVersion) {
        problem = "needs newer item types (items major version " + std::to_string(majorVersionItems) +
                  ", items.kvb has " + std::to_string(Items::dwMajorVersion) + ")";
        return false;
    }
    if (minorVersionItems > Items::dwMinorVersion)
        std::cout << "Warning: This map needs an updated items KVB file." << std::endl;

    NODE mapData = f.getChildNode(root, type);
    if (!f.getProps(mapData, props))
        return false;

    uint8_t attribute;
    // The loop ends when no tag byte is left, which is the normal end. A tag whose value is cut
    // short makes the read fail instead.
    while (props.GET_UCHAR(attribute)) {
        std::string text;
        switch (attribute) {
        case KVBM_ATTR_DESCRIPTION:
            // The description is not kept, but it must be read to bring the stream to the next
            // tag.
            if (!props.GET_STRING(text))
                return false;
            break;
        case KVBM_ATTR_SPAWN_FILE:
            if (!props.GET_STRING(text))
                return false;
            // The spawn file is named relative to the map's folder: "spawn.xml" in
            // "data/world/a.kvbm" becomes "data/world/spawn.xml".
            map->spawnfile = folderOf(identifier) + text;
            break;
        default:
            return false;
        }
    }

    for (NODE area = f.getChildNode(mapData, type); area != 0; area = f.getNextNode(area, type)) {
        // A returned node does not rule out a loader error, so the state is checked before the
        // node is used. An error that ends the loop with node 0 is caught by the last line of the
        // method.
        if (f.getError() != FileLoader::ERROR_NONE)
            return false;
        if (type != KVBM_TILE_AREA)
            continue;

        if (!f.getProps(area, props))
            return false;
        const KVBM_Tile_area_coords* areaCoords;
        if (!props.GET_STRUCT(areaCoords))
            return false;
        uint16_t baseX = areaCoords->x;
        uint16_t baseY = areaCoords->y;
        uint8_t baseZ = areaCoords->z;

        uint32_t tileType;
        for (NODE tileNode = f.getChildNode(area, tileType); tileNode != 0;
             tileNode = f.getNextNode(tileNode, tileType)) {
            if (f.getError() != FileLoader::ERROR_NONE)
                return false;
            if (tileType != KVBM_TILE)
                continue;

            if (!f.getProps(tileNode, props))
                return false;
            const KVBM_Tile_coords* tileCoords;
            if (!props.GET_STRUCT(tileCoords))
                return false;
            // Tiles store one-byte offsets from their area's base: base 1024 and offset 17 give
            // 1041. The sum is cut to 16 bits, so base 65500 and offset 100 give 64.
            uint16_t x = static_cast<uint16_t>(baseX + tileCoords->x);
            uint16_t y = static_cast<uint16_t>(baseY + tileCoords->y);
            Position tilePos(x, y, baseZ);
            // The world has floors 0 to 15 only; the map makes no tile below
            // them, so such a tile is passed over with everything on it.
            Tile* tile = map->setTile(x, y, baseZ);
            if (!tile) {
                std::cout << "Warning: tile at ( " << tilePos.x << " / " << tilePos.y << " / " << tilePos.z
                          << " ) is below the lowest floor, skipped." << std::endl;
                // Nothing of the tile needs reading before leaving it, because the next tile is
                // found from the node and its props are fetched anew.
                continue;
            }

            while (props.GET_UCHAR(attribute)) {
                switch (attribute) {
                case KVBM_ATTR_TILE_FLAGS: {
                    uint32_t flags;
                    if (!props.GET_ULONG(flags))
                        return false;
                    if (flags & KVBM_TILEFLAG_PROTECTIONZONE)
                        tile->setPz();
                    break;
                }
                case KVBM_ATTR_ITEM: {
                    Item* item = unserializaItemAttr(props);
                    if (!item)
                        return false;
                    // Variants are drawn for inline items alone; an item with a node of its own
                    // keeps the id in the file. The draw comes before placing, so the tile
                    // receives the final id.
                    generateRandom(item);
                    item->pos = tilePos;
                    placeItem(tile, item);
                    break;
                }
                default:
                    return false;
                }
            }

            // The tile's props are done with: reading its item nodes reuses
            // the loader's props buffer.
            uint32_t itemType;
            for (NODE itemNode = f.getChildNode(tileNode, itemType); itemNode != 0;
                 itemNode = f.getNextNode(itemNode, itemType)) {
                if (itemType != KVBM_ITEM)
                    continue;
                Item* item = unserializaItemNode(&f, itemNode);
                if (!item)
                    return false;
                item->pos = tilePos;
                // The mark and the position are set here on the outer item; the contents of a
                // container get neither from this reader.
                item->loadedFromMap = true;
                placeItem(tile, item);
            }
        }
    }

    // The root's end marker, the file's last byte, tells that the file is
    // whole; the root's further children are passed over on the way.
    for (NODE next = f.getNextNode(mapData, type); next != 0; next = f.getNextNode(next, type)) {
    }
    // The loops above also stop when the loader fails and returns node 0, so reaching this line
    // does not yet mean success.
    return f.getError() == FileLoader::ERROR_NONE;
}

Item* IOMapKVBM::unserializaItemAttr(PropStream& propStream)
{
    uint16_t id;
    if (!propStream.GET_USHORT(id))
        return nullptr;

    Item* item = Item::CreateItem(id, 0);
    if (hasCountByte(Item::items[id])) {
        uint8_t count;
        if (!propStream.GET_UCHAR(count)) {
            // The item exists before its count is read, so a missing count byte must give up its
            // reference here; the caller sees just null.
            item->releaseThing();
            return nullptr;
        }
        item->setItemCountOrSubtype(count);
    }
    return item;
}

Item* IOMapKVBM::unserializaItemNode(FileLoader* f, NODE node)
{
    // Unreadable props leave an empty stream, so the id read below fails.
    PropStream props;
    f->getProps(node, props);

    uint16_t id;
    if (!props.GET_USHORT(id))
        return nullptr;
    const ItemType& it = Item::items[id];
    // A type whose own id is 0 marks an id the item table does not know. The test comes before
    // creation, so there is nothing to release.
    if (it.id == 0)
        return nullptr;

    uint8_t count = 0;
    if (hasCountByte(it) && !props.GET_UCHAR(count))
        return nullptr;

    Item* item = Item::CreateItem(id, count);
    // Once the item exists, failures leave through here, so its reference is given up. A null from
    // a nested item makes the outer one fail too, and so on up to readMap: one bad item deep in a
    // bag stops the whole map.
    auto fail = [item]() -> Item* {
        item->releaseThing();
        return nullptr;
    };

    uint8_t attribute;
    while (props.GET_UCHAR(attribute)) {
        switch (attribute) {
        case KVBM_ATTR_ACTION_ID: {
            uint16_t actionId;
            if (!props.GET_USHORT(actionId))
                return fail();
            item->setActionId(actionId);
            break;
        }
        case KVBM_ATTR_UNIQUE_ID: {
            uint16_t uniqueId;
            if (!props.GET_USHORT(uniqueId))
                return fail();
            item->setUniqueId(uniqueId);
            break;
        }
        case KVBM_ATTR_TEXT: {
            std::string text;
            if (!props.GET_STRING(text))
                return fail();
            item->setText(text);
            break;
        }
        case KVBM_ATTR_DESC: {
            std::string text;
            if (!props.GET_STRING(text))
                return fail();
            item->setSpecialDescription(text);
            break;
        }
        case KVBM_ATTR_TELE_DEST: {
            const KVBM_TeleportDest* dest;
            Teleport* teleport = (item ? item->getTeleport() : nullptr);
            // A destination on an item that is no teleport counts as a bad attribute, just like
            // one that is cut short. The depot id below is held to the same rule for containers.
            if (!props.GET_STRUCT(dest) || !teleport)
                return fail();
            uint16_t destX = dest->x;
            uint16_t destY = dest->y;
            uint8_t destZ = dest->z;
            teleport->setDestPos(Position(destX, destY, destZ));
            break;
        }
        case KVBM_ATTR_DEPOT_ID: {
            uint16_t depotId;
            Container* container = (item ? item->getContainer() : nullptr);
            if (!props.GET_USHORT(depotId) || !container)
                return fail();
            container->depot = depotId;
            break;
        }
        case KVBM_ATTR_RUNE_CHARGES: {
            uint8_t charges;
            if (!props.GET_UCHAR(charges))
                return fail();
            item->setItemCharge(charges);
            break;
        }
        default:
            return fail();
        }
    }

    // The item's props are done with: its children reuse the props buffer.
    if (Container* container = (item ? item->getContainer() : nullptr)) {
        uint32_t type;
        for (NODE child = f->getChildNode(node, type); child != 0; child = f->getNextNode(child, type)) {
            if (type != KVBM_ITEM)
                continue;
            Item* content = unserializaItemNode(f, child);
            if (!content)
                return fail();
            // A full container keeps none of the rest; what it refuses is
            // nobody's, so it goes at once.
            if (!container->addItem(content))
                content->releaseThing();
        }
    }
    return item;
}

void IOMapKVBM::generateRandom(Item* item)
{
    unsigned short id = item->getID();
    switch (id) {
    case 4608:
    case 4691:
        // Adds 0 to 14, so 4608 becomes 4608 to 4622 and 4691 becomes 4691 to 4705. A draw of 31
        // leaves 1 and turns 4608 into 4609.
        item->setID(static_cast<unsigned short>(id + random_value() % 15));
        break;
    case 4526:
        // Two draws: the first must be divisible by 3, the second picks the offset. Draws of 9 and
        // 20 give 4526 + 5 = 4531; a first draw of 10 keeps 4526.
        if (random_value() % 3 == 0)
            item->setID(static_cast<unsigned short>(id + random_value() % 15));
        break;
    default:
        break;
    }
}

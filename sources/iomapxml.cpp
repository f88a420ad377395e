/*
 * Parses an XML map and fills a Map with its size, spawn file, tiles, grounds and items. loadMap
 * takes the settings from the root element, then makes one tile at a time and appends that tile's
 * items; LoadContainer follows nested "inside" elements to fill containers. A document that cannot
 * be used ends the process, while a tile without usable coordinates is just passed over. The nodes
 * belong to the parsed document, so it is freed after the last tile.
 */
#include "iomapxml.h"

#include <libxml/parser.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "container.h"
#include "item.h"
#include "map.h"
#include "tile.h"
#include "tools.h"

namespace {

bool isElement(xmlNodePtr node, const char* name)
{
    // The type is tested first because text and comment nodes carry names of their own in libxml2.
    // Null gives false, so a missing root or child can be passed straight in.
    return node && node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The first element child; whitespace and comments between elements are not
// part of the map, so an indented file reads like a packed one.
xmlNodePtr firstElement(xmlNodePtr node)
{
    for (xmlNodePtr child = node ? node->children : nullptr; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE)
            return child;
    }
    return nullptr;
}

int readId(xmlNodePtr node)
{
    // An element without an id attribute reads as id 0.
    int id = 0;
    readXMLNumber(node, "id", id);
    return id;
}

} // namespace

bool IOMapXML::loadMap(Map* map, const std::string& identifier)
{
    // Must come before the parse: it makes libxml2 keep line numbers in the nodes it builds.
    xmlLineNumbersDefault(1);
    std::cout << ":: Loaded map " << identifier << std::endl;

    // A file that is there but does not parse is reported by the parse; one
    // that cannot be read, and a document of another kind, here.
    const std::string unreadable = unreadableFile(identifier);
    xmlDocPtr doc = unreadable.empty() ? readDataXMLFile(identifier, "FATAL: map file") : nullptr;
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
    // An unreadable file, a failed parse and a wrong root all arrive here, since a null root is
    // not a "map" either. The failed parse gets no second report.
    if (!isElement(root, "map")) {
        if (!unreadable.empty())
            reportProblem(identifier, unreadable);
        else if (doc)
            reportProblem(identifier, "not an XML map (its root element is not \"map\")");
        if (doc)
            xmlFreeDoc(doc);
        std::cout << "FATAL: couldnt load map. exiting" << std::endl;
        std::exit(1);
    }

    int number;
    if (readXMLNumber(root, "width", number))
        map->width = number;
    if (readXMLNumber(root, "height", number))
        map->height = number;
    std::cout << ":: W: " << map->width << "  H: " << map->height << std::endl;

    std::string spawnfile;
    if (readXMLString(root, "spawnfile", spawnfile)) {
        std::string::size_type slash = identifier.rfind('/');
        map->spawnfile = (slash == std::string::npos ? std::string() : identifier.substr(0, slash + 1)) + spawnfile;
    }

    for (xmlNodePtr tileNode = root->children; tileNode; tileNode = tileNode->next) {
        if (tileNode->type != XML_ELEMENT_NODE)
            continue;
        int x, y, z;
        if (!readXMLNumber(tileNode, "x", x) || !readXMLNumber(tileNode, "y", y) || !readXMLNumber(tileNode, "z", z))
            continue;
        // The numbers are narrowed before the floor test, so a z of -1 becomes 255 and is skipped
        // by it.
        Position pos(static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint8_t>(z));

        // The world has floors 0 to 15 only; a tile made below them could
        // never be found again.
        if (pos.z > 15) {
            std::cout << "Warning: tile at ( " << pos.x << " / " << pos.y << " / " << pos.z
                      << " ) is below the lowest floor, skipped." << std::endl;
            continue;
        }

        int ground = 0;
        readXMLNumber(tileNode, "ground", ground);
        // This list and the cases in generateRandom belong together: a ground added just to the
        // switch would never reach it. A tile without a ground attribute keeps 0.
        if (ground == 4608 || ground == 4691 || ground == 4526)
            ground = generateRandom(ground);

        map->setTile(static_cast<uint16_t>(pos.x), static_cast<uint16_t>(pos.y), static_cast<uint8_t>(pos.z),
                     static_cast<uint16_t>(ground));
        Tile* tile = map->getTile(pos);
        if (!tile)
            continue;

        std::string pz;
        // The text must be exactly "1"; "01" or "true" leaves the flag unset.
        if (readXMLString(tileNode, "pz", pz) && pz == "1")
            tile->setPz();

        for (xmlNodePtr itemNode = tileNode->children; itemNode; itemNode = itemNode->next) {
            if (!isElement(itemNode, "item"))
                continue;

            Item* item = Item::CreateItem(static_cast<unsigned short>(readId(itemNode)), 0);
            item->unserialize(itemNode);
            item->loadedFromMap = true;

            if (Container* container = (item ? item->getContainer() : nullptr)) {
                if (readXMLNumber(itemNode, "depot", number))
                    container->depot = static_cast<uint32_t>(number);
                // The result is not needed: a container without an "inside" element simply stays
                // empty.
                LoadContainer(itemNode, container);
            }

            // The file's order is the tile's order: items are appended, not
            // put in front as a thing moved onto the tile would be.
            item->pos = pos;
            // Writing straight to the lists goes past the tile's own adding method, so zItemCount
            // must be kept in step by hand. It counts items in downItems alone.
            if (item->isAlwaysOnTop()) {
                tile->topItems.push_back(item);
            } else {
                tile->downItems.push_back(item);
                if (item->isZItem())
                    ++tile->zItemCount;
            }
        }
    }

    xmlFreeDoc(doc);
    return true;
}

bool IOMapXML::LoadContainer(xmlNodePtr node, Container* container)
{
    // Just the first element child is considered; an "inside" that follows another element is not
    // found.
    xmlNodePtr inside = firstElement(node);
    if (!isElement(inside, "inside"))
        return false;

    for (xmlNodePtr itemNode = inside->children; itemNode; itemNode = itemNode->next) {
        if (itemNode->type != XML_ELEMENT_NODE)
            continue;
        Item* item = Item::CreateItem(static_cast<unsigned short>(readId(itemNode)), 0);
        item->unserialize(itemNode);
        // A full container takes nothing more; what it refuses is nobody's.
        if (!container->addItem(item)) {
            item->releaseThing();
            continue;
        }
        if (Container* inner = (item ? item->getContainer() : nullptr))
            LoadContainer(itemNode, inner);
    }
    return true;
}

int IOMapXML::generateRandom(int id)
{
    switch (id) {
    case 4608:
    case 4691:
        return id + random_value() % 15;
    case 4526:
        // Here a remainder of 1 selects a variant: draws of 7 and 20 give 4526 + 5 = 4531, while a
        // first draw of 9 keeps 4526. The offset may be 0, so a selected ground can still keep its
        // id.
        if (random_value() % 3 == 1)
            return id + random_value() % 15;
        return id;
    default:
        return id;
    }
}

#include "houses.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <vector>

#include "container.h"
#include "game.h"
#include "item.h"
#include "tile.h"
#include "tools.h"

OwningList<House> Houses::houses;

namespace {

bool listHolds(const std::list<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

const xmlChar* tag(const char* text)
{
    return reinterpret_cast<const xmlChar*>(text);
}

std::string text(xmlNodePtr node, const char* attribute)
{
    std::string value;
    readXMLString(node, attribute, value);
    return value;
}

Position position(xmlNodePtr node, const char* x, const char* y, const char* z)
{
    return Position(readXMLNumber(node, x), readXMLNumber(node, y), readXMLNumber(node, z));
}

void setNumber(xmlNodePtr node, const char* attribute, int value)
{
    setXMLString(node, attribute, std::to_string(value));
}

xmlNodePtr firstElement(xmlNodePtr node)
{
    for (xmlNodePtr child = node ? node->children : nullptr; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE)
            return child;
    return nullptr;
}

} // namespace

// A name that cannot be a file name leaves the house without a file, which
// loads as a missing one.
House::House(std::string houseName)
    : name(std::move(houseName)), file(dataFilePath("houses/", name, ".xml").value_or(""))
{
}

bool House::load()
{
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = readXMLFile(file);
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!isNamed(root, "house")) {
        xmlFreeDoc(doc);
        return false;
    }
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (isNamed(node, "frontdoor"))
            frontDoor = position(node, "x", "y", "z");
        else if (isNamed(node, "owner"))
            owner = text(node, "name");
        else if (isNamed(node, "subowner"))
            subOwners.push_back(text(node, "name"));
        else if (isNamed(node, "guest"))
            guests.push_back(text(node, "name"));
        else if (isNamed(node, "doorowner"))
            doorOwners[position(node, "x", "y", "z")].push_back(text(node, "name"));
    }
    xmlFreeDoc(doc);
    return true;
}

bool House::save()
{
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = xmlNewDoc(tag("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, tag("house"), nullptr);
    xmlDocSetRootElement(doc, root);

    xmlNodePtr door = xmlNewChild(root, nullptr, tag("frontdoor"), nullptr);
    setNumber(door, "x", frontDoor.x);
    setNumber(door, "y", frontDoor.y);
    setNumber(door, "z", frontDoor.z);
    setXMLString(xmlNewChild(root, nullptr, tag("owner"), nullptr), "name", owner);
    for (const std::string& subOwner : subOwners)
        setXMLString(xmlNewChild(root, nullptr, tag("subowner"), nullptr), "name", subOwner);
    for (const std::string& guest : guests)
        setXMLString(xmlNewChild(root, nullptr, tag("guest"), nullptr), "name", guest);
    for (const auto& [pos, names] : doorOwners)
        for (const std::string& doorOwner : names) {
            xmlNodePtr node = xmlNewChild(root, nullptr, tag("doorowner"), nullptr);
            setNumber(node, "x", pos.x);
            setNumber(node, "y", pos.y);
            setNumber(node, "z", pos.z);
            setXMLString(node, "name", doorOwner);
        }
    // A failed write leaves the old file whole; the next save tries again.
    if (!file.empty())
        saveXMLFile(doc, file);
    xmlFreeDoc(doc);
    return true;
}

rights_t House::getPlayerRights(std::string playerName) const
{
    if (playerName == owner)
        return HOUSE_OWNER;
    if (listHolds(subOwners, playerName))
        return HOUSE_SUBOWNER;
    if (listHolds(guests, playerName))
        return HOUSE_GUEST;
    return HOUSE_NONE;
}

rights_t House::getPlayerRights(const Position& door, std::string playerName) const
{
    if (playerName == owner)
        return HOUSE_OWNER;
    if (listHolds(subOwners, playerName))
        return HOUSE_SUBOWNER;
    auto it = doorOwners.find(door);
    if (it != doorOwners.end() && listHolds(it->second, playerName))
        return HOUSE_DOOROWNER;
    if (listHolds(guests, playerName))
        return HOUSE_GUEST;
    return HOUSE_NONE;
}

bool Houses::AddHouseTile(Game* game, House* house, const Position& pos)
{
    Tile* tile = game->getTile(pos);
    if (tile && !tile->isHouse()) {
        tile->setHouse(house);
        house->tiles.push_back(pos);
        return true;
    }
    std::cout << "\nTile " << pos << (tile ? " is already assigned to a house!" : " is not valid!");
    return false;
}

bool Houses::Load(Game* game)
{
    if (!LoadHouseItems(game))
        return false;

    std::unique_lock<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = readXMLFile(dataPath("houses.xml"));
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    bool loaded = isNamed(root, "houses");
    for (xmlNodePtr node = loaded ? root->children : nullptr; loaded && node; node = node->next) {
        if (!isNamed(node, "house"))
            continue;
        House* house = new House(text(node, "name"));
        lock.unlock();
        const bool fileLoaded = house->load();
        lock.lock();
        if (!fileLoaded) {
            delete house;
            loaded = false;
            break;
        }
        houses.push_back(house);

        for (xmlNodePtr part = node->children; loaded && part; part = part->next) {
            if (isNamed(part, "tile")) {
                loaded = AddHouseTile(game, house, position(part, "x", "y", "z"));
            } else if (isNamed(part, "tiles")) {
                Position from = position(part, "fromx", "fromy", "fromz");
                Position to = position(part, "tox", "toy", "toz");
                if (to.x < from.x)
                    std::swap(from.x, to.x);
                if (to.y < from.y)
                    std::swap(from.y, to.y);
                if (to.z < from.z)
                    std::swap(from.z, to.z);
                for (int x = from.x; loaded && x <= to.x; ++x)
                    for (int y = from.y; loaded && y <= to.y; ++y)
                        for (int z = from.z; loaded && z <= to.z; ++z)
                            loaded = AddHouseTile(game, house, Position(x, y, z));
            }
        }
        if (!loaded)
            break;
        // The front door belongs to the house when nobody else has it; it
        // is not one of the house's own squares.
        if (Tile* door = game->getTile(house->getFrontDoor()); door && !door->isHouse())
            door->setHouse(house);
    }
    xmlFreeDoc(doc);
    return loaded;
}

bool Houses::Save(Game* game)
{
    for (House* house : houses)
        if (!house->save())
            return false;
    return SaveHouseItems(game);
}

bool Houses::LoadContainer(xmlNodePtr node, Container* container)
{
    xmlNodePtr inside = firstElement(node);
    if (!isNamed(inside, "inside"))
        return false;
    for (xmlNodePtr entry = inside->children; entry; entry = entry->next) {
        if (entry->type != XML_ELEMENT_NODE)
            continue;
        Item* item = Item::CreateItem(static_cast<unsigned short>(readXMLNumber(entry, "id")), 0);
        item->unserialize(entry);
        if (Container* inner = item->getContainer())
            LoadContainer(entry, inner);
        // The file lists the last slot first, and each item goes in front.
        if (!container->addItem(item))
            item->releaseThing();
    }
    return true;
}

void Houses::SaveContainer(xmlNodePtr node, Container* container)
{
    if (container->size() == 0)
        return;
    std::vector<Item*> contents(container->getItems(), container->getEnd());
    xmlNodePtr inside = xmlNewChild(node, nullptr, tag("inside"), nullptr);
    for (auto it = contents.rbegin(); it != contents.rend(); ++it) {
        xmlNodePtr element = (*it)->serialize();
        if (Container* inner = (*it)->getContainer())
            SaveContainer(element, inner);
        xmlAddChild(inside, element);
    }
}

bool Houses::LoadHouseItems(Game* game)
{
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = readXMLFile(dataPath("houseitems.xml"));
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!isNamed(root, "houseitems")) {
        xmlFreeDoc(doc);
        return false;
    }
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (!isNamed(node, "tile"))
            continue;
        const Position read = position(node, "x", "y", "z");
        const Position pos(static_cast<unsigned short>(read.x), static_cast<unsigned short>(read.y),
                           static_cast<unsigned char>(read.z));
        Tile* tile = game->getTile(pos);
        if (!tile)
            continue;
        for (xmlNodePtr entry = node->children; entry; entry = entry->next) {
            if (!isNamed(entry, "item"))
                continue;
            Item* item = Item::CreateItem(static_cast<unsigned short>(readXMLNumber(entry, "id")),
                                          static_cast<unsigned char>(readXMLNumber(entry, "count")));
            tile->addThing(item);
            if (Container* container = item->getContainer())
                LoadContainer(entry, container);
            item->pos = pos;
        }
    }
    xmlFreeDoc(doc);
    return true;
}

bool Houses::SaveHouseItems(Game* game)
{
    const std::string path = dataPath("houseitems.xml");
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = xmlNewDoc(tag("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, tag("houseitems"), nullptr);
    xmlDocSetRootElement(doc, root);
    for (const House* house : houses)
        for (const Position& pos : house->tiles) {
            Tile* tile = game->getTile(pos);
            if (!tile)
                continue;
            xmlNodePtr square = nullptr;
            for (int stackpos = tile->getThingCount() - 1; stackpos >= 0; --stackpos) {
                Thing* thing = tile->getThingByStackPos(stackpos);
                Item* item = thing ? thing->getItem() : nullptr;
                if (!item || item->isNotMoveable())
                    continue;
                if (!square) {
                    square = xmlNewChild(root, nullptr, tag("tile"), nullptr);
                    setNumber(square, "x", pos.x);
                    setNumber(square, "y", pos.y);
                    setNumber(square, "z", pos.z);
                }
                xmlNodePtr element = xmlNewChild(square, nullptr, tag("item"), nullptr);
                setNumber(element, "id", item->getID());
                if (unsigned short count = item->getItemCountOrSubtype())
                    setNumber(element, "count", count);
                if (Container* container = item->getContainer())
                    SaveContainer(element, container);
            }
        }
    const bool saved = saveXMLFile(doc, path);
    xmlFreeDoc(doc);
    if (!saved)
        std::cout << "Could not save " << path << "!" << std::endl;
    return saved;
}

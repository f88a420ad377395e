#include "houses.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "container.h"
#include "game.h"
#include "item.h"
#include "luascript.h"
#include "player.h"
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

// The text form of a list: each name followed by a line feed.
std::string listText(const std::list<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += name + "\n";
    return text;
}

bool isNameSeparator(unsigned char c)
{
    return c == '\n' || (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
}

// The squares a house element of houses.xml lists: a square listed twice
// counts twice, a box counts whole in either corner order. Capped at the
// largest int, so that no box of numbers at the ends of their range
// overflows.
int64_t listedSquares(xmlNodePtr house)
{
    const auto side = [](int from, int to) {
        return std::min<int64_t>(std::abs(static_cast<int64_t>(to) - from) + 1, INT_MAX);
    };
    const auto capped = [](int64_t a, int64_t b) { return a > INT_MAX / b ? INT_MAX : std::min<int64_t>(a * b, INT_MAX); };
    int64_t squares = 0;
    for (xmlNodePtr part = house->children; part; part = part->next) {
        int64_t box = 0;
        if (isNamed(part, "tile")) {
            box = 1;
        } else if (isNamed(part, "tiles")) {
            const Position from = position(part, "fromx", "fromy", "fromz");
            const Position to = position(part, "tox", "toy", "toz");
            box = capped(capped(side(from.x, to.x), side(from.y, to.y)), side(from.z, to.z));
        }
        squares = std::min<int64_t>(squares + box, INT_MAX);
    }
    return squares;
}

// What the house files held when the server last read or wrote them. The
// house count and a house's size are asked under the game lock at every
// purchase try, price word and door look, and a client can repeat them, so
// they are answered from here instead of by reading houses.xml and every
// house file again: a lookup each. Houses::Load fills it; House::load and
// House::save keep the owner of each file as read or as handed to the
// writer. Its lock is a leaf, taken under xmlmutex or the game lock or
// neither, and nothing is waited for while it is held.
class HouseFileRecord {
public:
    // Forgets everything: a load begins.
    void reset()
    {
        std::lock_guard<std::mutex> hold(lock);
        complete = false;
        squares.clear();
        owners.clear();
        housesOfFile.clear();
        housesOwned.clear();
    }

    void listSquares(const std::string& name, int64_t listed)
    {
        std::lock_guard<std::mutex> hold(lock);
        int64_t& sum = squares[name];
        sum = std::min<int64_t>(sum + listed, INT_MAX);
    }

    // The file at that path now holds this owner.
    void fileHolds(const std::string& file, const std::string& owner)
    {
        std::lock_guard<std::mutex> hold(lock);
        auto [held, added] = owners.try_emplace(file, owner);
        if (added || held->second == owner)
            return;
        if (auto houses = housesOfFile.find(file); houses != housesOfFile.end()) {
            count(held->second, -houses->second);
            count(owner, houses->second);
        }
        held->second = owner;
    }

    // A house of the registry has its file at that path (two entries of one
    // name in houses.xml share one file, and both count).
    void registered(const std::string& file)
    {
        std::lock_guard<std::mutex> hold(lock);
        ++housesOfFile[file];
        count(owners[file], 1);
    }

    // houses.xml and every house file of it were read.
    void setComplete()
    {
        std::lock_guard<std::mutex> hold(lock);
        complete = true;
    }

    // Houses of the registry whose file names the owner; none for no name;
    // -1 until a load has read every house file.
    int housesOwnedBy(const std::optional<std::string>& name) const
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!complete)
            return -1;
        const auto owned = name ? housesOwned.find(*name) : housesOwned.end();
        return owned == housesOwned.end() ? 0 : owned->second;
    }

    int squaresOf(const std::string& name) const
    {
        std::lock_guard<std::mutex> hold(lock);
        const auto listed = squares.find(name);
        return listed == squares.end() ? 0 : static_cast<int>(listed->second);
    }

private:
    void count(const std::string& owner, int change)
    {
        if ((housesOwned[owner] += change) == 0)
            housesOwned.erase(owner);
    }

    mutable std::mutex lock;
    bool complete = false;
    // The squares houses.xml lists by house name; a name listed twice has
    // both houses' squares.
    std::map<std::string, int64_t> squares;
    // The owner each house file holds, by path.
    std::map<std::string, std::string> owners;
    // How many houses of the registry have their file at that path.
    std::map<std::string, int> housesOfFile;
    // Houses of the registry by the owner their file holds.
    std::map<std::string, int> housesOwned;
};

HouseFileRecord& houseFiles()
{
    static HouseFileRecord record;
    return record;
}

// Takes the movable items off a square, leaving ground, fixed items and
// creatures; they leave through the world's deferred release.
void clearMovableItems(Game* game, Tile* tile)
{
    std::vector<Item*> movable;
    if (tile->splash && !tile->splash->isNotMoveable())
        movable.push_back(tile->splash);
    for (Item* item : tile->topItems)
        if (!item->isNotMoveable())
            movable.push_back(item);
    for (Item* item : tile->downItems)
        if (!item->isNotMoveable())
            movable.push_back(item);
    for (Item* item : movable)
        if (tile->removeThing(item)) {
            item->isRemoved = true;
            game->FreeThing(item);
        }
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
    if (file.empty()) {
        reportFileProblem("House list", dataPath("houses.xml"),
                          "house \"" + name + "\" has no file: its name cannot be a file name");
        return false;
    }
    xmlDocPtr doc = readRequiredXMLFile(file, "House file", "house");
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // A file without an owner element holds no owner, whatever this house
    // held before.
    std::string fileOwner;
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (isNamed(node, "frontdoor"))
            frontDoor = position(node, "x", "y", "z");
        else if (isNamed(node, "owner"))
            owner = fileOwner = text(node, "name");
        else if (isNamed(node, "subowner"))
            subOwners.push_back(text(node, "name"));
        else if (isNamed(node, "guest"))
            guests.push_back(text(node, "name"));
        else if (isNamed(node, "doorowner"))
            doorOwners[position(node, "x", "y", "z")].push_back(text(node, "name"));
    }
    xmlFreeDoc(doc);
    houseFiles().fileHolds(file, fileOwner);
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
    xmlNodePtr ownerNode = xmlNewChild(root, nullptr, tag("owner"), nullptr);
    setXMLString(ownerNode, "name", owner);
    // The owner as the file gives it back, without the bytes a file cannot
    // hold.
    const std::string written = text(ownerNode, "name");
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
    const bool saved = !file.empty() && queueXMLFile(doc, file, "Could not save " + file + "!");
    xmlFreeDoc(doc);
    if (saved)
        houseFiles().fileHolds(file, written);
    else
        std::cout << "Could not save " << file << "!" << std::endl;
    return saved;
}

std::list<std::string> House::splitNames(const std::string& text)
{
    std::list<std::string> names;
    // A character name never begins or ends with a blank or a control
    // byte: those around a name ("Mirela, Selwyn", the carriage return of a
    // client that ends its lines with CR LF, a tab) are the writer's, not
    // the name's.
    auto trimmed = [](unsigned char c) { return c <= ' ' || c == 0x7F; };
    auto add = [&names, &trimmed](const std::string& part) {
        size_t first = 0;
        size_t end = part.size();
        while (first < end && trimmed(static_cast<unsigned char>(part[first])))
            ++first;
        while (end > first && trimmed(static_cast<unsigned char>(part[end - 1])))
            --end;
        if (first < end)
            names.push_back(part.substr(first, end - first));
    };
    std::string current;
    for (char c : text) {
        if (isNameSeparator(static_cast<unsigned char>(c))) {
            add(current);
            current.clear();
        } else {
            current += c;
        }
    }
    add(current);
    return names;
}

std::string House::getSubOwners() const
{
    return listText(subOwners);
}

std::string House::getGuests() const
{
    return listText(guests);
}

std::string House::getDoorOwners(const Position& door) const
{
    auto it = doorOwners.find(door);
    return it == doorOwners.end() ? std::string() : listText(it->second);
}

void House::setOwner(std::string text)
{
    if (text.empty()) {
        owner.clear();
        return;
    }
    std::list<std::string> names = splitNames(text);
    if (!names.empty())
        owner = names.front();
}

void House::setSubOwners(std::string text)
{
    subOwners = splitNames(text);
}

void House::setGuests(std::string text)
{
    guests = splitNames(text);
}

void House::setDoorOwners(std::string text, const Position& door)
{
    doorOwners[door] = splitNames(text);
}

std::string House::getDescription() const
{
    const int64_t price = static_cast<int64_t>(g_config.getGlobalNumber("priceforsqm", 0)) * getHouseSQM(name);
    std::string text = "You see a door.\n It belongs to house '" + name + "'.\n ";
    if (isBought())
        return text + owner + " owns this house.";
    return text + "Nobody" + " owns this house." + "The cost is " + std::to_string(static_cast<int32_t>(price)) +
           " pieces of gold";
}

int House::checkHouseCount(Player* player) const
{
    return houseFiles().housesOwnedBy(player ? std::optional<std::string>(player->getName()) : std::nullopt);
}

int House::getHouseSQM(std::string houseName)
{
    return houseFiles().squaresOf(houseName);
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
    reportFileProblem("House list", dataPath("houses.xml"),
                      "house " + house->getName() + ": the square " + placeText(pos.x, pos.y, pos.z) +
                          (tile ? " is a house's already" : " is not on the map"));
    return false;
}

bool Houses::Load(Game* game)
{
    houseFiles().reset();
    if (!LoadHouseItems(game))
        return false;
    // The start-up load is a unit of work of its own: the map's items that
    // the house items replaced go now, not at the world's first flush.
    game->flushSendBuffers();

    std::unique_lock<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = readRequiredXMLFile(dataPath("houses.xml"), "House list", "houses");
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    bool loaded = true;
    // Every house's size as listed, also where a square then fails to bind.
    for (xmlNodePtr node = root->children; node; node = node->next)
        if (isNamed(node, "house"))
            houseFiles().listSquares(text(node, "name"), listedSquares(node));
    for (xmlNodePtr node = root->children; loaded && node; node = node->next) {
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
        houseFiles().registered(house->getFile());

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
                // Counted wide: a corner at the largest number ends the
                // loop instead of overflowing it.
                for (int64_t x = from.x; loaded && x <= to.x; ++x)
                    for (int64_t y = from.y; loaded && y <= to.y; ++y)
                        for (int64_t z = from.z; loaded && z <= to.z; ++z)
                            loaded = AddHouseTile(game, house,
                                                  Position(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z)));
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
    if (loaded)
        houseFiles().setComplete();
    return loaded;
}

bool Houses::Save(Game* game)
{
    bool saved = true;
    for (House* house : houses)
        saved = house->save() && saved;
    return SaveHouseItems(game) && saved;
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
    xmlDocPtr doc = readRequiredXMLFile(dataPath("houseitems.xml"), "House item file", "houseitems");
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (!isNamed(node, "tile"))
            continue;
        const Position read = position(node, "x", "y", "z");
        const Position pos(static_cast<unsigned short>(read.x), static_cast<unsigned short>(read.y),
                           static_cast<unsigned char>(read.z));
        Tile* tile = game->getTile(pos);
        if (!tile)
            continue;
        clearMovableItems(game, tile);
        for (xmlNodePtr entry = node->children; entry; entry = entry->next) {
            if (!isNamed(entry, "item"))
                continue;
            Item* item = Item::CreateItem(static_cast<unsigned short>(readXMLNumber(entry, "id")),
                                          static_cast<unsigned char>(readXMLNumber(entry, "count")));
            item->unserialize(entry);
            if (Container* container = item->getContainer())
                LoadContainer(entry, container);
            item->pos = pos;
            tile->addThing(item);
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
            xmlNodePtr square = xmlNewChild(root, nullptr, tag("tile"), nullptr);
            setNumber(square, "x", pos.x);
            setNumber(square, "y", pos.y);
            setNumber(square, "z", pos.z);
            for (int stackpos = tile->getThingCount() - 1; stackpos >= 0; --stackpos) {
                Thing* thing = tile->getThingByStackPos(stackpos);
                Item* item = thing ? thing->getItem() : nullptr;
                if (!item || item->isNotMoveable())
                    continue;
                xmlNodePtr element = item->serialize();
                if (Container* container = item->getContainer())
                    SaveContainer(element, container);
                xmlAddChild(square, element);
            }
        }
    const bool saved = queueXMLFile(doc, path, "Could not save " + path + "!");
    xmlFreeDoc(doc);
    if (!saved)
        std::cout << "Could not save " << path << "!" << std::endl;
    return saved;
}

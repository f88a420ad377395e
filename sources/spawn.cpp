#include "spawn.h"

#include <libxml/tree.h>

#include <cctype>
#include <cstdlib>
#include <iostream>

#include "tools.h"

OwningList<Spawn> SpawnManager::spawns;
Game* SpawnManager::game = nullptr;
SpawnManager* SpawnManager::_instance = nullptr;

namespace {

} // namespace

bool Spawn::isInSpawnRange(const Position& pos) const
{
    return pos.x >= centre.x - radius && pos.x <= centre.x + radius && pos.y >= centre.y - radius &&
           pos.y <= centre.y + radius;
}

bool Spawn::addMonster(const std::string& name, Direction dir, int x, int y, int spawntime)
{
    const Position pos(centre.x + x, centre.y + y, centre.z);
    if (!isInSpawnRange(pos)) {
        std::cout << "Monster is outside the spawn-area!" << std::endl;
        return false;
    }
    spawninfo info;
    info.pos = pos;
    info.name = name;
    info.dir = dir;
    info.spawntime = spawntime;
    spawnmap[static_cast<uint32_t>(spawnmap.size() + 1)] = info;
    return true;
}

bool SpawnManager::initialize(Game* world)
{
    game = world;
    if (!_instance)
        _instance = new SpawnManager;
    return _instance != nullptr;
}

SpawnManager* SpawnManager::instance()
{
    return _instance;
}

bool SpawnManager::loadSpawnsXML(std::string file)
{
    // The map names its spawn file in any case; the files carry lower-case
    // names, and only the name beyond the map's folder is lowered.
    const size_t slash = file.find_last_of('/');
    for (size_t i = (slash == std::string::npos ? 0 : slash + 1); i < file.size(); ++i)
        file[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(file[i])));

    xmlDocPtr doc = readXMLFile(file);
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!isNamed(root, "spawns")) {
        xmlFreeDoc(doc);
        return false;
    }
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (!isNamed(node, "spawn"))
            continue;
        Position centre;
        int radius = 0;
        if (!readXMLNumber(node, "centerx", centre.x) || !readXMLNumber(node, "centery", centre.y) ||
            !readXMLNumber(node, "centerz", centre.z) || !readXMLNumber(node, "radius", radius)) {
            xmlFreeDoc(doc);
            return false;
        }
        Spawn* spawn = new Spawn(game, centre, radius);
        addSpawn(spawn);

        int direction = 0;
        for (xmlNodePtr entry = node->children; entry; entry = entry->next) {
            if (!isNamed(entry, "monster"))
                continue;
            std::string name;
            int x = 0;
            int y = 0;
            int spawntime = 0;
            // The previous monster's facing stands for a missing one.
            readXMLNumber(entry, "direction", direction);
            if (!readXMLString(entry, "name", name) || !readXMLNumber(entry, "x", x) ||
                !readXMLNumber(entry, "y", y) || !readXMLNumber(entry, "spawntime", spawntime))
                break;
            const Direction dir = (direction >= 0 && direction <= 3) ? static_cast<Direction>(direction) : NORTH;
            spawn->addMonster(name, dir, x, y, spawntime * 1000);
        }
    }
    xmlFreeDoc(doc);
    return true;
}

bool SpawnManager::startup()
{
    return true;
}

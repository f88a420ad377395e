/*
 * Keeps the map's monster areas filled: areas and their monsters are read from XML, spawned once,
 * and then checked by a repeating world event. Control runs from Game::checkSpawns through the
 * manager to Spawn::idle, which lets go of monsters that are gone and calls respawn for
 * definitions that are due. spawnmap holds the definitions by id, and spawnedmap holds the
 * monsters under those same ids, with one reference on each. initialize comes first, since
 * loadSpawnsXML hands its world to every Spawn, and startup follows the loading.
 */
#include "spawn.h"

#include <libxml/tree.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "game.h"
#include "kvsys.h"
#include "luascript.h"
#include "monster.h"
#include "player.h"
#include "scheduler.h"
#include "tools.h"

// Static, so that releaseAtExit, which std::atexit calls without an object, can reach the spawns.
OwningList<Spawn> SpawnManager::spawns;
Game* SpawnManager::game = nullptr;
SpawnManager* SpawnManager::_instance = nullptr;

namespace {

// A spawn time in seconds, read as a decimal number the way atoi reads it,
// in milliseconds: what 32 bits cannot hold saturates rather than wrapping.
bool readSpawnTime(xmlNodePtr node, int& milliseconds)
{
    std::string text;
    if (!readXMLString(node, "spawntime", text))
        return false;
    const long long seconds = std::strtoll(text.c_str(), nullptr, 10);
    // 2147483 seconds still fit, as 2147483000 ms; 2147484 gives INT_MAX. Text that does not begin
    // with a number counts as 0 seconds.
    if (seconds > INT_MAX / 1000)
        milliseconds = INT_MAX;
    else if (seconds < INT_MIN / 1000)
        milliseconds = INT_MIN;
    else
        milliseconds = static_cast<int>(seconds * 1000);
    return true;
}

uint64_t now()
{
    return static_cast<uint64_t>(KVSYS_WORLD_TIME());
}

} // namespace

Spawn::~Spawn()
{
    // After releaseMonsters the map is empty, so no reference is given back twice.
    for (auto& entry : spawnedmap)
        entry.second->releaseThing();
}

void Spawn::releaseMonsters()
{
    if (spawnedmap.empty())
        return;
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Spawn::releaseMonsters()");
    // Removal comes before the references go, so that each monster is still held while
    // removeCreature works on it. One already marked isRemoved is not taken out again.
    for (auto& entry : spawnedmap)
        if (!entry.second->isRemoved)
            game->removeCreature(entry.second);
    game->flushSendBuffers();
    for (auto& entry : spawnedmap)
        entry.second->releaseThing();
    spawnedmap.clear();
}

bool Spawn::startup()
{
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Spawn::startup()");
    // info.pos goes in by reference, so a definition whose square is taken moves to the square
    // used instead. One that fails here keeps lastspawn 0, and idle tries it again once the clock
    // has reached its spawntime.
    for (auto& [id, info] : spawnmap)
        respawn(id, info.pos, info.name, info.dir);
    return true;
}

Monster* Spawn::respawn(uint32_t id, Position& pos, const std::string& name, Direction dir)
{
    Monster* monster = new Monster(name, game);
    if (!monster->isLoaded()) {
        delete monster;
        return nullptr;
    }
    monster->setDirection(dir);
    if (!game->placeCreature(pos, monster, nullptr)) {
        delete monster;
        return nullptr;
    }
    // Before this a failure deletes the monster directly; from here on the spawn must let it go
    // through releaseThing.
    monster->useThing();
    spawnedmap.emplace(id, monster);
    if (auto definition = spawnmap.find(id); definition != spawnmap.end())
        definition->second.lastspawn = now();
    return monster;
}

void Spawn::idle(int)
{
    const uint64_t time = now();
    std::vector<Monster*> strayed;
    for (auto it = spawnedmap.begin(); it != spawnedmap.end();) {
        Monster* monster = it->second;
        // Strays sit under 0, which is no definition's id: they get end() here, skip the range
        // test and stay held until they leave the world, without starting a wait.
        const auto definition = it->first != 0 ? spawnmap.find(it->first) : spawnmap.end();
        if (monster->isRemoved) {
            // The wait runs from the check that finds the monster gone, not from its death. With a
            // spawntime of 0 the loop below may fill the definition in this same check.
            if (definition != spawnmap.end())
                definition->second.lastspawn = time;
            monster->releaseThing();
            it = spawnedmap.erase(it);
        } else if (it->first != 0 && !isInSpawnRange(monster->pos) &&
                   (definition == spawnmap.end() || monster->pos != definition->second.pos)) {
            // A monster still on the square its definition moved to, out of
            // the area because its own square was taken, keeps counting:
            // otherwise every check would add another beside it.
            strayed.push_back(monster);
            it = spawnedmap.erase(it);
        } else {
            ++it;
        }
    }
    // Filing strays under 0 frees their definition's id while they still live. lastspawn is left
    // alone: with a spawntime of 60000 and a spawn 80000 ms ago, a replacement is due at once.
    for (Monster* monster : strayed)
        spawnedmap.emplace(0, monster);

    for (auto& [id, info] : spawnmap) {
        if (spawnedmap.count(id) != 0)
            continue;
        // A negative time, seen unsigned, is never reached.
        if (time - info.lastspawn < static_cast<uint64_t>(static_cast<int64_t>(info.spawntime)))
            continue;
        std::list<Creature*> spectators;
        game->getSpectators(Range(info.pos, true), spectators);
        bool watched = false;
        for (Creature* spectator : spectators) {
            const Player* player = dynamic_cast<const Player*>(spectator);
            if (player && player->access < g_config.accessprotect) {
                watched = true;
                break;
            }
        }
        if (watched) {
            // The whole wait starts again: a definition of 60000 ms held back now is not tried for
            // another 60000 ms, even if the player leaves at once.
            info.lastspawn = time;
            continue;
        }
        respawn(id, info.pos, info.name, info.dir);
    }
}

bool Spawn::isInSpawnRange(const Position& pos) const
{
    // Wide: a spawn file may give any centre and radius.
    auto within = [this](int32_t value, int32_t middle) {
        // With centre 100 and radius 3, 97 to 103 are inside and 104 is not. A negative radius
        // holds no square.
        return std::abs(static_cast<int64_t>(value) - middle) <= radius;
    };
    return within(pos.x, centre.x) && within(pos.y, centre.y);
}

bool Spawn::addMonster(const std::string& name, Direction dir, int x, int y, int spawntime)
{
    // Wide as well; a square beyond what a position holds lies outside
    // every area.
    const int64_t squareX = static_cast<int64_t>(centre.x) + x;
    const int64_t squareY = static_cast<int64_t>(centre.y) + y;
    const bool held = squareX >= INT32_MIN && squareX <= INT32_MAX && squareY >= INT32_MIN && squareY <= INT32_MAX;
    const Position pos(static_cast<int32_t>(squareX), static_cast<int32_t>(squareY), centre.z);
    // held must count too: a sum such as 2147483648 changes when narrowed to 32 bits, and the
    // resulting square could pass the range test.
    if (!held || !isInSpawnRange(pos)) {
        std::cout << "Monster is outside the spawn-area!" << std::endl;
        return false;
    }
    spawninfo info;
    info.pos = pos;
    info.name = name;
    info.dir = dir;
    info.spawntime = spawntime;
    // Ids start at 1 because 0 marks strays in spawnedmap. Size plus one is a free id only as long
    // as no definition is erased.
    spawnmap[static_cast<uint32_t>(spawnmap.size() + 1)] = info;
    return true;
}

bool SpawnManager::initialize(Game* world)
{
    game = world;
    // A later call changes the world for spawns loaded afterwards, but registers no second exit
    // handler.
    if (!_instance) {
        _instance = new SpawnManager;
        std::atexit(releaseAtExit);
    }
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

    xmlDocPtr doc = readDataXMLFile(file, "Spawn file");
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
        // Listed before its monsters are read: an unreadable monster entry ends only this spawn's
        // list, and the monsters before it stay.
        addSpawn(spawn);

        // Declared outside the loop so that it carries over: after a monster with direction 2, one
        // without the attribute also gets 2. Each spawn starts again at 0.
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
                !readXMLNumber(entry, "y", y) || !readSpawnTime(entry, spawntime))
                break;
            const Direction dir = (direction >= 0 && direction <= 3) ? static_cast<Direction>(direction) : NORTH;
            spawn->addMonster(name, dir, x, y, spawntime);
        }
    }
    xmlFreeDoc(doc);
    return true;
}

bool SpawnManager::startup()
{
    for (Spawn* spawn : spawns)
        spawn->startup();
    // Queues the first check only; Game::checkSpawns queues each later one itself.
    if (!spawns.empty() && game)
        game->addEvent(makeTask(CHECK_INTERVAL_MS, [](Game* world) { world->checkSpawns(CHECK_INTERVAL_MS); }));
    return true;
}

void SpawnManager::releaseAtExit()
{
    for (Spawn* spawn : spawns)
        spawn->releaseMonsters();
}

void SpawnManager::checkSpawns(int interval)
{
    for (Spawn* spawn : spawns)
        spawn->idle(interval);
}

void Game::checkSpawns(int interval)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::checkSpawns()");
    if (SpawnManager* manager = SpawnManager::instance())
        manager->checkSpawns(interval);
    // Queued whether or not a manager exists, since this call alone keeps the checks going.
    addEvent(makeTask(interval, [interval](Game* world) { world->checkSpawns(interval); }));
}

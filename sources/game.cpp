#include "game.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>

#include "creature.h"
#include "item.h"
#include "luascript.h"
#include "map.h"
#include "monster.h"
#include "npc.h"
#include "player.h"
#include "thing.h"
#include "tile.h"
#include "tools.h"

Game g_game;

namespace {

// The longest single wait of the scheduler thread. The host wait takes 32
// bits of milliseconds; staying well inside them means a far due time is
// waited for in several rounds instead of a cut-down wait that ends early.
const int64_t LONGEST_WAIT_MS = std::numeric_limits<int32_t>::max();

void stopWorldAtExit()
{
    g_game.stop();
}

std::string upperCased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), upchar);
    return text;
}

bool isPlayer(const Creature* creature)
{
    return dynamic_cast<const Player*>(creature) != nullptr;
}

// Calls the hook on every player of the list first, then on every other
// creature: a player's client must hear of a change before the monsters and
// characters around react to it.
template <class Hook>
void tellPlayersFirst(const std::list<Creature*>& spectators, Hook hook)
{
    for (Creature* spectator : spectators)
        if (isPlayer(spectator))
            hook(spectator);
    for (Creature* spectator : spectators)
        if (!isPlayer(spectator))
            hook(spectator);
}

} // namespace

Game::Game()
{
    // The scheduler thread is started by start(), not here: the world is
    // built during static initialisation, and a thread running before main
    // could meet other globals not yet built (or already destroyed at exit).
}

Game::~Game()
{
    stop();
    delete map;
    // The thread has ended: nobody else touches the queue any more.
    while (!eventList.empty()) {
        delete eventList.top();
        eventList.pop();
    }
    eventIdMap.clear();
}

void Game::start()
{
    KVSYS_THREAD_LOCK_CLASS lock(eventLock);
    if (schedulerThread.joinable() || schedulerStopping)
        return;
    schedulerThread = std::thread(eventThread, static_cast<void*>(this));
    // The server's world ends its thread before any global is destroyed at
    // exit: this runs before the destructors of everything built before
    // start(), so no task can meet a half-destroyed global.
    if (this == &g_game)
        std::atexit(stopWorldAtExit);
}

void Game::stop()
{
    std::thread thread;
    {
        KVSYS_THREAD_LOCK_CLASS lock(eventLock);
        if (!schedulerThread.joinable())
            return;
        schedulerStopping = true;
        if (schedulerThread.get_id() == std::this_thread::get_id()) {
            // A task is ending the process: the thread cannot wait for itself,
            // and it runs no further task once this one returns.
            schedulerThread.detach();
            return;
        }
        thread = std::move(schedulerThread);
    }
    eventSignal.signal();
    thread.join();
}

int Game::loadMap(std::string fileName, std::string kind)
{
    if (!map)
        map = new Map;
    maxPlayers = std::atoi(g_config.getGlobalString("maxplayers", "").c_str());
    wanderDistance = std::atoi(g_config.getGlobalString("dist", "50").c_str());
    return map->loadMap(fileName, kind);
}

std::string Game::getSpawnFile() const
{
    return map ? map->spawnfile : std::string();
}

enum_game_state Game::getGameState()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getGameState()");
    return gameState;
}

void Game::setGameState(enum_game_state state)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::setGameState()");
    gameState = state;
}

uint32_t Game::addEvent(SchedulerTask* task)
{
    bool wake;
    uint32_t id;
    {
        KVSYS_THREAD_LOCK_CLASS lock(eventLock);
        if (task->getEventId() == 0)
            task->setEventId(++eventIdCount);
        id = task->getEventId();
        eventIdMap[id] = task;
        // The thread already waits for a due time no later than this task's
        // unless the queue was empty or this task becomes the new, earlier top.
        wake = eventList.empty() || task->getCycle() < eventList.top()->getCycle();
        eventList.push(task);
    }
    if (wake)
        eventSignal.signal();
    return id;
}

bool Game::stopEvent(unsigned long id)
{
    if (id == 0 || id > std::numeric_limits<uint32_t>::max())
        return false;
    KVSYS_THREAD_LOCK_CLASS lock(eventLock);
    return eventIdMap.erase(static_cast<uint32_t>(id)) != 0;
}

void Game::eventThread(void* data)
{
    Game* game = static_cast<Game*>(data);
    for (;;) {
        SchedulerTask* task = nullptr;
        bool run = false;
        {
            KVSYS_THREAD_LOCK_CLASS lock(game->eventLock);
            if (game->schedulerStopping)
                return;
            if (game->eventList.empty()) {
                KVSYS_THREAD_WAITSIGNAL(game->eventSignal, game->eventLock);
            } else {
                int64_t due = std::min<int64_t>(game->eventList.top()->getCycle(), KVSYS_TIME() + LONGEST_WAIT_MS);
                KVSYS_THREAD_WAITSIGNAL_TIMED(game->eventSignal, game->eventLock, due);
            }
            if (game->schedulerStopping)
                return;
            // However the wait ended, the clock decides: the top is taken only
            // once it is due, so no task ever runs early. A wake for a new,
            // earlier task simply leads to a new wait on the new top.
            if (!game->eventList.empty() && game->eventList.top()->getCycle() <= KVSYS_TIME()) {
                task = game->eventList.top();
                game->eventList.pop();
                auto it = game->eventIdMap.find(task->getEventId());
                // An id recorded for another task (an id given twice) does not
                // make this one run.
                if (it != game->eventIdMap.end() && it->second == task) {
                    game->eventIdMap.erase(it);
                    run = true;
                }
            }
        }
        if (task) {
            // Without the scheduler lock: the task takes the game lock itself
            // and may queue or cancel tasks.
            if (run)
                (*task)(game);
            delete task;
        }
    }
}

Tile* Game::getTile(unsigned short x, unsigned short y, unsigned char z)
{
    return map ? map->getTile(x, y, z) : nullptr;
}

Tile* Game::getTile(const Position& pos)
{
    return map ? map->getTile(pos) : nullptr;
}

Tile* Game::setTile(unsigned short x, unsigned short y, unsigned char z, unsigned short groundId)
{
    return map ? map->setTile(x, y, z, groundId) : nullptr;
}

void Game::getSpectators(const Range& range, std::list<Creature*>& list)
{
    if (map)
        map->getSpectators(range, list);
}

size_t Game::getCreaturesOnline()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getCreaturesOnline()");
    return listCreature.list.size();
}

size_t Game::getPlayersOnline()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getPlayersOnline()");
    return Player::listPlayer.list.size();
}

size_t Game::getMonstersOnline()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getMonstersOnline()");
    return Monster::listMonster.list.size();
}

size_t Game::getNpcsOnline()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getNpcsOnline()");
    return Npc::listNpc.list.size();
}

Creature* Game::getCreatureByID(unsigned long id)
{
    if (id == 0 || id > std::numeric_limits<uint32_t>::max())
        return nullptr;
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getCreatureByID()");
    auto it = listCreature.list.find(static_cast<uint32_t>(id));
    return it != listCreature.list.end() ? it->second : nullptr;
}

Player* Game::getPlayerByID(unsigned long id)
{
    if (id == 0 || id > std::numeric_limits<uint32_t>::max())
        return nullptr;
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getPlayerByID()");
    auto it = Player::listPlayer.list.find(static_cast<uint32_t>(id));
    return it != Player::listPlayer.list.end() ? it->second : nullptr;
}

Creature* Game::getCreatureByName(const std::string& name)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getCreatureByName()");
    const std::string wanted = upperCased(name);
    for (const auto& entry : listCreature.list)
        if (upperCased(entry.second->getName()) == wanted)
            return entry.second;
    return nullptr;
}

Player* Game::getPlayerByName(const std::string& name)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getPlayerByName()");
    const std::string wanted = upperCased(name);
    for (const auto& entry : Player::listPlayer.list)
        if (upperCased(entry.second->getName()) == wanted)
            return entry.second;
    return nullptr;
}

Creature* Game::getCreatureByPosition(int x, int y, int z)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getCreatureByPosition()");
    for (const auto& entry : listCreature.list) {
        const Position& pos = entry.second->pos;
        if (pos.x == x && pos.y == y && pos.z == z)
            return entry.second;
    }
    return nullptr;
}

void Game::teleport(Thing* thing, const Position& newPos)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::teleport()");
    // Read under the lock: another thread may be moving the thing right now.
    if (thing->pos == newPos)
        return;
    Tile* toTile = getTile(newPos);
    if (!toTile)
        return;

    if (Creature* creature = thing->getCreature()) {
        const Position oldPos = creature->pos;
        Tile* fromTile = getTile(oldPos);
        if (!fromTile)
            return;
        const int oldStackPos = fromTile->getThingStackPos(creature);
        if (!fromTile->removeThing(creature))
            return;
        toTile->addThing(creature);
        const unsigned char stackPos = static_cast<unsigned char>(oldStackPos);

        // Everyone near the old square sees it vanish, staff-invisible or not.
        std::list<Creature*> spectators;
        getSpectators(Range(oldPos, true), spectators);
        tellPlayersFirst(spectators, [&](Creature* spectator) {
            spectator->onCreatureDisappear(creature, stackPos, true);
        });

        const int dx = newPos.x - oldPos.x;
        const int dy = newPos.y - oldPos.y;
        if (dy < 0)
            creature->direction = NORTH;
        else if (dy > 0)
            creature->direction = SOUTH;
        if (dx > 0 && std::abs(dx) >= std::abs(dy))
            creature->direction = EAST;
        else if (dx < 0 && std::abs(dx) >= std::abs(dy))
            creature->direction = WEST;

        creature->pos = newPos;

        spectators.clear();
        getSpectators(Range(newPos, true), spectators);
        if (Player* traveller = dynamic_cast<Player*>(creature)) {
            // A player's client needs the arrival as such; the others are
            // told below together with the monsters. A staff-invisible
            // player is seen arriving only by itself and by staff.
            for (Creature* spectator : spectators)
                if (isPlayer(spectator) && (!traveller->gmInvisible || spectator == creature ||
                                            spectator->access >= g_config.accessprotect))
                    spectator->onTeleport(creature, &oldPos, stackPos);
        } else if (!spectators.empty()) {
            // Players simply get the destination square drawn again.
            creatureBroadcastTileUpdated(newPos);
        }
        for (Creature* spectator : spectators)
            if (!isPlayer(spectator))
                spectator->onTeleport(creature, &oldPos, stackPos);
        return;
    }

    // An item leaves its square and lands on the destination; each side is
    // told to the creatures that see it.
    const Position oldPos = thing->pos;
    Tile* fromTile = getTile(oldPos);
    if (!fromTile)
        return;
    const int oldStackPos = fromTile->getThingStackPos(thing);
    if (oldStackPos < 0 || !fromTile->removeThing(thing))
        return;
    std::list<Creature*> spectators;
    getSpectators(Range(oldPos, true), spectators);
    tellPlayersFirst(spectators, [&](Creature* spectator) {
        spectator->onThingDisappear(thing, static_cast<unsigned char>(oldStackPos));
    });

    thing->pos = newPos;
    toTile->addThing(thing);
    spectators.clear();
    getSpectators(Range(newPos, true), spectators);
    tellPlayersFirst(spectators, [&](Creature* spectator) { spectator->onThingAppear(thing); });
}

void Game::creatureTurn(Creature* creature, Direction dir)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureTurn()");
    if (creature->direction == dir)
        return;
    creature->direction = dir;
    Tile* tile = getTile(creature->pos);
    const unsigned char stackPos = static_cast<unsigned char>(tile ? tile->getThingStackPos(creature) : 0);
    std::list<Creature*> spectators;
    getSpectators(Range(creature->pos, true), spectators);
    tellPlayersFirst(spectators, [&](Creature* spectator) { spectator->onCreatureTurn(creature, stackPos); });
}

void Game::creatureChangeOutfit(Creature* creature)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureChangeOutfit()");
    std::list<Creature*> spectators;
    getSpectators(Range(creature->pos, true), spectators);
    tellPlayersFirst(spectators, [&](Creature* spectator) { spectator->onCreatureChangeOutfit(creature); });
}

void Game::creatureBroadcastTileUpdated(const Position& pos)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureBroadcastTileUpdated()");
    std::list<Creature*> spectators;
    getSpectators(Range(pos, true), spectators);
    tellPlayersFirst(spectators, [&](Creature* spectator) { spectator->onTileUpdated(pos); });
}

bool Game::placeCreature(Position& pos, Creature* creature, int* /*placeInQueue*/)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::placeCreature()");
    Player* player = dynamic_cast<Player*>(creature);
    Monster* monster = dynamic_cast<Monster*>(creature);

    bool placed = map && map->placeCreature(pos, creature);
    if (placed) {
        // The world's own reference; removeCreature hands it to the deferred
        // release.
        creature->useThing();
        creature->setID();
        listCreature.addList(creature);
        creature->addList();
        creature->isRemoved = false;

        std::list<Creature*> spectators;
        getSpectators(Range(creature->pos, true), spectators);
        tellPlayersFirst(spectators, [&](Creature* spectator) { spectator->onThingAppear(creature); });

        if (player)
            std::cout << getPlayersOnline() << " players online." << std::endl;
    }

    // The wander distance is measured from here, even for a monster that
    // found no square.
    if (monster)
        monster->masterPos = creature->pos;
    return placed;
}

bool Game::removeCreature(Creature* creature)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::removeCreature()");
    if (creature->isRemoved)
        return false;

    Tile* tile = getTile(creature->pos);
    if (!tile)
        return false;
    const int stackPos = tile->getThingStackPos(creature);
    if (!tile->removeThing(creature))
        return false;
    std::list<Creature*> spectators;
    getSpectators(Range(creature->pos, true), spectators);
    tellPlayersFirst(spectators, [&](Creature* spectator) {
        spectator->onThingDisappear(creature, static_cast<unsigned char>(stackPos));
    });

    listCreature.removeList(creature->getID());
    creature->removeList();
    creature->isRemoved = true;

    // A copy: the summons' own removal must not disturb the walk.
    const std::list<Creature*> summons = creature->summons;
    for (Creature* summon : summons)
        removeCreature(summon);

    stopEvent(creature->eventCheck);
    stopEvent(creature->eventCheckAttacking);
    stopEvent(creature->eventCheckFollow);

    if (Player* player = dynamic_cast<Player*>(creature)) {
        // The fight lists keep ids; every entry of the leaving player goes
        // from all of them, not only those a fight still links to it.
        const uint32_t id = player->getID();
        for (const auto& entry : Player::listPlayer.list) {
            Player* other = entry.second;
            std::erase(other->attackedList, id);
            std::erase(other->yellowList, id);
        }
        player->attackedList.clear();
        player->yellowList.clear();

        stopEvent(player->eventAutoWalk);

        player->lastLogout = static_cast<int32_t>(std::time(nullptr));
        std::cout << getPlayersOnline() << " players online." << std::endl;
    }

    FreeThing(creature);
    return true;
}

void Game::addCommandTag(std::string tag)
{
    if (std::find(commandTags.begin(), commandTags.end(), tag) == commandTags.end())
        commandTags.push_back(std::move(tag));
}

void Game::resetCommandTag()
{
    commandTags.clear();
}

void Game::addPlayerBuffer(Player* player)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::addPlayerBuffer()");
    // The flag is the only deduplication: however many messages a unit of
    // work queues, the player is listed and referenced once.
    if (player->sendBufferQueued)
        return;
    player->useThing();
    bufferedPlayers.push_back(player);
    player->sendBufferQueued = true;
}

void Game::FreeThing(Thing* thing)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::FreeThing()");
    toReleaseThings.push_back(thing);
}

void Game::flushSendBuffers()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::flushSendBuffers()");
    // By index: a release below may run code that registers or hands over
    // more, and such entries are served by this same pass.
    for (size_t i = 0; i < bufferedPlayers.size(); ++i) {
        Player* player = bufferedPlayers[i];
        // The connection takes its own output-buffer lock inside, after the
        // game lock, as the lock order demands.
        player->flushMsg();
        // Cleared before the reference goes: the release may destroy the
        // player, and a later registration must list it anew.
        player->sendBufferQueued = false;
        player->releaseThing();
    }
    bufferedPlayers.clear();

    // Only now, with every buffer written, may the things those messages
    // mention go.
    for (size_t i = 0; i < toReleaseThings.size(); ++i)
        toReleaseThings[i]->releaseThing();
    toReleaseThings.clear();
}

/*
 * Runs the world: a queue of timed tasks with its own thread, the movement of creatures and items,
 * fights, speech, trades, light, decay, logins and saves. Due tasks and calls from other threads
 * meet under the game lock, which nested calls take again. A change is usually made on tiles,
 * containers or slots first and then told to the creatures that see it. Things that leave the
 * world go to a release list, which flushSendBuffers empties after it has written the waiting
 * messages. Recurring work keeps an id in its task and queues its own next run.
 */
#include "game.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <thread>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "container.h"
#include "chat.h"
#include "creature.h"
#include "gamestate.h"
#include "guilds.h"
#include "ioplayer.h"
#include "item.h"
#include "luascript.h"
#include "magiceffectitem.h"
#include "map.h"
#include "monster.h"
#include "npc.h"
#include "player.h"
#include "status.h"
#include "thing.h"
#include "tile.h"
#include "tools.h"

Game g_game;

namespace {

// The longest single wait of the scheduler thread. The host wait takes 32
// bits of milliseconds; staying well inside them means a far due time is
// waited for in several rounds instead of a cut-down wait that ends early.
const int64_t LONGEST_WAIT_MS = std::numeric_limits<int32_t>::max();
// The longest the scheduler holds the game lock for one batch of due tasks
// before it lets the connection threads in (a task already begun ends first).
const int64_t BATCH_HOLD_NS = 2000000;

void stopWorldAtExit()
{
    g_game.stop();
}

std::string upperCased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), upchar);
    return text;
}

// Calls the hook on every player of the list first, then on every other
// creature: a player's client must hear of a change before the monsters and
// characters around react to it.
template <class Hook>
void tellPlayersFirst(const std::list<Creature*>& spectators, Hook hook)
{
    // The list is walked twice in place, so a hook must not add to it or erase from it. The
    // callers here pass a local list filled by getSpectators.
    for (Creature* spectator : spectators)
        if (Game::isPlayer(spectator))
            hook(spectator);
    for (Creature* spectator : spectators)
        if (!Game::isPlayer(spectator))
            hook(spectator);
}

} // namespace

Game::Game()
{
    // The scheduler thread is started by start(), not here: the world is
    // built during static initialisation, and a thread running before main
    // could meet other globals not yet built (or already destroyed at exit).
    // The two recurring tasks wait in the queue until it runs.
    addEvent(makeTask(10000, [](Game* game) { game->checkDecay(10000); }));
    // checkDecay and checkLight queue their own next run, so this one start keeps both going every
    // 10000 ms.
    addEvent(makeTask(10000, [](Game* game) { game->checkLight(10000); }));
#ifdef QM_LOCK_STATS
    g_lockStats.measure(&gameLock);
#endif
}

// The thread is stopped first, since a task still running could use the buckets or the map freed
// below. Tasks left in the queue are deleted without being run.
Game::~Game()
{
    stop();
    // Items still waiting to decay give back the references their buckets
    // hold.
    for (decayBlock* block : decayBlocks) {
        for (Item* item : block->decayItems)
            item->releaseThing();
        delete block;
    }
    decayBlocks.clear();
    delete map;
    // The thread has ended: nobody else touches the queue any more.
    while (!eventList.empty()) {
        delete eventList.top();
        eventList.pop();
    }
    eventIdMap.clear();
}

// Safe to call twice: a running thread is left alone. Once stop() has ended a running thread,
// schedulerStopping stays set and a later start() returns without making a new one.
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

// The rate changes under the scheduler lock because waitForDueTask uses it there to turn a due
// time into a real wait. The signal ends a wait worked out with the old rate, and the thread then
// computes a new one.
void Game::setClockRate(int rate)
{
    {
        KVSYS_THREAD_LOCK_CLASS lock(eventLock);
        KVSYS_SET_WORLD_CLOCK_RATE(rate);
    }
    eventSignal.signal();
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
        // The handle is moved out so that the join happens without the scheduler lock. The thread
        // needs that lock to see schedulerStopping and leave its loop, so joining while holding it
        // would hang. A second caller finds nothing joinable and returns.
        thread = std::move(schedulerThread);
    }
    eventSignal.signal();
    thread.join();
}

// The Map object is made once and kept, so a second load goes into the same one. The result is the
// one Map::loadMap gives.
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

// ---- Shutdown, restart, player limit and map cleaning ----

void Game::sheduleShutdown(int minutes)
{
    if (minutes > 0)
        checkShutdown(minutes);
}

// The step keeps the minutes left by value. checkShutdown queues it with one minute less than it
// has just announced.
SchedulerTask* Game::makeShutdownStep(int minutes)
{
    return makeTask(SHUTDOWN_STEP_MS, [minutes](Game* game) { game->checkShutdown(minutes); });
}

// Counts down one step per task. Started with 3 it announces 3, 2 and 1 minutes, and the run with
// 0 closes the world and ends the process. The delay between the steps is SHUTDOWN_STEP_MS.
void Game::checkShutdown(int minutes)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::checkShutdown()");
    if (minutes > 0) {
        const std::string text =
            "SERVER SHUTDOWN IN " + std::to_string(minutes) + (minutes > 1 ? " MINUTES" : " MINUTE");
        for (const auto& entry : Player::listPlayer.list)
            entry.second->sendTextMessage(MSG_RED_INFO, text.c_str());
        addEvent(makeShutdownStep(minutes - 1));
        return;
    }
    shutdownWorld();
    endProcess(1);
}

void Game::restart(int /*unused*/)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::restart()");
    // Ending the process without the save would lose what everyone did
    // since the last periodic save.
    shutdownWorld();
    endProcess(1);
}

// The count is cut to the largest int before the cast; a larger unsigned value would otherwise
// turn negative and let nobody in. The status information gets the same limited number.
void Game::setMaxPlayers(unsigned int count)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::setMaxPlayers()");
    const int limit = static_cast<int>(std::min<unsigned int>(count, std::numeric_limits<int>::max()));
    maxPlayers = limit;
    Status::instance()->setMaxPlayers(limit);
}

int Game::cleanMap()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::cleanMap()");
    return map ? map->clean() : 0;
}

void Game::getMapDimensions(int& width, int& height)
{
    width = map ? map->width : 0;
    height = map ? map->height : 0;
}

// Puts a task into the queue, which owns it from here on and deletes it after its run or when it
// is discarded. A task without an id gets the next one; a task that brings its own keeps it. The
// returned id is what stopEvent takes.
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

// Only the id's entry is erased; the task itself stays in the queue until its time. There
// claimTask finds no entry, and the task is deleted without being run. Id 0 stands for nothing
// scheduled, so callers may pass an unset event field.
bool Game::stopEvent(unsigned long id)
{
    if (id == 0 || id > std::numeric_limits<uint32_t>::max())
        return false;
    KVSYS_THREAD_LOCK_CLASS lock(eventLock);
    return eventIdMap.erase(static_cast<uint32_t>(id)) != 0;
}

// Empties the queue in due order and hands the tasks to the caller, who must delete them. With the
// ids kept, a task can still be cancelled before its turn, as runQueuedTasks needs; discardTasks
// drops them, since nothing will run.
std::vector<SchedulerTask*> Game::takeQueuedTasks(bool forgetIds)
{
    std::vector<SchedulerTask*> queued;
    KVSYS_THREAD_LOCK_CLASS lock(eventLock);
    for (; !eventList.empty(); eventList.pop())
        queued.push_back(eventList.top());
    if (forgetIds)
        eventIdMap.clear();
    return queued;
}

void Game::discardTasks()
{
    const std::vector<SchedulerTask*> queued = takeQueuedTasks(true);
    // Without the scheduler lock: a task's callable may own what takes it.
    for (SchedulerTask* task : queued)
        delete task;
}

// Runs what was queued at the moment of the call, whatever its due time. Tasks added meanwhile go
// into the emptied queue and stay there. The claim is made right before each run, so an earlier
// task can still cancel a later one of the same batch. The scheduler lock is free during the run,
// because a task may queue others.
void Game::runQueuedTasks()
{
    for (SchedulerTask* task : takeQueuedTasks(false)) {
        bool run = false;
        {
            KVSYS_THREAD_LOCK_CLASS lock(eventLock);
            run = claimTask(task);
        }
        if (run)
            (*task)(this);
        delete task;
    }
}

// Does the scheduler thread's work on the caller's thread, under one hold of the game lock and
// without a time limit. A task that queues another one already due sees it run in the same call.
// Cancelled tasks are deleted but not counted in the result.
size_t Game::runDueTasks()
{
    KVSYS_THREAD_LOCK_CLASS world(gameLock, "Game::runDueTasks()");
    size_t ran = 0;
    bool run = false;
    while (SchedulerTask* task = takeDueTask(run)) {
        if (run) {
            (*task)(this);
            ++ran;
        }
        delete task;
    }
    return ran;
}

// The due time is on the world's clock; -1 tells that the queue is empty.
int64_t Game::nextTaskDue()
{
    KVSYS_THREAD_LOCK_CLASS lock(eventLock);
    return eventList.empty() ? -1 : eventList.top()->getCycle();
}

// Sleeps until the top task may be due, a signal arrives or the longest wait is over. False means
// that the scheduler is stopping. True with due false means the wait ended too soon, and the
// caller waits again. With an empty queue there is no time limit, so a new task or stop() has to
// signal.
bool Game::waitForDueTask(bool& due)
{
    due = false;
    KVSYS_THREAD_LOCK_CLASS lock(eventLock);
    if (schedulerStopping)
        return false;
    if (eventList.empty()) {
        KVSYS_THREAD_WAITSIGNAL(eventSignal, eventLock);
    } else {
        // Due times are on the world's clock; the wait lasts the real time
        // in which it gets there, on a clock the wall clock never moves.
        const int64_t left = eventList.top()->getCycle() - KVSYS_WORLD_TIME();
        const int64_t wait = std::min<int64_t>(KVSYS_WALL_MS(left), LONGEST_WAIT_MS);
        KVSYS_THREAD_WAITSIGNAL_TIMED(eventSignal, eventLock, KVSYS_STEADY_TIME() + wait);
    }
    due = !eventList.empty() && eventList.top()->getCycle() <= KVSYS_WORLD_TIME();
    return !schedulerStopping;
}

SchedulerTask* Game::takeDueTask(bool& run)
{
    run = false;
    KVSYS_THREAD_LOCK_CLASS lock(eventLock);
    // However the wait ended, the clock decides: the top is taken only once
    // it is due, so no task ever runs early. A wake for a new, earlier task
    // simply leads to a new wait on the new top.
    if (schedulerStopping || eventList.empty() || eventList.top()->getCycle() > KVSYS_WORLD_TIME())
        return nullptr;
    SchedulerTask* task = eventList.top();
    // The task is popped whether or not it may run. A cancelled one comes back with run false, so
    // that the caller deletes it outside the scheduler lock.
    eventList.pop();
    run = claimTask(task);
    return task;
}

// Needs the scheduler lock held by the caller. The entry goes before the task runs, so a stopEvent
// on its own id from within the task finds nothing left to cancel.
bool Game::claimTask(SchedulerTask* task)
{
    auto it = eventIdMap.find(task->getEventId());
    // An id recorded for another task (an id given twice) does not make this
    // one run.
    if (it == eventIdMap.end() || it->second != task)
        return false;
    eventIdMap.erase(it);
    return true;
}

// The scheduler's loop: wait for a due task without the game lock, then take the lock and run the
// due ones. The lock object lives inside the loop body, so the lock is free again before the next
// wait or the yield.
void Game::eventThread(void* data)
{
    Game* game = static_cast<Game*>(data);
    bool due = false;
    bool cutShort = false;
    while (game->waitForDueTask(due)) {
        if (!due)
            continue;
        // A batch cut short lets the threads that wait for the game lock go
        // first; the lock itself is not fair to them.
        if (cutShort)
            std::this_thread::yield();
        cutShort = false;
        // Every task due now runs under one hold of the game lock (2000
        // monsters' thinks and attack ticks would otherwise take it 2000
        // times), in due order, as one at a time would. The hold is bounded:
        // past BATCH_HOLD_NS the lock is given up between two tasks, so a
        // player's step waits at most that long behind the monsters.
        // Without the scheduler lock: a task may queue or cancel tasks.
        KVSYS_THREAD_LOCK_CLASS world(game->gameLock, "Game::eventThread()");
        const auto started = std::chrono::steady_clock::now();
        bool run = false;
        while (SchedulerTask* task = game->takeDueTask(run)) {
            if (run) {
#ifdef QM_LOCK_STATS
                const uint64_t begun = LockStats::nowNs();
                (*task)(game);
                g_lockStats.addTask(LockStats::nowNs() - begun);
#else
                (*task)(game);
#endif
            }
            delete task;
            // The time is looked at after a task, not before it, so a batch that found a due task
            // gets at least one done however long it takes.
            if (std::chrono::steady_clock::now() - started >= std::chrono::nanoseconds(BATCH_HOLD_NS)) {
                cutShort = true;
                break;
            }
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

// Without a map nothing is added, and a notice built on the list reaches nobody. Existing entries
// stay, which is why callers clear a list they use again.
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

size_t Game::getPlayersAtAddress(uint32_t ip)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getPlayersAtAddress()");
    auto it = playersAtAddress.find(ip);
    return it != playersAtAddress.end() ? it->second : 0;
}

// A player not counted yet just gets the field; fileLoginIndexes counts it from there at login.
// One already counted moves from the old address to the new. A counter that reaches 0 is erased,
// so the map keeps only addresses in use.
void Game::setPlayerAddress(Player* player, uint32_t ip)
{
    player->ip = ip;
    auto counted = addressOfPlayer.find(player->getID());
    if (counted == addressOfPlayer.end() || counted->second == ip)
        return;
    if (--playersAtAddress[counted->second] == 0)
        playersAtAddress.erase(counted->second);
    ++playersAtAddress[ip];
    counted->second = ip;
}

void Game::fileLoginIndexes(Player* player)
{
    const uint32_t id = player->getID();
    // emplace leaves an existing entry alone, so filing the same player twice does not count its
    // address twice.
    if (addressOfPlayer.emplace(id, player->ip).second)
        ++playersAtAddress[player->ip];
    std::vector<std::string>& filed = vipNamesFiled[id];
    for (const std::string& name : player->vipNames) {
        // A name in two slots is filed once; the notice itself tells both.
        if (name.empty() || std::find(filed.begin(), filed.end(), name) != filed.end())
            continue;
        vipListeners[name][id] = player;
        filed.push_back(name);
    }
}

// Undoes fileLoginIndexes from what was filed then, not from the player's present names or
// address, which may have changed since. An id that was not filed changes nothing, so
// removeCreature can call this for monsters and other creatures too.
void Game::unfileLoginIndexes(uint32_t id)
{
    if (auto counted = addressOfPlayer.find(id); counted != addressOfPlayer.end()) {
        if (--playersAtAddress[counted->second] == 0)
            playersAtAddress.erase(counted->second);
        addressOfPlayer.erase(counted);
    }
    if (auto filed = vipNamesFiled.find(id); filed != vipNamesFiled.end()) {
        for (const std::string& name : filed->second) {
            auto listeners = vipListeners.find(name);
            listeners->second.erase(id);
            if (listeners->second.empty())
                vipListeners.erase(listeners);
        }
        vipNamesFiled.erase(filed);
    }
}

// Ids have 32 bits. A wider value would be cut by the cast and could name some other creature, so
// it is refused. 0 means nobody, which lets callers look up an unset target and get null.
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
    return listCreature.findByName(name);
}

Player* Game::getPlayerByName(const std::string& name)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getPlayerByName()");
    return Player::listPlayer.findByName(name);
}

// Walks the whole creature list and returns the first one on the square, so its cost grows with
// the number of creatures in the world.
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

// Moves a creature or an item straight to another square, without the distance, throw or blocking
// rules of a normal move. It gives up silently when the destination or the source has no tile.
// Those around the old square hear of the leaving before the position changes, those around the
// new one after it.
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
        // Asked before the removal, because the tile cannot tell the place of a creature it no
        // longer holds. The notices below need this old place.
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

        // The horizontal direction wins when it is at least as long as the vertical one. A jump of
        // 3 east and 3 north faces EAST, one of 1 east and 4 north faces NORTH. A change of floor
        // alone leaves the direction as it was.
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

        // The traveller's own target may now be out of its sight.
        if (Player* attacker = dynamic_cast<Player*>(creature))
            if (Creature* target = getCreatureByID(attacker->attackedCreature))
                autoCloseAttack(attacker, target);

        // The list is used again for the new square. Without the clear, those around the old
        // square would be told of the arrival as well.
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

        // Whoever attacks the traveller may have lost sight of it.
        const uint32_t travellerId = creature->getID();
        for (const auto& entry : Player::listPlayer.list)
            if (entry.second->attackedCreature == travellerId)
                autoCloseAttack(entry.second, creature);
        return;
    }

    // An item leaves its square and lands on the destination; each side is
    // told to the creatures that see it.
    const Position oldPos = thing->pos;
    Tile* fromTile = getTile(oldPos);
    if (!fromTile)
        return;
    const int oldStackPos = fromTile->getThingStackPos(thing);
    // A negative place means that the item does not lie on the square its position names, as for
    // one inside a container. Then nothing has been changed yet.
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

// Turning to the direction already faced sends nothing. The new direction is set before the
// notices, so a spectator that reads it from the creature gets the new one.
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

// Brings a creature into the world. A player passes the login queue first; then the map looks for
// a square, and only after that do the world's lists, the indexes, the notices and the recurring
// check follow. False means that nothing of this was done, with placeInQueue telling a queue place
// or -1 for no free square.
bool Game::placeCreature(Position& pos, Creature* creature, int* placeInQueue)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::placeCreature()");
    Player* player = dynamic_cast<Player*>(creature);
    Monster* monster = dynamic_cast<Monster*>(creature);

    // Staff, and premium players unless the queue is for everyone, never
    // wait for a place.
    if (player && player->access < g_config.accessenter && (!player->premium || g_config.queuepremmy)) {
        // A negative limit is taken as 0 before the cast, since it would otherwise become a huge
        // unsigned number and open the world to everyone.
        if (!loginQueue.login(static_cast<int32_t>(player->getAccount()), getPlayersOnline(),
                              static_cast<size_t>(std::max(maxPlayers, 0)), placeInQueue))
            return false;
    }

    bool placed = map && map->placeCreature(pos, creature);
    // Let in by the queue but no square free: there is no waiting place to
    // tell, and the refusal says so.
    if (!placed && placeInQueue)
        *placeInQueue = -1;
    if (placed) {
        // The world's own reference; removeCreature hands it to the deferred
        // release.
        creature->useThing();
        // The id is set before the creature is listed, because the lists, the login indexes and
        // the check task below go by it.
        creature->setID();
        listCreature.addList(creature);
        creature->addList();
        if (player)
            fileLoginIndexes(player);
        creature->isRemoved = false;

        sendAddThing(nullptr, creature->pos, creature);

        if (player) {
            // The newcomer is already in the player list here, so the record and the count printed
            // next include it.
            checkRecord();
            std::cout << getPlayersOnline() << " players online." << std::endl;
            if (const BedEntry* bed = sleepersBed(player->getName())) {
                // A copy, because changeBed replaces the whole list of beds and the entry that bed
                // points to goes with it. The returning player's bed is set free before the time
                // slept is turned into points.
                const Position bedPos = bed->pos;
                changeBed(bedPos, static_cast<unsigned int>(getBedID(bedPos)), "Nobody");
                bedRegain(player);
            }
            Guilds::ReloadGuildInfo(player);
            vipLogin(player);
        }

        // Queues the first check, after 1000 ms for a player and 500 ms for others; checkCreature
        // queues the later ones itself. The task keeps the id, so a creature that is gone by then
        // is simply not found.
        const uint32_t id = creature->getID();
        creature->eventCheck = addEvent(makeTask(player ? 1000 : 500, [id](Game* game) {
            game->checkCreature(id);
        }));
    }

    // The wander distance is measured from here, even for a monster that
    // found no square.
    if (monster)
        monster->masterPos = creature->pos;
    return placed;
}

// An hour away at a rate of 60 gives 3600 / 60 = 60 points. Health, mana and soul each get them,
// up to their own limit.
void Game::bedRegain(Player* player)
{
    // One point of health, mana and soul for every bedregain seconds away.
    // A rate of 0 or below, or a logout in the future (a clock set back),
    // gives nothing rather than a division by zero or lost points.
    const int rate = g_config.getGlobalNumber("bedregain", 60);
    const int64_t away = static_cast<int64_t>(std::time(nullptr)) - player->lastLogout;
    if (rate <= 0 || away <= 0)
        return;
    const int64_t points = away / rate;
    const auto regain = [points](int32_t& value, int32_t maximum) {
        // The addition stops at the maximum: 60 points on a mana of 100 out of 120 add 20. The
        // comparison is made in 64 bits, so a very long absence cannot overflow, and a value
        // already above its maximum is left as it is.
        if (value < maximum)
            value += static_cast<int32_t>(std::min<int64_t>(points, maximum - value));
    };
    regain(player->health, player->healthMax);
    regain(player->mana, player->manaMax);
    regain(player->soul, player->promoted ? 200 : 100);
}

// Takes a creature out of the world, the reverse of placeCreature. It leaves its square first,
// then the lists and indexes, its summons follow, its timers are stopped, and a player's ties to
// others are cut before the save. A second call sees isRemoved and returns false.
bool Game::removeCreature(Creature* creature)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::removeCreature()");
    if (creature->isRemoved)
        return false;
    // When the tile does not hold the creature, nothing has changed yet and the call can simply
    // report failure. removeThing marks items alone, so the creature's own flag is set further
    // down.
    if (!removeThing(nullptr, creature->pos, creature, true))
        return false;

    listCreature.removeList(creature->getID());
    creature->removeList();
    unfileLoginIndexes(creature->getID());
    creature->isRemoved = true;

    // A copy: the summons' own removal must not disturb the walk.
    const std::list<Creature*> summons = creature->summons;
    for (Creature* summon : summons)
        removeCreature(summon);

    // Cancels the three recurring chains. An event field that holds 0 is fine here, as stopEvent
    // ignores it.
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
        player->clearAttakedList();
        player->clearYellowList();

        if (player->party != 0)
            LeaveParty(player);
        if (player->tradePartner != 0)
            playerCloseTrade(player);
        if (player->eventAutoWalk != 0) {
            stopEvent(player->eventAutoWalk);
            player->eventAutoWalk = 0;
        }
        g_chat.removeUserFromAllChannels(player);
        g_chat.removeChannelsOwnedBy(player);

        // The logout time first, so that the one save keeps it.
        player->lastLogout = static_cast<int32_t>(std::time(nullptr));
        if (!IOPlayer::instance()->savePlayer(player))
            std::cout << "Error while saving player: " << player->getName() << std::endl;
        std::cout << getPlayersOnline() << " players online." << std::endl;
        // The leaving player's own names were taken out of the index above, so it is not among
        // those told.
        vipLogout(player->getName());
    }

    // Hands over the world's reference taken in placeCreature. The object stays valid until the
    // next flush, so the rest of the current step and the messages not yet written can still use
    // it.
    FreeThing(creature);
    return true;
}

// ---------------------------------------------------------------------------
// Moving things: steps, pushes, drags and throws on the map, and item moves
// between containers, inventory slots and the ground.

namespace {

const unsigned short ITEM_PARCEL = 2595;
const unsigned short ITEM_PARCEL_STAMPED = 2596;
const unsigned short ITEM_DESTROYER = 2494;
const unsigned short ITEM_NEW_DEPOT = 2590;
const unsigned short ITEM_DEPOT_INNER = 2594;

// Covers the eight neighbouring squares and the square itself, on the same floor.
bool isOneAway(const Position& a, const Position& b)
{
    return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1 && a.z == b.z;
}

// A player's own step refused: the line, then the client takes back the step
// it has already drawn. Other creatures are refused silently.
void refuseStep(Creature* creature, const char* text)
{
    if (Player* player = dynamic_cast<Player*>(creature)) {
        player->sendTextMessage(MSG_SMALLINFO, text);
        player->sendCancelWalk();
    }
}

// Where a container is for the distance rules and its audience: its own
// square on the map, else the square of the player carrying or using it.
Position containerPosition(const Player* player, const Container* container)
{
    return container->pos.x != 0xFFFF ? container->pos : player->pos;
}

// Callers pass a number from a client request. It has to be tested here before it is used as an
// inventory slot.
bool isValidSlot(int slot)
{
    return slot >= SLOT_HEAD && slot <= SLOT_AMMO;
}

bool needsBothHands(const Item* item)
{
    return item && (item->getSlotPosition() & 0x800) != 0;
}

// The weight of what a move takes: the asked count of a stack (at least
// one), otherwise the whole item with its contents.
double movedWeight(const Item* item, int count)
{
    if (item->isStackable())
        return std::max(1, count) * Item::items[item->getID()].weight;
    return item->getWeight();
}

// A stackable item merges with a same-id stack that is not yet full and so
// needs no free place of its own.
bool needsRoom(const Item* item, const Item* toItem)
{
    return !(item->isStackable() && toItem && toItem != item && toItem->getID() == item->getID() &&
             toItem->getItemCountOrSubtype() <= 99);
}

bool mergesWith(const Item* item, const Item* toItem)
{
    // Unlike needsRoom, this does not ask whether the stack is full. A stack of 100 still counts
    // as a merge; the whole moved count then comes back as a surplus, and the move handles it
    // there.
    return item->isStackable() && toItem && toItem != item && toItem->getID() == item->getID();
}

// The count to ask of a request: only stacks have one, and it must lie
// within the stack.
bool isValidCount(const Item* item, int count)
{
    return !item->isStackable() || (count >= 1 && count <= item->getItemCountOrSubtype());
}

// The depot limit: the top container is a depot and would reach the limit.
bool depotRefuses(Player* player, const Container* toContainer, const Item* item)
{
    const Container* top = toContainer->getTopParent();
    if (top->depot == 0 || player->maxDepotItems == 0)
        return false;
    // An item counts as one plus what it holds. With a limit of 1000 and 998 items inside, a bag
    // with one item makes 998 + 2 = 1000 and is refused, while a single item makes 999 and passes.
    // A limit of 0 on the player means no limit.
    int moved = 1;
    if (const Container* container = item->getContainer())
        moved += container->getItemHoldingCount();
    if (top->getItemHoldingCount() + moved >= player->maxDepotItems) {
        player->sendCancel("You can not put more items in this depot.");
        return true;
    }
    return false;
}

// The landing square of a floor change chosen by the directions of a tile,
// the first row of the table whose directions all hold; false when none.
struct FloorRow {
    bool north, east, south, west;
    int dx, dy;
};

bool chooseLanding(const Tile* tile, const FloorRow (&rows)[8], int& dx, int& dy)
{
    const bool n = tile->floorChange(NORTH);
    const bool e = tile->floorChange(EAST);
    const bool s = tile->floorChange(SOUTH);
    const bool w = tile->floorChange(WEST);
    // The order of the rows matters. The tables list the pairs of directions first, so a tile
    // marked north and east takes the diagonal row and does not stop at the plain north one.
    for (const FloorRow& row : rows) {
        if ((row.north && !n) || (row.east && !e) || (row.south && !s) || (row.west && !w))
            continue;
        dx = row.dx;
        dy = row.dy;
        return true;
    }
    return false;
}

// Replaces a tile's ground by a new item of the id; the old ground goes to
// the deferred release, since a step in progress may still hold it.
void replaceGround(Game& game, Tile* tile, const Position& pos, unsigned short newId)
{
    // The new ground gets its position here but no notice is sent. The caller has to tell the
    // viewers that the tile looks different.
    Item* fresh = Item::CreateItem(newId, 0);
    fresh->pos = pos;
    if (Item* old = tile->ground) {
        old->isRemoved = true;
        game.FreeThing(old);
    }
    tile->ground = fresh;
}

// The depot chest of a square: one among the down items before one among
// the top items; null when there is none or it is not a container.
Container* depotChestAt(Tile* tile)
{
    const auto isChest = [](Item* item) {
        const unsigned short id = item->getID();
        // Both tests are needed: the id picks the chest, and the container is what the caller
        // reads the depot number from.
        return id >= 2589 && id <= 2592 && item->getContainer();
    };
    for (Item* item : tile->downItems)
        if (isChest(item))
            return item->getContainer();
    for (Item* item : tile->topItems)
        if (isChest(item))
            return item->getContainer();
    return nullptr;
}

// Every player of the list first, then every other creature; a list without
// anyone tells the acting player alone.
template <class Hook>
void tellMoveAudience(const std::list<Creature*>& spectators, Player* player, Hook hook)
{
    if (spectators.empty()) {
        // A carried container seen by nobody still needs its owner told, or the owner's open
        // window would show the old contents.
        hook(player);
        return;
    }
    tellPlayersFirst(spectators, hook);
}

} // namespace

// The position rule of a move on the map: the mover next to the source, the destination within the
// thing's moveReach, and a free line between the two. A refusal tells the mover why. True does not
// promise that the thing is still there: the staff branch has carried the move out itself, so
// thingMoveInternal looks at the source square again.
bool Game::onPrepareMoveThing(Creature* player, Thing* thing, const Position& fromPos, const Position& toPos,
                              int /*count*/)
{
    // The remote right lifts the distance tests for items and for creatures that are not players.
    // Moving a player still needs the mover close by.
    const bool remote = player->access >= g_config.accessremote && !dynamic_cast<const Player*>(thing);
    if (!remote && player != thing && !isOneAway(player->pos, fromPos)) {
        player->sendCancel("Too far away...");
        return false;
    }

    const int reach = thing->moveReach;
    const int dx = std::abs(fromPos.x - toPos.x);
    const int dy = std::abs(fromPos.y - toPos.y);
    if ((dx > reach || dy > reach || fromPos.z != toPos.z) && player->access >= g_config.accessprotect) {
        teleport(thing, toPos);
        return true;
    }
    // The floor term is shifted by one. From floor 7 it is 1 for floor 7, 0 for floor 8 and 2 for
    // floor 6, so a reach of 1 refuses the floor above and lets the other two pass this test.
    if (!remote && (dx > reach || dy > reach || std::abs(fromPos.z - toPos.z + 1) > reach)) {
        player->sendCancel("Destination is out of reach.");
        return false;
    }
    if (player->access < g_config.accessremote && thing->getCreature() && fromPos.z != toPos.z) {
        player->sendCancel("Too far away.");
        return false;
    }

    const Item* item = thing->getItem();
    if (!item)
        return true;
    // Collects what may stop the item on its way: both bits can be set for one item. With neither
    // there is nothing to test, and creatures have already returned above without a line test.
    int mask = 0;
    if (item->isBlocking())
        mask |= BLOCK_SOLID;
    if (item->isPickupable() || !item->isNotMoveable())
        mask |= BLOCK_PICKUPABLE;
    if (mask == 0 || !map)
        return true;
    switch (map->canThrowObjectTo(fromPos, toPos, mask)) {
    case RET_NOERROR:
        return true;
    case RET_NOTENOUGHROOM:
    case RET_CREATURE:
        player->sendCancel("There is not enough room.");
        return false;
    case RET_CANNOTTHROW:
        player->sendCancel("You cannot throw there.");
        return false;
    default:
        player->sendCancel("Sorry not possible.");
        return false;
    }
}

// Rules for a creature on the move, by its own step or by a push. A refused own step goes through
// refuseStep, so the client takes back the step it has drawn; a refused push only sends the pusher
// a line.
bool Game::onPrepareMoveCreature(Creature* player, const Creature* creatureMoving, const Tile* fromTile,
                                 const Tile* toTile)
{
    const bool self = player == creatureMoving;
    const Player* playerMoving = dynamic_cast<const Player*>(creatureMoving);

    if (!self && player->access < g_config.accessprotect && !creatureMoving->isPushable()) {
        player->sendCancel("Sorry, not possible.");
        return false;
    }
    if (!toTile) {
        if (self)
            refuseStep(player, "Sorry, not possible.");
        return false;
    }
    // The lock set by an attack on another player in onPvP keeps the player out of protection
    // zones. It holds for pushes as well, so a friend cannot push the player in;
    // checkPlayerFightTimer lifts it.
    if (playerMoving && playerMoving->pzLocked && toTile->isPz()) {
        if (self)
            refuseStep(player, "You can not enter a protection zone after attacking another player.");
        else
            player->sendCancel("Sorry, not possible.");
        return false;
    }
    // Nobody pushes a player out of a protection zone into the open. The player may still walk out
    // by itself.
    if (playerMoving && !self && fromTile && fromTile->isPz() && !toTile->isPz()) {
        player->sendCancel("Sorry, not possible.");
        return false;
    }
    // Stairs, holes and teleporters take a creature by its own step only. A push onto one is
    // refused.
    if (!self && (toTile->floorChange() || toTile->getTeleportItem())) {
        player->sendCancel("Sorry, not possible.");
        return false;
    }
    // Keeps a player from being pushed onto a magic field with an id from 1487 to 1496. The
    // player's own step onto it is allowed.
    if (playerMoving && !self) {
        for (const Item* item : toTile->downItems) {
            if (dynamic_cast<const MagicEffectItem*>(item) && item->getID() >= 1487 && item->getID() <= 1496) {
                player->sendCancel("Sorry, not possible.");
                return false;
            }
        }
    }
    return true;
}

// The tile rule: whether the destination accepts the thing, apart from distance. fromTile is null
// for an item that comes out of a container or a slot.
bool Game::onPrepareMoveThing(Creature* player, const Thing* thing, const Tile* fromTile, const Tile* toTile,
                              int /*count*/)
{
    const Item* item = thing->getItem();
    const Creature* creature = thing->getCreature();
    if (item && !item->canMovedTo(toTile)) {
        player->sendCancel("Sorry, not possible.");
        return false;
    }
    if (creature && !creature->canMovedTo(toTile)) {
        refuseStep(player, "Sorry, not possible.");
        return false;
    }
    // canMovedTo was asked first, with the null tile where there is none, so that the mover gets a
    // reason. This test protects the uses of toTile below.
    if (!toTile)
        return false;
    // Squares that change the floor are for players. Items and other creatures would otherwise
    // stop on them, because moveArrivalEffects carries only players up or down.
    if (!dynamic_cast<const Player*>(thing) && toTile->floorChange()) {
        player->sendCancel("Sorry, not possible.");
        return false;
    }
    if (creature && !toTile->ground) {
        refuseStep(player, "Sorry, not possible.");
        return false;
    }
    if ((fromTile && thing == fromTile->splash && fromTile->splash->isNotMoveable()) ||
        (item && item->isNotMoveable())) {
        player->sendCancel("You cannot move this object.");
        return false;
    }
    if (item && toTile->isHouse()) {
        // An item brings itself and its contents onto the house square. A bag that holds 4 items
        // counts as 5, so with 6 items there and a limit of 10 it is refused, since 11 is more
        // than 10.
        int moved = 1;
        if (const Container* container = item->getContainer())
            moved += container->getItemHoldingCount();
        if (toTile->getItemHoldingCount() + moved > g_config.maxhousetileitems) {
            player->sendCancel("You cannot put more items on a house tile.");
            return false;
        }
    }
    return true;
}

// The rule for a move that ends in a container and starts in another one or on the ground, where
// fromContainer is null. It asks distance, reach, pickup, room, nesting, weight and the depot
// limit in that order, so the first reason found is the one the player reads.
bool Game::onPrepareMoveThing(Player* player, const Position& fromPos, const Container* fromContainer,
                              const Item* item, const Position& toPos, const Container* toContainer,
                              const Item* toItem, int count)
{
    const bool remote = player->access >= g_config.accessremote;
    if (!remote && !isOneAway(player->pos, fromPos)) {
        player->sendCancel("Too far away...");
        return false;
    }
    if (!remote && (fromPos.z != toPos.z || std::abs(fromPos.x - toPos.x) > item->moveReach ||
                    std::abs(fromPos.y - toPos.y) > item->moveReach)) {
        player->sendCancel("Destination is out of reach.");
        return false;
    }
    if (!item->isPickupable()) {
        player->sendCancel("You cannot move this object.");
        return false;
    }
    if (needsRoom(item, toItem) && toContainer->size() + 1 > toContainer->capacity()) {
        player->sendCancel("Sorry, not enough room.");
        return false;
    }
    if (const Container* moving = item->getContainer()) {
        // A container must not end up inside itself, neither directly nor through one it holds.
        // Such a ring would have no top parent, and walks like getDepot would not end.
        if (toContainer == moving || moving->isHoldingItem(toContainer) || fromContainer == moving) {
            player->sendCancel("This is impossible.");
            return false;
        }
    }
    // Weight counts only when the item becomes a burden: the source is not carried by the player
    // and the destination is. Shifting things between carried containers leaves the load the same.
    if ((!fromContainer || !player->isHoldingContainer(fromContainer)) && player->isHoldingContainer(toContainer) &&
        player->access < g_config.accessprotect && movedWeight(item, count) > player->getFreeCapacity()) {
        player->sendCancel("This object is too heavy.");
        return false;
    }
    return !depotRefuses(player, toContainer, item);
}

// The rule from a slot into a container. It has no weight test, because the item is already
// carried by the player and can only stay so or be put down.
bool Game::onPrepareMoveThing(Player* player, const Item* item, slots_t /*fromSlot*/, const Container* toContainer,
                              const Item* toItem, int /*count*/)
{
    if (player->access < g_config.accessremote && !item->isPickupable()) {
        player->sendCancel("You cannot move this object.");
        return false;
    }
    if (const Container* moving = item->getContainer()) {
        if (toContainer == moving || moving->isHoldingItem(toContainer)) {
            player->sendCancel("This is impossible.");
            return false;
        }
    }
    if (needsRoom(item, toItem) && toContainer->size() + 1 > toContainer->capacity()) {
        player->sendCancel("Sorry not enough room.");
        return false;
    }
    return !depotRefuses(player, toContainer, item);
}

// From the ground to a slot: distance, pickup and weight. Whether the slot suits the item is asked
// by the overload that takes just the slot, so callers need both.
bool Game::onPrepareMoveThing(Player* player, const Position& fromPos, const Item* item, slots_t /*toSlot*/,
                              int count)
{
    const bool remote = player->access >= g_config.accessremote;
    if (!remote && !isOneAway(player->pos, fromPos)) {
        player->sendCancel("Too far away...");
        return false;
    }
    if (!remote && !item->isPickupable()) {
        player->sendCancel("You cannot move this object.");
        return false;
    }
    if (player->access < g_config.accessprotect && movedWeight(item, count) > player->getFreeCapacity()) {
        player->sendCancel("This object is too heavy.");
        return false;
    }
    return true;
}

// From a container to a slot. The weight matters only when the container is not one the player
// carries, such as a chest on the ground.
bool Game::onPrepareMoveThing(Player* player, const Container* fromContainer, const Item* item, slots_t /*toSlot*/,
                              const Item* /*toItem*/, int count)
{
    if (player->access < g_config.accessprotect && !player->isHoldingContainer(fromContainer) &&
        movedWeight(item, count) > player->getFreeCapacity()) {
        player->sendCancel("This object is too heavy.");
        return false;
    }
    return true;
}

// Between two slots a filled destination is refused unless it is a stack of the same id. The
// caller therefore has no item to displace in this case.
bool Game::onPrepareMoveThing(Player* player, slots_t /*fromSlot*/, const Item* item, slots_t /*toSlot*/,
                              const Item* toItem, int /*count*/)
{
    if (toItem && !(toItem->isStackable() && toItem->getID() == item->getID())) {
        player->sendCancel("Sorry, not enough room.");
        return false;
    }
    return true;
}

bool Game::onPrepareMoveThing(Player* player, const Item* item, slots_t toSlot, int /*count*/)
{
    // Slot numbers start at 1 and the item's mask has one bit for each: slot 1 is bit 0x1, slot 4
    // is bit 0x8. The range test comes first, since the shift needs a valid number.
    if (!isValidSlot(toSlot) || (item->getSlotPosition() & (1u << (toSlot - 1))) == 0) {
        player->sendCancel("You cannot put that object in that place.");
        return false;
    }
    if (toSlot == SLOT_RIGHT || toSlot == SLOT_LEFT) {
        // Looks at the opposite hand. It is refused when either the new item or the one already
        // held needs both hands; two ordinary items pass.
        const Item* other = player->getItem(toSlot == SLOT_RIGHT ? SLOT_LEFT : SLOT_RIGHT);
        if (other && (needsBothHands(item) || needsBothHands(other))) {
            player->sendCancel("First remove the two-handed item.");
            return false;
        }
    }
    return true;
}

namespace {

// One of the map's own fields and traps: the attack it casts and the lasting
// condition it leaves.
struct MapHazard {
    unsigned short id;
    // A second id that behaves the same; 0 when there is none.
    unsigned short altId;
    // Tells findHazard whether to look among the tile's top items or its down items.
    bool onTop;
    attacktype_t type;
    int color;   // -1: the creature's blood colour
    int hitEffect;
    int damageEffect; // -1: the creature's blood effect
    // Players and other creatures have their own damage ranges. In the table the others get half
    // of what a player gets.
    int playerDamageMin, playerDamageMax, otherDamageMin, otherDamageMax;
    // When true, the next fields shape a condition that goes on hurting after the first hit. When
    // false they are not read.
    bool lasting;
    unsigned char lastingColor, lastingEffect;
    int lastingDamage;
    long interval, firings;
    unsigned short becomes; // 0: stays as it is
    // Asks for a stats message to a player who was hit.
    bool stats;
    bool poisonedNotice;
};

// The first row hurts a player for 10 to 50 and others for 5 to 25, leaves nothing lasting and
// turns the item from 2579 into 2578. The row for 1487 and 1492 does 40 or 20 fire damage and
// leaves a condition of 10 damage with interval 4000 and 7 firings; the item stays as it is.
const MapHazard MAP_HAZARDS[] = {
    {2579, 0, false, ATTACK_PHYSICAL, -1, 255, -1, 10, 50, 5, 25, false, 0, 0, 0, 0, 0, 2578, false, false},
    {4208, 0, true, ATTACK_POISON, 102, 255, 0, 60, 60, 30, 30, true, 30, 8, 2, 4000, 5, 4209, false, true},
    {1487, 1492, false, ATTACK_FIRE, 199, 15, 15, 40, 40, 20, 20, true, 199, 15, 10, 4000, 7, 0, true, false},
    {1488, 1493, false, ATTACK_FIRE, 199, 15, 15, 20, 20, 10, 10, true, 199, 15, 10, 4000, 5, 0, true, false},
    {1490, 1496, false, ATTACK_POISON, 30, 8, 8, 0, 0, 0, 0, true, 30, 8, 5, 4000, 6, 0, true, true},
    {1491, 1495, false, ATTACK_ENERGY, 35, 11, 11, 60, 60, 30, 30, true, 35, 11, 25, 6000, 1, 0, true, false},
};

Item* findHazard(Tile* tile, const MapHazard& hazard)
{
    const auto matches = [&](const Item* item) {
        return item->getID() == hazard.id || (hazard.altId != 0 && item->getID() == hazard.altId);
    };
    if (hazard.onTop) {
        for (Item* item : tile->topItems)
            if (matches(item))
                return item;
    } else {
        for (Item* item : tile->downItems)
            if (matches(item))
                return item;
    }
    return nullptr;
}

void springHazard(Game& game, Creature* creature, Tile* tile, const Position& pos, Item* found,
                  const MapHazard& hazard)
{
    Player* player = dynamic_cast<Player*>(creature);
    // Builds the attack for this one victim from its row. The two entries that may be -1 are
    // replaced by the creature's own blood colour and blood effect.
    MagicEffectClass attack;
    attack.offensive = true;
    attack.attackType = hazard.type;
    attack.animationColor = static_cast<uint8_t>(hazard.color < 0 ? creature->bloodColor : hazard.color);
    attack.hitEffect = static_cast<uint8_t>(hazard.hitEffect);
    attack.damageEffect = static_cast<uint8_t>(hazard.damageEffect < 0 ? creature->bloodEffect : hazard.damageEffect);
    attack.minDamage = player ? hazard.playerDamageMin : hazard.otherDamageMin;
    attack.maxDamage = player ? hazard.playerDamageMax : hazard.otherDamageMax;

    // The changed id keeps a sprung trap from matching its row again. The viewers are told of the
    // new look only after the attack, with the item's place on the tile asked at that time.
    if (hazard.becomes != 0)
        found->setID(hazard.becomes);
    // Without a caster the magic skips the attacker's checks and the mana cost. It is aimed at the
    // creature's own square.
    game.creatureMakeMagic(nullptr, creature->pos, &attack);
    if (hazard.becomes != 0)
        game.sendUpdateThing(nullptr, pos, found, static_cast<unsigned char>(tile->getThingStackPos(found)));
    // A victim the hazard killed is out of the world.
    if (creature->isRemoved)
        return;

    // The lasting condition is left out for a creature immune to this kind of attack. The first
    // hit has gone through creatureMakeMagic either way.
    if (hazard.lasting && (creature->getImmunities() & hazard.type) == 0)
        game.CreateCondition(nullptr, creature, hazard.lastingColor, hazard.lastingEffect, hazard.lastingEffect,
                             hazard.type, true, hazard.lastingDamage, hazard.lastingDamage, hazard.interval,
                             hazard.firings);
    if (player && hazard.stats)
        player->sendStats();
    if (player && hazard.poisonedNotice)
        player->sendTextMessage(MSG_EVENT, "You are poisoned.");
}

// What a plain move sets off where it ends, in this order: the depot notice,
// the switching floor tiles, the moved player's target and trade, stairs and
// holes, then fields and traps.
void moveArrivalEffects(Game& game, Creature* creature, Thing* thing, Tile* fromTile, Tile* toTile,
                        const Position& fromPos, const Position& toPos)
{
    Creature* creatureMoving = thing->getCreature();
    Player* playerMoving = dynamic_cast<Player*>(creatureMoving);
    const bool self = creatureMoving == creature;

    // Both squares must be in a protection zone. The mover's position is already the new one, so
    // the nine squares looked at lie around the arrival.
    if (playerMoving && fromTile->isPz() && toTile->isPz()) {
        const Position center = playerMoving->pos;
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                Tile* tile = game.getTile(static_cast<unsigned short>(center.x + dx),
                                          static_cast<unsigned short>(center.y + dy), center.z);
                Container* chest = tile ? depotChestAt(tile) : nullptr;
                if (!chest)
                    continue;
                Container* depot = playerMoving->getDepot(chest->depot);
                // The first visit to a depot creates it: a container with an inner one inside. The
                // player owns it once addDepot accepts it; until then every failure releases what
                // was made here.
                if (!depot) {
                    Item* fresh = Item::CreateItem(ITEM_NEW_DEPOT, 0);
                    Item* inner = Item::CreateItem(ITEM_DEPOT_INNER, 0);
                    depot = fresh->getContainer();
                    if (!depot || !depot->addItem(inner))
                        inner->releaseThing();
                    if (!depot || !playerMoving->addDepot(depot, chest->depot)) {
                        fresh->releaseThing();
                        continue;
                    }
                }
                // A depot just made holds its inner container, so its count reads 1 item. Nested
                // contents count as well.
                const int held = game.getDepot(depot, 0);
                const std::string text =
                    "Your depot contains " + std::to_string(held) + (held <= 1 ? " item." : " items.");
                playerMoving->sendTextMessage(MSG_EVENT, text.c_str());
            }
        }
    }

    // A player's own step presses the floor tile under it. The new look is sent to that player;
    // the last pair, 293 to 294, also drops the player one floor down on the same coordinates.
    if (playerMoving && self && toTile->ground) {
        static const std::pair<unsigned short, unsigned short> stepOn[] = {
            {416, 417}, {426, 425}, {446, 447}, {3216, 3217}, {293, 294}};
        const unsigned short groundId = toTile->ground->getID();
        for (const auto& [from, to] : stepOn) {
            if (groundId != from)
                continue;
            replaceGround(game, toTile, toPos, to);
            playerMoving->onTileUpdated(toPos);
            if (from == 293)
                game.teleport(playerMoving, Position(toPos.x, toPos.y, playerMoving->pos.z + 1));
            break;
        }
    }

    // The way back for the pressed tiles, once the square has been left. 294 has no entry, so an
    // opened 293 does not close again here.
    if (fromTile->ground) {
        static const std::pair<unsigned short, unsigned short> stepOff[] = {
            {417, 416}, {425, 426}, {447, 446}, {3217, 3216}};
        const unsigned short groundId = fromTile->ground->getID();
        for (const auto& [from, to] : stepOff) {
            if (groundId != from)
                continue;
            replaceGround(game, fromTile, fromPos, to);
            creature->onTileUpdated(fromPos);
            break;
        }
    }

    if (playerMoving) {
        if (Creature* target = game.getCreatureByID(playerMoving->attackedCreature))
            game.autoCloseAttack(playerMoving, target);
        // A trade lasts while the partners are at most two squares apart on one floor. With 3
        // squares between their columns it is cancelled.
        if (Player* partner = game.getPlayerByID(playerMoving->tradePartner)) {
            if (std::abs(partner->pos.x - playerMoving->pos.x) > 2 ||
                std::abs(partner->pos.y - playerMoving->pos.y) > 2 || partner->pos.z != playerMoving->pos.z)
                game.playerCloseTrade(playerMoving);
        }

        static const FloorRow down[8] = {
            {true, true, false, false, -1, 1},  {true, false, false, true, 1, 1},  {false, true, true, false, -1, -1},
            {false, false, true, true, 1, -1},  {true, false, false, false, 0, 1}, {false, false, true, false, 0, -1},
            {false, true, false, false, -1, 0}, {false, false, false, true, 1, 0}};
        static const FloorRow up[8] = {
            {true, true, false, false, 1, -1},  {true, false, false, true, -1, -1}, {false, true, true, false, 1, 1},
            {false, false, true, true, -1, 1},  {true, false, false, false, 0, -1}, {false, false, true, false, 0, 1},
            {false, true, false, false, 1, 0},  {false, false, false, true, -1, 0}};
        // Read anew, because the floor tile above may already have teleported the player. The two
        // tables mirror each other: with the north mark alone, a way down lands one square south
        // on the floor below and a way up one square north on the floor above.
        const Position p = playerMoving->pos;
        int dx = 0;
        int dy = 0;
        if (toTile->floorChangeDown()) {
            // The direction is taken from the tile below the hole. Without any mark there the
            // player lands straight under it; without a tile below nothing happens.
            if (Tile* below = game.getTile(toPos.x, toPos.y, static_cast<unsigned char>(toPos.z + 1))) {
                if (!chooseLanding(below, down, dx, dy))
                    dx = dy = 0;
                game.teleport(playerMoving, Position(p.x + dx, p.y + dy, p.z + 1));
            }
        } else if (p.z > 0 && chooseLanding(toTile, up, dx, dy)) {
            game.teleport(playerMoving, Position(p.x + dx, p.y + dy, p.z - 1));
        }
    }

    if (!creatureMoving)
        return;
    // A magic field on the square is dealt with first and ends the arrival. The map's own hazards
    // in the table are then not looked at.
    if (MagicEffectItem* field = dynamic_cast<MagicEffectItem*>(toTile->getFieldItem())) {
        const MagicEffectTargetCreatureCondition* effect = field->getCondition();
        if (!(game.getWorldType() == WORLD_TYPE_NO_PVP && playerMoving && effect && effect->getOwnerID() != 0))
            field->getDamage(creatureMoving, nullptr);
        if (effect && (effect->attackType == ATTACK_FIRE || effect->attackType == ATTACK_POISON ||
                       effect->attackType == ATTACK_ENERGY))
            game.creatureMakeMagic(game.getCreatureByID(effect->getOwnerID()), creatureMoving->pos, effect);
        return;
    }
    if (creatureMoving->access >= g_config.accessprotect)
        return;
    // At most one hazard acts on an arrival: the first row of the table that matches something on
    // the square.
    for (const MapHazard& hazard : MAP_HAZARDS) {
        if (Item* found = findHazard(toTile, hazard)) {
            springHazard(game, creatureMoving, toTile, toPos, found, hazard);
            return;
        }
    }
}

} // namespace

// Moves a thing whose position is known, as a player's step does. It looks up the place on the
// tile and passes 0 as item id, because the map move below does not read that argument.
void Game::thingMove(Creature* creature, Thing* thing, unsigned short to_x, unsigned short to_y, unsigned char to_z,
                     unsigned char count)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::thingMove() - 1");
    const Position from = thing->pos;
    Tile* fromTile = getTile(from);
    if (!fromTile)
        return;
    const int stackPos = fromTile->getThingStackPos(thing);
    thingMoveInternal(creature, from.x, from.y, from.z, static_cast<unsigned char>(stackPos), 0, to_x, to_y, to_z,
                      count);
}

void Game::thingMove(Creature* creature, unsigned short from_x, unsigned short from_y, unsigned char from_z,
                     unsigned char stackPos, unsigned short itemid, unsigned short to_x, unsigned short to_y,
                     unsigned char to_z, unsigned char count)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::thingMove() - 2");
    Tile* fromTile = getTile(from_x, from_y, from_z);
    if (!fromTile)
        return;
    Thing* thing = fromTile->getThingByStackPos(stackPos);
    if (!thing)
        return;
    // The request names what the client saw. An item whose id has changed since, or that is no
    // longer the topmost down item, is not moved, and the request ends silently. Creatures have no
    // id to compare here.
    if (Item* item = thing->getItem())
        if (item->getID() != itemid || item != fromTile->getTopDownItem())
            return;
    thingMoveInternal(creature, from_x, from_y, from_z, stackPos, itemid, to_x, to_y, to_z, count);
}

namespace {

// The climbing rules of a player moved by a player; true when they ended the
// move (climbed, fell onto a pile or refused).
bool climbs(Game& game, Creature* mover, Player* climber, Tile* fromTile, Tile* toTile, const Position& fromPos,
            const Position& toPos)
{
    const bool self = mover == climber;
    Tile* below = game.getTile(toPos.x, toPos.y, static_cast<unsigned char>(toPos.z + 1));
    // The square below the destination has a pile of more than two. Without a tile at the
    // destination itself the player steps down onto that pile.
    if (below && below->zItemCount > 2 && climber->canMovedTo(below)) {
        if (!toTile) {
            game.teleport(climber, Position(toPos.x, toPos.y, toPos.z + 1));
            return true;
        }
        // Stepping off towards a lower pile: no climbing test for this step.
        return false;
    }
    // Climbing goes one level at a time: a pile of three or more needs at least two under the
    // climber's feet, a pile of two needs at least one. From 1 to 2 and from 2 to 3 pass, from 0
    // to 2 is refused.
    if (toTile && ((toTile->zItemCount > 2 && fromTile->zItemCount <= 1) ||
                   (toTile->zItemCount > 1 && fromTile->zItemCount == 0))) {
        climber->sendCancelWalk();
        mover->sendCancel("Sorry, not possible.");
        return true;
    }
    // Standing on a pile of more than two, the player can step up to the next floor. There must be
    // no tile straight overhead, and the square above the destination needs a ground that takes
    // the player. Pushes do not climb this way.
    if (fromTile->zItemCount > 2 && self && fromPos.z > 0 && toPos.z > 0 &&
        !game.getTile(fromPos.x, fromPos.y, static_cast<unsigned char>(fromPos.z - 1))) {
        Tile* above = game.getTile(toPos.x, toPos.y, static_cast<unsigned char>(toPos.z - 1));
        if (above && above->ground && above->ground->getID() != 459 && above->ground->getID() != 460 &&
            climber->canMovedTo(above)) {
            game.teleport(climber, Position(toPos.x, toPos.y, toPos.z - 1));
            return true;
        }
    }
    return false;
}

// A creature walking into a square without tile goes down a ramp below it,
// or is refused.
void stepIntoNothing(Game& game, Creature* creature, const Position& toPos)
{
    static const FloorRow rows[8] = {
        {true, true, false, false, -2, 2},  {true, false, false, true, 2, 2},  {false, true, true, false, -2, -2},
        {false, false, true, true, 2, -2},  {true, false, false, false, 0, 1}, {false, false, true, false, 0, -1},
        {false, true, false, false, -1, 0}, {false, false, false, true, 1, 0}};
    Tile* below = game.getTile(toPos.x, toPos.y, static_cast<unsigned char>(toPos.z + 1));
    int dx = 0;
    int dy = 0;
    if (!below || !chooseLanding(below, rows, dx, dy)) {
        refuseStep(creature, "Sorry, not possible.");
        return;
    }
    // The diagonal ramps count from the walker, the straight ones from the
    // square it walked into.
    const bool diagonal = std::abs(dx) == 2;
    // A walker at (100, 100) over a ramp marked north and east lands 2 west and 2 south of itself,
    // at (98, 102). One that walks into (100, 99) over a ramp marked north lands one south of that
    // square, at (100, 100). Both end one floor lower.
    const Position& base = diagonal ? creature->pos : toPos;
    game.teleport(creature, Position(base.x + dx, base.y + dy, creature->pos.z + 1));
}

} // namespace

// The map move behind the first two thingMove calls. It goes from special squares, which end the
// move in their own way, over the position, creature and tile rules to teleporters and house
// rights. Then it moves the thing, tells the viewers and sets off the arrival effects. The order
// matters, since many steps return early.
void Game::thingMoveInternal(Creature* creature, unsigned short from_x, unsigned short from_y, unsigned char from_z,
                             unsigned char stackPos, unsigned short /*itemid*/, unsigned short to_x,
                             unsigned short to_y, unsigned char to_z, unsigned char count)
{
    Tile* fromTile = getTile(from_x, from_y, from_z);
    if (!fromTile)
        return;
    Tile* toTile = getTile(to_x, to_y, to_z);
    Thing* thing = fromTile->getThingByStackPos(stackPos);
    if (!thing)
        return;
    Item* item = thing->getItem();
    Creature* creatureMoving = thing->getCreature();
    Player* playerMoving = creatureMoving ? creatureMoving->getPlayer() : nullptr;
    Player* player = creature ? creature->getPlayer() : nullptr;
    const Position fromPos(from_x, from_y, from_z);
    const Position toPos(to_x, to_y, to_z);
    const bool self = creatureMoving == creature;

    // Comes before anything else is tried: a count of 0 or above the stack's size would create or
    // lose items in the split below.
    if (item && !isValidCount(item, count))
        return;

    // Whoever moves something else must first be allowed to reach it, so
    // that none of the special squares below can be used from afar. A staff
    // move beyond reach has been carried out as a teleport by then.
    const auto positionRule = [&]() {
        if (!onPrepareMoveThing(creature, thing, fromPos, toPos, count))
            return false;
        // False also when a staff teleport inside the rule has already moved the thing. It no
        // longer lies at this place then, and the rest of the method must not move it a second
        // time.
        return fromTile->getThingByStackPos(stackPos) == thing;
    };
    if (!self && !positionRule())
        return;

    // A player cannot be pushed onto a square with a parcel.
    if (toTile && playerMoving && !self) {
        for (const Item* down : toTile->downItems) {
            if (down->getID() == ITEM_PARCEL || down->getID() == ITEM_PARCEL_STAMPED) {
                creature->sendCancel("Sorry not possible.");
                return;
            }
        }
    }

    if (playerMoving && player && climbs(*this, creature, playerMoving, fromTile, toTile, fromPos, toPos))
        return;

    if (toTile && item) {
        Thing* there = toTile->getThingByStackPos(stackPos);
        const Item* destroyer = there ? there->getItem() : nullptr;
        if (destroyer && destroyer->getID() == ITEM_DESTROYER) {
            if (item->getID() == 1770 || item->getID() == 1774)
                refuseStep(creature, "Sorry, not possible.");
            else if (removeThing(nullptr, fromPos, item, true)) {
                // The offer in a trade is closed while the item is still valid. The reference that
                // the square held then goes to the deferred release.
                autoCloseTrade(item, true);
                FreeThing(item);
            }
            return;
        }
    }

    if (!toTile && self) {
        stepIntoNothing(*this, creatureMoving, toPos);
        return;
    }

    // Premium squares turn back a player moved there by a player without
    // premium: its own step or another's push.
    if (player && playerMoving && !player->premium) {
        for (const auto& [square, exit] : premiumTiles) {
            if (square != toPos)
                continue;
            // The premium square itself is not entered. An exit with a 0 in it counts as missing,
            // and the player then just stays where it is.
            player->sendCancelWalk();
            if (exit.x != 0 && exit.y != 0 && exit.z != 0) {
                teleport(playerMoving, exit);
                player->sendMagicEffect(player->pos, 12);
            }
            return;
        }
    }

    if (!toTile)
        return;

    // An own step gets its position rule only here. Climbing, ramps and premium exits above choose
    // their own landing squares and have returned by now.
    if (self && !positionRule())
        return;
    if (creatureMoving && !onPrepareMoveCreature(creature, creatureMoving, fromTile, toTile))
        return;
    if (!onPrepareMoveThing(creature, static_cast<const Thing*>(thing), fromTile, toTile, count))
        return;

    // The thing does not come to rest on a teleporter: it goes straight on to the destination, and
    // neither the house rule nor the arrival effects of this square follow.
    if (Teleport* teleportItem = toTile->getTeleportItem()) {
        teleport(thing, teleportItem->getDestPos());
        return;
    }

    if (playerMoving) {
        House* house = toTile->getHouse();
        // Rights are asked when the house is entered from outside or when the player is marked for
        // a new check. Steps within the same house skip the look-up, and a passed check clears the
        // mark.
        if (house && (fromTile->getHouse() != house || playerMoving->recheckHouseRights)) {
            if (playerMoving->access < g_config.accesshouse &&
                house->getPlayerRights(playerMoving->getName()) == HOUSE_NONE) {
                playerMoving->sendTextMessage(MSG_SMALLINFO, "You are not invited.");
                playerMoving->sendCancelWalk();
                return;
            }
            playerMoving->recheckHouseRights = false;
        }
    }

    if (creatureMoving) {
        // The horizontal part is set last and wins, so a diagonal step to the north-east faces
        // EAST.
        if (to_y < from_y)
            creatureMoving->direction = NORTH;
        else if (to_y > from_y)
            creatureMoving->direction = SOUTH;
        if (to_x > from_x)
            creatureMoving->direction = EAST;
        else if (to_x < from_x)
            creatureMoving->direction = WEST;
    }

    // The place on the old square must be known before the thing leaves it, because the viewers'
    // clients remove it by that place.
    const unsigned char oldStackPos = static_cast<unsigned char>(fromTile->getThingStackPos(thing));

    if (item && item->isStackable()) {
        // A stack always arrives as a new item, merged into the destination's
        // newest pile of its id up to 100.
        const unsigned short id = item->getID();
        Item* pile = toTile->getTopDownItem();
        Item* fresh = nullptr;
        if (pile && pile->getID() == id) {
            // Throwing 50 onto a pile of 70 makes a sum of 120: the pile becomes 100 and a new
            // stack of 20 is laid on it. With 30 on the pile the sum is 80 and no new item is
            // needed.
            const int sum = pile->getItemCountOrSubtype() + count;
            pile->setItemCountOrSubtype(static_cast<unsigned char>(std::min(sum, 100)));
            if (sum > 100)
                fresh = Item::CreateItem(id, static_cast<unsigned short>(sum - 100));
        } else {
            fresh = Item::CreateItem(id, count);
        }
        if (fresh) {
            fresh->pos = toPos;
            toTile->addThing(fresh);
        }
        item->setItemCountOrSubtype(static_cast<unsigned char>(item->getItemCountOrSubtype() - count));
        // The source goes only when its whole count was moved. Otherwise it stays on its square
        // with the rest.
        if (item->getItemCountOrSubtype() == 0 && fromTile->removeThing(item)) {
            // Released, so an offer of it in a trade must not outlive it.
            autoCloseTrade(item, true);
            item->isRemoved = true;
            FreeThing(item);
        }
        std::list<Creature*> spectators;
        getSpectators(Range(fromPos, toPos), spectators);
        // A stack has no single item that moved, so the players around get both squares drawn
        // again instead of a move notice.
        for (Creature* spectator : spectators)
            if (Player* viewer = dynamic_cast<Player*>(spectator))
                viewer->updateTwoTiles(fromPos, toPos);
        return;
    }

    if (!fromTile->removeThing(thing))
        return;
    toTile->addThing(thing);
    // From here on the thing counts as arrived: the notices and the arrival effects below read the
    // new position.
    thing->pos = toPos;

    std::list<Creature*> spectators;
    getSpectators(Range(fromPos, toPos), spectators);
    const uint32_t moverId = creature->getID();
    for (Creature* spectator : spectators) {
        Player* viewer = spectator->getPlayer();
        if (!viewer)
            continue;
        // The moves of a staff-invisible player are shown to itself and to staff. Other players
        // get no notice, and their target check is skipped with it.
        if (playerMoving && playerMoving->gmInvisible && viewer != playerMoving &&
            viewer->access < g_config.accessprotect)
            continue;
        if (moverId != 0 && viewer->attackedCreature == moverId)
            autoCloseAttack(viewer, creature);
        viewer->onThingMove(creature, thing, &fromPos, oldStackPos, 1, 1);
    }
    for (Creature* spectator : spectators)
        if (!isPlayer(spectator))
            spectator->onThingMove(creature, thing, &fromPos, oldStackPos, 1, 1);

    if (item)
        autoCloseTrade(item, true);

    // Last of all, since this can teleport, hurt or kill the mover. The viewers have heard of the
    // plain step by then.
    moveArrivalEffects(*this, creature, thing, fromTile, toTile, fromPos, toPos);
}

void Game::thingMove(Player* player, unsigned char from_cid, unsigned char from_slotid, unsigned short itemid,
                     bool fromInventory, unsigned char to_cid, unsigned char to_slotid, bool toInventory,
                     unsigned char count)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::thingMove() - 3");
    thingMoveInternal(player, from_cid, from_slotid, itemid, fromInventory, to_cid, to_slotid, toInventory, count);
}

void Game::thingMove(Player* player, unsigned char from_cid, unsigned char from_slotid)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::thingMove() - 0");
    thingMoveInternal(player, from_cid, from_slotid);
}

void Game::thingMove(Player* player, unsigned char from_cid, unsigned char from_slotid, unsigned short itemid,
                     bool fromInventory, const Position& toPos, unsigned char count)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::thingMove() - 4");
    thingMoveInternal(player, from_cid, from_slotid, itemid, fromInventory, toPos, count);
}

void Game::thingMove(Player* player, const Position& fromPos, unsigned char stackPos, unsigned short itemid,
                     unsigned char to_cid, unsigned char to_slotid, bool toInventory, unsigned char count)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::thingMove() - 5");
    thingMoveInternal(player, fromPos, stackPos, itemid, to_cid, to_slotid, toInventory, count);
}

// The move between open containers and inventory slots. It finds both ends, tests the request and
// then takes one of four ways: container to container, slot to slot, container to slot, slot to
// container. Each asks its rules before it changes anything and then merges, splits or moves the
// whole item. For a slot the cid argument carries the slot number.
void Game::thingMoveInternal(Player* player, unsigned char from_cid, unsigned char from_slotid,
                             unsigned short itemid, bool fromInventory, unsigned char to_cid,
                             unsigned char to_slotid, bool toInventory, unsigned char count)
{
    Container* fromContainer = nullptr;
    Item* item = nullptr;
    if (fromInventory) {
        if (!isValidSlot(from_cid))
            return;
        item = player->getItem(from_cid);
    } else {
        fromContainer = player->getContainer(from_cid);
        if (!fromContainer || from_slotid >= fromContainer->size())
            return;
        item = fromContainer->getItem(from_slotid);
    }

    Container* toContainer = nullptr;
    Item* toItem = nullptr;
    if (toInventory) {
        if (!isValidSlot(to_cid))
            return;
        // A container worn in the slot becomes the destination itself, so the item goes into it
        // and not in its place.
        toItem = player->getItem(to_cid);
        toContainer = toItem ? toItem->getContainer() : nullptr;
    } else {
        toContainer = player->getContainer(to_cid);
        if (toContainer) {
            if (to_slotid >= toContainer->capacity())
                return;
            toItem = toContainer->getItem(to_slotid);
            // Dropping onto a container inside a container means putting the item into that inner
            // one. toItem is cleared, since there is nothing to merge with.
            if (toItem && toItem->getContainer()) {
                toContainer = toItem->getContainer();
                toItem = nullptr;
            }
        }
    }

    // Drops a move of an item onto itself, a count outside the stack and a request whose id no
    // longer fits what lies there.
    if (!item || toItem == item || !isValidCount(item, count) || item->getID() != itemid)
        return;

    const unsigned short id = item->getID();
    const int oldFromCount = item->getItemCountOrSubtype();
    int oldToCount = 0;
    int moved = count;
    const slots_t fromSlot = static_cast<slots_t>(from_cid);
    const slots_t toSlot = static_cast<slots_t>(to_cid);

    // Fills the destination stack up to 100; the answer is the surplus.
    const auto merge = [&]() {
        oldToCount = toItem->getItemCountOrSubtype();
        // Moving 60 onto a stack of 70 fills it to 100 and returns 30 as surplus. Moving 20 onto
        // 30 returns -50, which the callers take as none.
        const int filled = std::min(100, count + oldToCount);
        if (filled != oldToCount)
            autoCloseTrade(toItem, false);
        toItem->setItemCountOrSubtype(static_cast<unsigned char>(filled));
        item->setItemCountOrSubtype(static_cast<unsigned char>(oldFromCount - count));
        return count + oldToCount - 100;
    };
    // A surplus the destination slot cannot take stays at the source.
    const auto keepSurplus = [&](int surplus) {
        if (surplus <= 0)
            return;
        // A source of 80 that gives 60 to a stack of 70 is at 20 after the merge. The surplus of
        // 30 goes back on it, so it ends with 50 beside the full stack, 150 in all as before.
        item->setItemCountOrSubtype(static_cast<unsigned char>(item->getItemCountOrSubtype() + surplus));
        player->sendCancel("Sorry not enough room.");
    };
    // A surplus bound for a container is a new stack that must pass the
    // container rule itself; refused, it stays at the source.
    const auto placeSurplus = [&](int surplus, const Position& fromPos, const Position& toPos) {
        if (surplus <= 0)
            return;
        // The surplus exists as an item of its own only if the container accepts it. On refusal it
        // is released, the source gets its count back and moved shrinks, so that the viewers are
        // told what really changed place.
        Item* extra = Item::CreateItem(id, static_cast<unsigned short>(surplus));
        if (onPrepareMoveThing(player, fromPos, fromContainer, extra, toPos, toContainer, nullptr, count)) {
            autoCloseTrade(toContainer, false);
            if (toContainer->addItem(extra))
                return;
        }
        extra->releaseThing();
        item->setItemCountOrSubtype(static_cast<unsigned char>(item->getItemCountOrSubtype() + surplus));
        moved -= surplus;
    };
    const auto releaseEmptied = [&]() {
        // After a merge the source may have nothing left. It is then taken out of its container or
        // slot and handed to the deferred release, because the notices below still refer to it.
        if (item->getItemCountOrSubtype() != 0)
            return;
        if (fromContainer)
            fromContainer->removeItem(item);
        else
            player->removeItemInventory(fromSlot, true);
        item->isRemoved = true;
        FreeThing(item);
    };
    const bool merges = mergesWith(item, toItem);
    // Part of a stack that does not merge becomes a new item. A whole stack, or an item that is
    // not stackable, moves as the object it is.
    const bool splits = !merges && item->isStackable() && count < item->getItemCountOrSubtype();

    if (fromContainer && toContainer) {
        const Position fromPos = containerPosition(player, fromContainer);
        const Position toPos = containerPosition(player, toContainer);
        if (!onPrepareMoveThing(player, fromPos, fromContainer, item, toPos, toContainer, toItem, count))
            return;
        // Trades are closed only after the rules have passed, so a refused move does not cancel an
        // offer.
        autoCloseTrade(item, true);
        if (merges) {
            placeSurplus(merge(), fromPos, toPos);
            releaseEmptied();
        } else if (splits) {
            item->setItemCountOrSubtype(static_cast<unsigned char>(oldFromCount - count));
            autoCloseTrade(toContainer, false);
            Item* fresh = Item::CreateItem(id, count);
            // The source was reduced before the container was asked. A refusal therefore releases
            // the new stack and puts the old count back.
            if (!toContainer->addItem(fresh)) {
                fresh->releaseThing();
                item->setItemCountOrSubtype(static_cast<unsigned char>(oldFromCount));
                return;
            }
        } else if (fromContainer == toContainer) {
            // Moving a whole item within one container brings it to the first place, whatever slot
            // was asked for.
            fromContainer->moveItem(from_slotid, 0);
        } else {
            autoCloseTrade(toContainer, false);
            fromContainer->removeItem(item);
            if (!toContainer->addItem(item)) {
                fromContainer->addItem(item);
                return;
            }
        }
        player->updateInventoryWeigth();
        std::list<Creature*> spectators;
        // When both containers share a position, the audience around that square is enough.
        // Otherwise the range has to cover both.
        getSpectators(fromPos == toPos ? Range(fromPos, false) : Range(fromPos, toPos), spectators);
        tellMoveAudience(spectators, player, [&](Creature* spectator) {
            spectator->onThingMove(player, fromContainer, from_slotid, item, oldFromCount, toContainer, to_slotid,
                                   toItem, oldToCount, moved);
        });
        return;
    }

    if (fromInventory && toInventory && !toContainer) {
        if (!onPrepareMoveThing(player, item, toSlot, count) ||
            !onPrepareMoveThing(player, fromSlot, item, toSlot, static_cast<const Item*>(toItem), count))
            return;
        autoCloseTrade(item, true);
        // The rules above let a filled destination slot pass only for a stack of the same id. The
        // split and the plain move thus find the slot empty.
        if (merges) {
            keepSurplus(merge());
            releaseEmptied();
        } else if (splits) {
            item->setItemCountOrSubtype(static_cast<unsigned char>(oldFromCount - count));
            player->addItemInventory(Item::CreateItem(id, count), toSlot, true);
        } else {
            player->removeItemInventory(fromSlot, true);
            player->addItemInventory(item, toSlot, true);
        }
        player->updateInventoryWeigth();
        player->onThingMove(player, fromSlot, item, oldFromCount, toSlot, toItem, oldToCount, moved);
        return;
    }

    if (fromContainer && toInventory) {
        if (!onPrepareMoveThing(player, item, toSlot, count) ||
            !onPrepareMoveThing(player, static_cast<const Container*>(fromContainer), item, toSlot,
                                static_cast<const Item*>(toItem), count))
            return;
        // The item the split displaces from the slot goes back into the
        // source container, which keeps its stack: without room for it the
        // move is refused before anything changes.
        if (splits && toItem && fromContainer->size() >= fromContainer->capacity()) {
            player->sendCancel("Sorry not enough room.");
            return;
        }
        autoCloseTrade(item, true);
        if (merges) {
            keepSurplus(merge());
            releaseEmptied();
        } else {
            // The slot's old item and the new one change places. The slot is emptied first, so
            // that it can take the new item, and the old one is then put into the source
            // container.
            Item* displaced = toItem;
            Item* placed = item;
            if (splits) {
                item->setItemCountOrSubtype(static_cast<unsigned char>(oldFromCount - count));
                placed = Item::CreateItem(id, count);
            } else {
                fromContainer->removeItem(item);
            }
            player->removeItemInventory(toSlot, true);
            player->addItemInventory(placed, toSlot, true);
            // The source container has room by now: the checks above made
            // sure of it. Should it still refuse, the item lands at the
            // player's feet rather than vanish.
            if (displaced && !fromContainer->addItem(displaced))
                addThing(nullptr, player->pos, displaced);
        }
        player->updateInventoryWeigth();
        const Container* top = fromContainer->getTopParent();
        std::list<Creature*> spectators;
        // An audience is looked up only when the topmost container lies on the map. For a carried
        // one the list stays empty, and tellMoveAudience tells the player alone.
        if (top->pos.x != 0xFFFF)
            getSpectators(Range(top->pos, false), spectators);
        tellMoveAudience(spectators, player, [&](Creature* spectator) {
            spectator->onThingMove(player, fromContainer, from_slotid, item, oldFromCount, toSlot, toItem,
                                   oldToCount, moved);
        });
        return;
    }

    if (fromInventory && toContainer) {
        const Position fromPos = player->pos;
        const Position toPos = containerPosition(player, toContainer);
        if (!onPrepareMoveThing(player, static_cast<const Item*>(item), fromSlot,
                                static_cast<const Container*>(toContainer), static_cast<const Item*>(toItem),
                                static_cast<int>(count)))
            return;
        autoCloseTrade(item, true);
        if (merges) {
            placeSurplus(merge(), fromPos, toPos);
            releaseEmptied();
        } else if (splits) {
            item->setItemCountOrSubtype(static_cast<unsigned char>(oldFromCount - count));
            autoCloseTrade(toContainer, false);
            Item* fresh = Item::CreateItem(id, count);
            if (!toContainer->addItem(fresh)) {
                fresh->releaseThing();
                item->setItemCountOrSubtype(static_cast<unsigned char>(oldFromCount));
                return;
            }
        } else {
            autoCloseTrade(toContainer, false);
            player->removeItemInventory(fromSlot, true);
            // The slot was emptied before the container was asked. If the container refuses, the
            // item goes back into the same slot and the move ends without a notice.
            if (!toContainer->addItem(item)) {
                player->addItemInventory(item, fromSlot, true);
                return;
            }
        }
        player->updateInventoryWeigth();
        const Container* top = toContainer->getTopParent();
        std::list<Creature*> spectators;
        if (top->pos.x != 0xFFFF)
            getSpectators(Range(top->pos, false), spectators);
        tellMoveAudience(spectators, player, [&](Creature* spectator) {
            spectator->onThingMove(player, fromSlot, item, oldFromCount, toContainer, to_slotid, toItem, oldToCount,
                                   moved);
        });
    }
}

// Moves an item one level up, from an open container into the one that holds it. A container
// without a parent or an empty slot ends the request silently.
void Game::thingMoveInternal(Player* player, unsigned char from_cid, unsigned char from_slotid)
{
    Container* container = player->getContainer(from_cid);
    Container* parent = container ? container->getParent() : nullptr;
    Item* item = parent ? container->getItem(from_slotid) : nullptr;
    if (!item)
        return;
    // The item always needs a free place of its own here, because this move does not merge stacks.
    if (parent->size() + 1 > parent->capacity()) {
        player->sendCancel("Sorry not enough room.");
        return;
    }
    if (depotRefuses(player, parent, item))
        return;
    autoCloseTrade(item, true);
    container->removeItem(item);
    parent->addItem(item);
    player->updateInventoryWeigth();

    const Position fromPos = containerPosition(player, container);
    const Position toPos = containerPosition(player, parent);
    std::list<Creature*> spectators;
    getSpectators(fromPos == toPos ? Range(fromPos, false) : Range(fromPos, toPos), spectators);
    tellMoveAudience(spectators, player, [&](Creature* spectator) {
        spectator->onThingMove(player, container, from_slotid, item, parent);
    });
}

// Throws or puts down an item from a slot or an open container onto a map square. Both the
// position rule and the tile rule must pass before anything changes; the first may refuse for
// distance, the second for what lies on the square.
void Game::thingMoveInternal(Player* player, unsigned char from_cid, unsigned char from_slotid,
                             unsigned short itemid, bool fromInventory, const Position& toPos, unsigned char count)
{
    Tile* toTile = getTile(toPos);
    if (!toTile)
        return;
    Container* fromContainer = nullptr;
    Item* item = nullptr;
    Position fromPos = player->pos;
    if (fromInventory) {
        if (!isValidSlot(from_cid))
            return;
        item = player->getItem(from_cid);
    } else {
        fromContainer = player->getContainer(from_cid);
        if (!fromContainer || from_slotid >= fromContainer->size())
            return;
        // The throw is measured from where the container is. For a container on the ground that is
        // its own square, not the player's.
        fromPos = containerPosition(player, fromContainer);
        item = fromContainer->getItem(from_slotid);
    }
    if (!item || !isValidCount(item, count) || item->getID() != itemid)
        return;

    // There is no source tile for an item out of a slot or container. The typed null also selects
    // the overload that takes tiles.
    const Tile* noTile = nullptr;
    if (!onPrepareMoveThing(player, static_cast<Thing*>(item), fromPos, toPos, count) ||
        !onPrepareMoveThing(player, static_cast<const Thing*>(item), noTile, toTile, count))
        return;

    autoCloseTrade(item, true);
    const unsigned short id = item->getID();
    Item* toItem = toTile->getTopDownItem();
    const int oldFromCount = item->getItemCountOrSubtype();
    int oldToCount = 0;
    const auto leaveSource = [&]() {
        if (fromContainer)
            fromContainer->removeItem(item);
        else
            player->removeItemInventory(from_cid, true);
    };
    const auto putOnTile = [&](Item* placed) {
        // The position is set before the item goes onto the tile, as later removals and decay find
        // the item by it.
        placed->pos = toPos;
        toTile->addThing(placed);
    };

    if (mergesWith(item, toItem)) {
        oldToCount = toItem->getItemCountOrSubtype();
        // Putting 60 on a pile of 70 fills it to 100 and lays a new stack of 30 on the square.
        // Unlike a container, the ground needs no further rule for the surplus.
        const int filled = std::min(100, count + oldToCount);
        if (filled != oldToCount)
            autoCloseTrade(toItem, false);
        toItem->setItemCountOrSubtype(static_cast<unsigned char>(filled));
        item->setItemCountOrSubtype(static_cast<unsigned char>(oldFromCount - count));
        const int surplus = count + oldToCount - 100;
        if (surplus > 0)
            putOnTile(Item::CreateItem(id, static_cast<unsigned short>(surplus)));
        if (item->getItemCountOrSubtype() == 0) {
            leaveSource();
            item->isRemoved = true;
            FreeThing(item);
        }
    } else if (item->isStackable() && count < item->getItemCountOrSubtype()) {
        item->setItemCountOrSubtype(static_cast<unsigned char>(oldFromCount - count));
        putOnTile(Item::CreateItem(id, count));
    } else {
        leaveSource();
        putOnTile(item);
    }
    player->updateInventoryWeigth();

    // The thrower's floor and every floor seen around the destination, each
    // creature told once.
    std::list<Creature*> spectators;
    getSpectators(Range(fromPos, false), spectators);
    std::list<Creature*> around;
    getSpectators(Range(toPos, true), around);
    for (Creature* spectator : around)
        if (std::find(spectators.begin(), spectators.end(), spectator) == spectators.end())
            spectators.push_back(spectator);
    tellPlayersFirst(spectators, [&](Creature* spectator) {
        // The notice differs by source: a container and its slot, or an inventory slot. The counts
        // from before the move go with it.
        if (fromContainer)
            spectator->onThingMove(player, fromContainer, from_slotid, item, oldFromCount, toPos, toItem, oldToCount,
                                   count);
        else
            spectator->onThingMove(player, static_cast<slots_t>(from_cid), item, oldFromCount, toPos, toItem,
                                   oldToCount, count);
    });
}

// Picks an item up from the ground into a container or a slot. A worn container in the chosen slot
// receives the item inside it, as in the move between slots.
void Game::thingMoveInternal(Player* player, const Position& fromPos, unsigned char /*stackPos*/,
                             unsigned short itemid, unsigned char to_cid, unsigned char to_slotid, bool toInventory,
                             unsigned char count)
{
    Tile* fromTile = getTile(fromPos);
    if (!fromTile)
        return;
    // Only the newest ordinary item of a square can be picked up.
    Item* item = fromTile->getTopDownItem();
    if (!item || item->getID() != itemid)
        return;

    Container* toContainer = nullptr;
    Item* toItem = nullptr;
    if (toInventory) {
        if (!isValidSlot(to_cid))
            return;
        toItem = player->getItem(to_cid);
        toContainer = toItem ? toItem->getContainer() : nullptr;
    } else {
        toContainer = player->getContainer(to_cid);
        if (!toContainer || to_slotid >= toContainer->capacity())
            return;
        toItem = toContainer->getItem(to_slotid);
        // As in the other container moves, a container at the chosen place is meant as the
        // destination itself.
        if (toItem && toItem->getContainer()) {
            toContainer = toItem->getContainer();
            toItem = nullptr;
        }
    }
    if (toItem == item || !isValidCount(item, count))
        return;

    const unsigned short id = item->getID();
    const int oldFromCount = item->getItemCountOrSubtype();
    int oldToCount = 0;
    int moved = count;
    const bool merges = mergesWith(item, toItem);
    const bool splits = !merges && item->isStackable() && count < item->getItemCountOrSubtype();
    const auto releaseEmptied = [&]() {
        // The pile leaves its square when nothing is left of it. It stays referenced until the
        // flush, because the notice below still names it.
        if (item->getItemCountOrSubtype() == 0 && fromTile->removeThing(item)) {
            item->isRemoved = true;
            FreeThing(item);
        }
    };
    const auto mergeInto = [&]() {
        oldToCount = toItem->getItemCountOrSubtype();
        const int filled = std::min(100, count + oldToCount);
        if (filled != oldToCount)
            autoCloseTrade(toItem, false);
        toItem->setItemCountOrSubtype(static_cast<unsigned char>(filled));
        item->setItemCountOrSubtype(static_cast<unsigned char>(oldFromCount - count));
        return count + oldToCount - 100;
    };

    if (toContainer) {
        const Position toPos = containerPosition(player, toContainer);
        // No container on the source side: the typed null tells the rule that the item is not
        // carried yet, so its weight counts when the destination is.
        const Container* noContainer = nullptr;
        if (!onPrepareMoveThing(player, fromPos, noContainer, item, toPos, toContainer, toItem, count))
            return;
        autoCloseTrade(item, true);
        // Taken before the item may leave the square, since the viewers' clients know it by this
        // place.
        const int stackpos = fromTile->getThingStackPos(item);
        if (merges) {
            const int surplus = mergeInto();
            if (surplus > 0) {
                Item* extra = Item::CreateItem(id, static_cast<unsigned short>(surplus));
                bool placed = false;
                if (onPrepareMoveThing(player, fromPos, noContainer, extra, toPos, toContainer, nullptr, count)) {
                    autoCloseTrade(toContainer, false);
                    placed = toContainer->addItem(extra);
                }
                // When the surplus finds no room, it goes back onto the pile and moved counts only
                // what merged. Moving 60 onto 70 then reports 30.
                if (!placed) {
                    extra->releaseThing();
                    item->setItemCountOrSubtype(static_cast<unsigned char>(item->getItemCountOrSubtype() + surplus));
                    moved -= surplus;
                }
            }
            releaseEmptied();
        } else if (splits) {
            autoCloseTrade(toContainer, false);
            Item* fresh = Item::CreateItem(id, count);
            // The new stack is offered to the container before the pile is reduced, so a refusal
            // only has to release it again.
            if (!toContainer->addItem(fresh)) {
                fresh->releaseThing();
                return;
            }
            item->setItemCountOrSubtype(static_cast<unsigned char>(oldFromCount - count));
        } else {
            if (!fromTile->removeThing(item))
                return;
            autoCloseTrade(toContainer, false);
            // The item has already left its square. If the container refuses it, it goes back onto
            // the tile and nobody is told.
            if (!toContainer->addItem(item)) {
                fromTile->addThing(item);
                return;
            }
        }
        player->updateInventoryWeigth();
        std::list<Creature*> spectators;
        getSpectators(Range(fromPos, true), spectators);
        tellPlayersFirst(spectators, [&](Creature* spectator) {
            spectator->onThingMove(player, fromPos, stackpos, item, oldFromCount, toContainer, to_slotid, toItem,
                                   oldToCount, moved);
        });
        return;
    }

    const slots_t toSlot = static_cast<slots_t>(to_cid);
    // Two rules together: the first covers distance, pickup and weight, the second whether the
    // item fits this slot.
    if (!onPrepareMoveThing(player, fromPos, static_cast<const Item*>(item), toSlot, static_cast<int>(count)) ||
        !onPrepareMoveThing(player, static_cast<const Item*>(item), toSlot, static_cast<int>(count)))
        return;
    autoCloseTrade(item, true);
    const int stackpos = fromTile->getThingStackPos(item);
    if (merges) {
        const int surplus = mergeInto();
        if (surplus > 0) {
            // The slot holds one stack, so what goes beyond 100 stays on the ground.
            item->setItemCountOrSubtype(static_cast<unsigned char>(item->getItemCountOrSubtype() + surplus));
            player->sendCancel("Sorry not enough room.");
        }
        releaseEmptied();
    } else {
        Item* placed = item;
        if (splits) {
            item->setItemCountOrSubtype(static_cast<unsigned char>(oldFromCount - count));
            placed = Item::CreateItem(id, count);
        } else if (!fromTile->removeThing(item)) {
            return;
        }
        // What the slot held drops onto the square the item came from.
        Item* displaced = toItem;
        player->removeItemInventory(toSlot, true);
        player->addItemInventory(placed, toSlot, true);
        if (displaced) {
            // An item swapped out of the slot leaves the player's hands, so an offer of it ends.
            // Its position must be the square before it lies there.
            autoCloseTrade(displaced, false);
            displaced->pos = fromPos;
            fromTile->addThing(displaced);
        }
    }
    player->updateInventoryWeigth();
    std::list<Creature*> spectators;
    getSpectators(Range(fromPos, true), spectators);
    tellPlayersFirst(spectators, [&](Creature* spectator) {
        spectator->onThingMove(player, fromPos, stackpos, item, oldFromCount, toSlot, toItem, oldToCount, count);
    });
}

// Ends a trade that the moved item belongs to. With contents asked for, an offered item inside the
// moved container counts too. The search stops at the first hit, because closing erases from the
// map it walks.
void Game::autoCloseTrade(const Item* item, bool withContents)
{
    if (!item)
        return;
    const Container* container = item->getContainer();
    for (const auto& [offered, ownerId] : tradeItems) {
        const Container* offeredContainer = offered->getContainer();
        // Three cases: the item itself is offered, the moved container holds the offered one, or
        // the item lies inside an offered container. The last applies with either flag, since the
        // offer's contents would change.
        const bool hit = offered == item || (withContents && container && container->isHoldingItem(offered)) ||
                         (offeredContainer && offeredContainer->isHoldingItem(item));
        if (!hit)
            continue;
        // Copied: closing the trade erases the entry.
        const uint32_t owner = ownerId;
        if (Player* player = getPlayerByID(owner))
            playerCloseTrade(player);
        return;
    }
}

// Lowers damage by a worn necklace and ring. 100 damage with necklace 2197 becomes 5, and ring
// 2164 makes it 4.5, cut to 4. Damage without a type passes unchanged unless it drains mana or
// life.
int Game::applyAmulets(Player* player, int damage, attacktype_t type, bool manaDrain, bool lifeDrain)
{
    if (!player || (type == ATTACK_NONE && !manaDrain && !lifeDrain))
        return damage;
    struct Reduction {
        unsigned short id;
        double factor;
        bool applies;
    };
    const Reduction necklaces[] = {
        {2197, 0.05, true},
        {2200, 0.95, true},
        {2201, 0.9, type == ATTACK_FIRE},
        {2132, 0.9, type == ATTACK_POISON},
        {2161, 0.9, type == ATTACK_ENERGY},
        {2198, 0.9, true},
        {2172, 0.5, manaDrain},
        {2199, 0.05, lifeDrain},
    };
    double reduced = damage;
    // An item counts while it has a charge left; the first necklace row that
    // applies is the only one.
    const auto apply = [&](int slot, const Reduction* rows, size_t count) {
        Item* worn = player->getItem(slot);
        if (!worn || worn->getCharges() < 1)
            return;
        for (size_t i = 0; i < count; ++i) {
            if (worn->getID() != rows[i].id)
                continue;
            // A necklace against another kind of damage neither helps nor loses a charge. One that
            // helps spends a charge, and with the last one the item is used up.
            if (rows[i].applies) {
                reduced *= rows[i].factor;
                worn->useCharge();
                if (worn->getCharges() < 1)
                    player->spendSlotItem(slot);
            }
            return;
        }
    };
    apply(SLOT_NECKLACE, necklaces, std::size(necklaces));
    const Reduction ring[] = {{2164, 0.9, true}};
    apply(SLOT_RING, ring, std::size(ring));
    return static_cast<int>(reduced);
}

// Asks whether this creature may attack the given square. Either side in a protection zone refuses
// it, except for staff. A refused player also loses its target, so that the attack ticks do not go
// on.
bool Game::creatureOnPrepareAttack(Creature* creature, Position pos)
{
    if (!creature)
        return false;
    if (creature->access >= g_config.accessprotect)
        return true;
    const Tile* own = getTile(creature->pos);
    const Tile* target = getTile(pos);
    const char* refusal = nullptr;
    if (own && own->isPz())
        refusal = "You may not attack a person while you are in a protection zone.";
    else if (target && target->isPz())
        refusal = "You may not attack a person in a protection zone.";
    if (!refusal)
        return true;
    if (Player* player = dynamic_cast<Player*>(creature)) {
        player->sendTextMessage(MSG_SMALLINFO, refusal);
        playerSetAttackedCreature(player, 0);
    }
    return false;
}

// The zone test applies to offensive magic that is not indirect. The rest, exhaustion and mana,
// concerns players below staff; other creatures cast without a cost here.
bool Game::creatureOnPrepareMagicAttack(Creature* creature, Position pos, const MagicEffectClass* me)
{
    if (me->offensive && !me->isIndirect() && !creatureOnPrepareAttack(creature, pos))
        return false;
    Player* player = dynamic_cast<Player*>(creature);
    if (!player || player->access >= g_config.accessprotect)
        return true;
    // With manaCostFromMax the price is 80 percent of the maximum mana: 400 for a maximum of 500,
    // whatever the spell's own cost says.
    const int cost = me->manaCostFromMax ? static_cast<int>(player->manaMax * 0.8) : me->manaCost;
    // Exhaustion is tested before mana, and a refusal takes no mana. An offensive try while
    // exhausted lengthens the wait by the configured amount.
    if (player->exhaustedTicks >= 1000 && me->causeExhaustion(true)) {
        if (me->offensive) {
            player->sendTextMessage(MSG_SMALLINFO, "You are exhausted.", player->pos, 2);
            player->exhaustedTicks += g_config.getGlobalNumber("exhaustedadd", 0);
        }
        return false;
    }
    if (player->mana < cost) {
        player->sendTextMessage(MSG_SMALLINFO, "You do not have enough mana.", player->pos, 2);
        return false;
    }
    player->mana -= cost;
    player->addManaSpent(static_cast<unsigned long>(std::max(0, cost)));
    return true;
}

// Carries out one cast. It asks the caster's rules, keeps the squares of the area that can be hit,
// applies the attack to them through a GameState and then shows the result to the players who see
// it. It returns whether the spell could be cast at this target, not whether it hurt someone.
bool Game::creatureMakeMagic(Creature* creature, const Position& centerpos, const MagicEffectClass* me)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureMakeMagic()");
    if (!me)
        return false;
    Position frompos = centerpos;
    if (creature) {
        frompos = creature->pos;
        if (!creatureOnPrepareMagicAttack(creature, centerpos, me))
            return false;
    }

    std::vector<Position> area;
    me->getArea(centerpos, area);
    // A caster below staff does not reach into a protection zone with an offensive area. The
    // squares there are left out while the rest of the area is still hit.
    const bool filterPz = creature && creature->access < g_config.accessprotect && me->offensive;
    std::vector<Position> squares;
    // The start values are turned round, so the first kept square sets all four borders. A minimum
    // that is still 65535 afterwards shows that no square was kept.
    int minX = 65535, minY = 65535, maxX = 0, maxY = 0;
    for (const Position& square : area) {
        const Tile* tile = getTile(square);
        if (!tile)
            continue;
        if (filterPz && tile->isPz())
            continue;
        if (tile->isBlocking(BLOCK_PROJECTILE, true) != 0)
            continue;
        // Direct magic needs a free line from the centre to the square and does not act on squares
        // that change the floor. Indirect magic skips both tests.
        if (!me->isIndirect() &&
            ((square != centerpos && map->canThrowObjectTo(centerpos, square, BLOCK_PROJECTILE) != 0) ||
             tile->floorChange()))
            continue;
        squares.push_back(square);
        minX = std::min<int>(minX, square.x);
        minY = std::min<int>(minY, square.y);
        maxX = std::max<int>(maxX, square.x);
        maxY = std::max<int>(maxY, square.y);
    }
    // The mana paid stays spent.
    if (minX == 65535 || minY == 65535 || maxX == 0 || maxY == 0)
        return false;

    const Position topLeft(static_cast<uint16_t>(minX), static_cast<uint16_t>(minY), frompos.z);
    const Position bottomRight(static_cast<uint16_t>(maxX), static_cast<uint16_t>(maxY), frompos.z);
    // The bounding box of the kept squares gives the range for the state object, which gathers the
    // spectators and the hits.
    GameState gamestate(this, Range(topLeft, bottomRight));

    Tile* targetTile = getTile(centerpos);
    bool hasTarget = false;
    bool isBlocking = true;
    if (targetTile) {
        hasTarget = !targetTile->creatures.empty();
        isBlocking = targetTile->isBlocking(BLOCK_SOLID, true) != 0;
    }
    const bool isPz = targetTile && targetTile->isPz();
    // The spell itself decides from what stands on the centre square. If it declines, no square is
    // attacked and the players get the failure shown instead.
    const bool cast = targetTile && me->canCast(isBlocking, hasTarget);
    if (cast)
        for (const Position& square : squares)
            gamestate.onAttack(creature, square, me);

    // Copied: the list may grow while it is shown.
    const std::list<Creature*> viewers = gamestate.getSpectators();
    for (Creature* spectator : viewers) {
        Player* viewer = dynamic_cast<Player*>(spectator);
        if (!viewer)
            continue;
        if (!cast) {
            me->FailedToCast(viewer, creature, isBlocking, hasTarget);
            continue;
        }
        me->getDistanceShoot(viewer, creature, centerpos, hasTarget);
        for (const Position& square : squares) {
            Tile* tile = getTile(square);
            const CreatureStateVec& hits = gamestate.getCreatureStateList(tile);
            // A square without a hit still gets the spell's picture, drawn once for this viewer.
            if (hits.empty()) {
                me->getMagicEffect(viewer, creature, nullptr, square, 0, isPz, isBlocking);
                continue;
            }
            for (const auto& [target, state] : hits) {
                // A monster showing item 0 is put back into its normal look when a hit reaches it,
                // unless it is fully immune to the attack.
                if (dynamic_cast<Monster*>(target) && target->getItemId() == 0 &&
                    !isFullyImmune(target, me->attackType))
                    creatureReturnToNormalOutfit(target);
                me->getMagicEffect(viewer, creature, target, target->pos, state.damage, tile->isPz(), false);
                // This target died in the cast. The experience shown goes to those who earned it.
                if (creature && target->isRemoved)
                    showGainers(viewer, target, state);
                // From here on come numbers and health over the target. A viewer who cannot see
                // its square skips them.
                if (!viewer->CanSee(target->pos.x, target->pos.y, target->pos.z))
                    continue;
                if (state.damage != 0) {
                    const int colour = (me->attackType & ATTACK_PHYSICAL) ? target->bloodColor : me->animationColor;
                    viewer->sendAnimatedText(target->pos, static_cast<unsigned char>(colour),
                                             std::to_string(std::abs(state.damage)));
                }
                if (state.manaDamage > 0) {
                    viewer->sendMagicEffect(target->pos, 1);
                    viewer->sendAnimatedText(target->pos, 2, std::to_string(std::abs(state.manaDamage)));
                }
                // Not for one the cast took out of the world: a dead
                // player's save has refilled its health.
                if (target->health > 0 && !target->isRemoved)
                    viewer->sendCreatureHealth(target);
                // The lines about lost mana and hitpoints are for the victim alone. Mana comes
                // first, as the shield takes its share before health.
                if (viewer == target) {
                    CreateManaDamageUpdate(target, creature, state.manaDamage);
                    CreateDamageUpdate(target, creature, state.damage);
                }
            }
        }
    }
    return cast;
}

// Sends the gainers their new stats and floats the experience over each one the viewer can see.
void Game::showGainers(Player* viewer, Creature* target, const CreatureState& state)
{
    for (Creature* gainer : state.gainers) {
        if (Player* player = dynamic_cast<Player*>(gainer))
            player->sendStats();
        if (viewer->CanSee(gainer->pos.x, gainer->pos.y, gainer->pos.z))
            viewer->sendAnimatedText(gainer->pos, 215, std::to_string(target->getGainedExperience(gainer)));
    }
}

// A helpful spell with a damage effect also ends paralysis. The speed returns to the normal one
// plus any haste before the spell itself goes through creatureMakeMagic.
bool Game::creatureCastSpell(Creature* creature, const Position& centerpos, const MagicEffectClass* me)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureCastSpell()");
    if (creature && me && !me->offensive && me->damageEffect != 0 && creature->getConditions().hasCondition(ATTACK_PARALYZE)) {
        creature->removeCondition(ATTACK_PARALYZE);
        changeSpeed(creature->getID(),
                    static_cast<unsigned short>(creature->getNormalSpeed() + creature->hasteSpeed));
        if (Player* player = dynamic_cast<Player*>(creature))
            player->sendIcons();
    }
    return creatureMakeMagic(creature, centerpos, me);
}

// Adds to a plain cast what throwing needs: the same floor and a free line from the thrower to the
// target. Both are asked before creatureMakeMagic, so a refusal here costs no mana.
bool Game::creatureThrowRune(Creature* creature, const Position& centerpos, const MagicEffectClass* me)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureThrowRune()");
    if (!creature)
        return false;
    if (creature->pos.z != centerpos.z) {
        creature->sendCancel("You need to be on the same floor.");
        return false;
    }
    if (map->canThrowObjectTo(creature->pos, centerpos, BLOCK_PROJECTILE) != 0) {
        creature->sendCancel("You cannot throw there.");
        return false;
    }
    return creatureMakeMagic(creature, centerpos, me);
}

// Splits an attack between mana and health and reports both parts. A damage of 0 or below is a
// heal: -40 on a health of 90 out of 100 ends at 100, and no damage is reported.
void Game::creatureApplyDamage(Creature* creature, int damage, int& outDamage, int& outManaDamage,
                               std::vector<Creature*>* deathList)
{
    outDamage = damage;
    outManaDamage = 0;
    if (damage <= 0) {
        // In 64 bits: a script's heal may be as large as the type allows.
        creature->health = static_cast<int32_t>(
            std::min<int64_t>(creature->healthMax, static_cast<int64_t>(creature->health) - damage));
        outDamage = 0;
        return;
    }
    // A shield with enough mana takes the whole blow. Otherwise the mana goes first and health
    // pays the rest: 50 damage with 20 mana and 100 health costs 20 mana and 30 health.
    const bool shielded = creature->manaShieldTicks >= 1000;
    if (shielded && damage <= creature->mana) {
        outManaDamage = damage;
        outDamage = 0;
    } else if (shielded) {
        outManaDamage = creature->mana;
        outDamage = std::min(damage - creature->mana, creature->health);
    } else {
        // The loss is limited to the health left, so a blow of 50 on 30 health reports 30.
        outDamage = std::min(damage, creature->health);
    }
    creature->drainHealth(outDamage, deathList);
    if (shielded && creature->mana > 0)
        creature->drainMana(outManaDamage);
}

// Tells a player what it lost and to whom. A player is named as it is, another attacker gets an
// article and lower case, and a missing attacker leaves the sentence short.
void Game::CreateDamageUpdate(Creature* creature, const Creature* attacker, int damage)
{
    Player* player = dynamic_cast<Player*>(creature);
    if (!player)
        return;
    if (damage > 0) {
        std::string text = damage == 1 ? "You lose 1 hitpoint" : "You lose " + std::to_string(damage) + " hitpoints";
        if (dynamic_cast<const Player*>(attacker))
            text += " due to an attack by " + attacker->getName();
        else if (attacker)
            text += " due to an attack by a " + lowerCase(attacker->getName());
        text += ".";
        player->sendTextMessage(MSG_DAMAGE, text.c_str());
    }
    if (player->isRemoved)
        player->sendTextMessage(MSG_ADVANCE, "You are dead.");
}

// The counterpart for mana taken by the shield. Nothing is sent when no mana was lost.
void Game::CreateManaDamageUpdate(Creature* creature, const Creature* attacker, int manaDamage)
{
    Player* player = dynamic_cast<Player*>(creature);
    if (!player || manaDamage <= 0)
        return;
    std::string text = "You lose " + std::to_string(manaDamage) + " mana";
    if (attacker)
        text += " blocking an attack by " + attacker->getName();
    text += ".";
    player->sendTextMessage(MSG_EVENT, text.c_str());
}

// Builds the repeated effect and gives it to the target. The owner is kept by id, with 0 for none,
// so that the condition can outlive the creature that caused it. A player's icons are sent afresh
// at the end.
void Game::CreateCondition(Creature* owner, Creature* target, unsigned char animationColor,
                           unsigned char damageEffect, unsigned char hitEffect, attacktype_t attackType,
                           bool offensive, int maxDamage, int minDamage, int interval, int count)
{
    if (!target)
        return;
    MagicEffectTargetCreatureCondition effect(owner ? owner->getID() : 0);
    effect.animationColor = animationColor;
    effect.damageEffect = damageEffect;
    effect.hitEffect = hitEffect;
    effect.attackType = attackType;
    effect.offensive = offensive;
    effect.maxDamage = maxDamage;
    effect.minDamage = minDamage;
    target->addCondition(CreatureCondition(interval, count, effect), true);
    if (Player* player = dynamic_cast<Player*>(target))
        player->sendIcons();
}

void Game::PoisonMelee(Creature* target, Creature* attacker, unsigned char animationColor,
                       unsigned char damageEffect, unsigned char hitEffect, attacktype_t attackType, bool offensive,
                       int maxDamage, int minDamage, int interval, int count)
{
    CreateCondition(attacker, target, animationColor, damageEffect, hitEffect, attackType, offensive, maxDamage,
                    minDamage, interval, count);
}

// ---- Player killing, skulls and bans ----

// Address and mask pairs refused at login; appended to under the game lock.
std::vector<std::pair<uint32_t, uint32_t>> bannedIPs;

namespace {

constexpr int64_t LARGEST_TIME = std::numeric_limits<int32_t>::max();

// Configured minutes in milliseconds, never below 0 and never past what a
// timer holds.
int32_t minutesMs(int minutes)
{
    // The product is made in 64 bits and then limited. 1440 minutes give 86400000 ms; beyond 35791
    // minutes the result stays at 2147483647.
    const int64_t ms = static_cast<int64_t>(minutes) * 60000;
    return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, LARGEST_TIME));
}

// Timers are raised with this and not set, so that a short new penalty does not cut a longer one
// already running.
void raiseTo(int32_t& value, int32_t least)
{
    if (value < least)
        value = least;
}

// The number of days a ban comment starts with (blanks before it skipped),
// saturating at the largest time; 0 when it starts with no digit.
int64_t leadingDays(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    int64_t days = 0;
    // The comment "7 days" gives 7 and one that starts with a letter gives 0. The limit is applied
    // at each digit, so a long row of digits cannot overflow.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        days = std::min<int64_t>(days * 10 + (text[i] - '0'), LARGEST_TIME);
    return days;
}

} // namespace

// Keeps the skulls after a fight between two players. In skull, 0 is none, 1 yellow, 3 white and 4
// red. Staff, oneself and members of the same party are left out. A blow can mark the attacker; a
// kill counts as unjustified when the victim bore no skull.
void Game::onPvP(Creature* attacker, Creature* target, bool killed)
{
    Player* aggressor = dynamic_cast<Player*>(attacker);
    Player* victim = dynamic_cast<Player*>(target);
    if (!aggressor || !victim || aggressor == victim || aggressor->access != 0 || victim->access != 0)
        return;
    if (aggressor->party != 0 && aggressor->party == victim->party)
        return;

    aggressor->pzLocked = 1;
    if (!killed) {
        if (!aggressor->hasAttacked(victim))
            aggressor->attackedList.push_back(victim->getID());
        // The victim is unmarked, or its yellow skull is not meant for this attacker. The attacker
        // then turns white, unless it is already white or red.
        if (victim->skull == 0 || (victim->skull == 1 && !victim->isYellowTo(aggressor))) {
            if (aggressor->skull != 3 && aggressor->skull != 4) {
                aggressor->skull = 3;
                Skull(aggressor);
            }
        } else if ((victim->skull == 3 || victim->skull == 4) && aggressor->skull == 0 &&
                   !aggressor->isYellowTo(victim) && !victim->hasAttacked(aggressor)) {
            // An unmarked player strikes a white or red one who has not attacked it. The attacker
            // becomes yellow, and only that victim is told, since a yellow skull concerns the
            // players on its list.
            aggressor->skull = 1;
            aggressor->yellowList.push_back(victim->getID());
            victim->onSkull(aggressor);
        }
        // A blow extends both timers by the configured lock, and the negative case counts as 0.
        // The kill branch below uses the white skull time instead.
        const int32_t locked = std::max(0, g_config.getGlobalNumber("pzlocked", 0));
        raiseTo(aggressor->inFightTicks, locked);
        raiseTo(aggressor->skullTicks, locked);
        return;
    }

    const int32_t whiteTime = minutesMs(g_config.getGlobalNumber("whiteskulltime", 15));
    if (victim->skull == 0) {
        ++aggressor->skullKills;
        const std::string warning = "Warning! The murder of " + victim->getName() + " was not justified!";
        aggressor->sendTextMessage(MSG_RED_INFO, warning.c_str());
        // The ban is asked before the red skull, since its limit is the higher one by default.
        // With 6 and 3, the third unjustified kill brings a red skull and the sixth a ban.
        if (aggressor->skullKills >= g_config.getGlobalNumber("redskullban", 6)) {
            banPlayer(aggressor, "Excessive unjustifed player killing", "AccountBan+FinalWarning",
                      "Morgraths Autoban for Playerkilling", false);
        } else if (aggressor->skullKills >= g_config.getGlobalNumber("redskull", 3)) {
            aggressor->skull = 4;
            raiseTo(aggressor->skullTicks, minutesMs(g_config.getGlobalNumber("redskulltime", 1440)));
            raiseTo(aggressor->inFightTicks, whiteTime);
            Skull(aggressor);
        } else {
            aggressor->skull = 3;
            raiseTo(aggressor->skullTicks, whiteTime);
            raiseTo(aggressor->inFightTicks, whiteTime);
            Skull(aggressor);
        }
    } else if (victim->skull == 4) {
        raiseTo(aggressor->inFightTicks, whiteTime);
    } else if (victim->skull == 3 || (victim->skull == 1 && victim->isYellowTo(aggressor))) {
        const bool yellow = victim->skull == 1;
        // A justified kill clears the victim's white or yellow skull and shows it to those around.
        // After a yellow one the killer also takes the victim off its own fight lists.
        victim->skull = 0;
        victim->skullTicks = 0;
        Skull(victim);
        raiseTo(aggressor->inFightTicks, whiteTime);
        if (yellow) {
            aggressor->removeFromAttakedList(victim);
            aggressor->removeFromYellowList(victim);
        }
    }
    victim->clearAttakedList();
    victim->clearYellowList();
}

// Shows a player's skull to the players around. A yellow one goes only to those on its list; the
// other values, with 0 for its removal, go to all who see the player.
void Game::Skull(Player* player)
{
    if (!player)
        return;
    std::list<Creature*> spectators;
    getSpectators(Range(player->pos, true), spectators);
    for (Creature* spectator : spectators) {
        Player* viewer = dynamic_cast<Player*>(spectator);
        if (!viewer)
            continue;
        const int skull = player->skull;
        if (skull == 0 || skull == 3 || skull == 4 || (skull == 1 && player->isYellowTo(viewer)))
            viewer->onSkull(player);
    }
}

// Ties the two timers together: a skull lasts at least as long as the fight. A white or yellow
// skull also keeps the fight timer up, while a red one, which may last much longer, does not.
void Game::checkSkullTime(Player* player)
{
    if (!player || player->skull == 0)
        return;
    raiseTo(player->skullTicks, player->inFightTicks);
    if (player->skull != 4)
        raiseTo(player->inFightTicks, player->skullTicks);
}

// Writes the ban into the player and then kicks it. The days at the start of the comment set the
// length, 7 giving 604800 seconds. A player who already has a final warning is marked deleted.
void Game::banPlayer(Player* player, std::string reason, std::string action, std::string comment, bool ipBan)
{
    if (!player)
        return;
    int64_t length = 0;
    if (comment == "deletion")
        player->deleted = 1;
    else
        length = leadingDays(comment) * 86400;
    if (player->finalwarning)
        player->deleted = 1;
    if (action == "AccountBan+FinalWarning")
        player->finalwarning = 1;
    // A ban for player killing takes its length from the configuration. The days found in the
    // comment are replaced.
    if (reason == "Excessive unjustifed player killing")
        length = std::max<int64_t>(0, g_config.getGlobalNumber("pkbandays", 3)) * 86400;

    player->banned = 1;
    player->comment = comment;
    player->reason = reason;
    player->action = action;
    const int64_t now = std::clamp<int64_t>(std::time(nullptr), 0, LARGEST_TIME);
    player->banstart = static_cast<int32_t>(now);
    // The end is limited to what the 32-bit field holds, so a very long ban does not wrap into the
    // past.
    player->banend = static_cast<int32_t>(std::min(now + length, LARGEST_TIME));
    const std::time_t end = player->banend;
    std::tm local{};
    localtime_r(&end, &local);
    char text[64];
    const size_t size = std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &local);
    player->banrealtime.assign(text, size);

    if (ipBan) {
        // The mask with all bits set refuses exactly this one address. An address of 0 is not
        // entered.
        if (const uint32_t address = player->getIP())
            bannedIPs.emplace_back(address, 0xFFFFFFFF);
    }
    player->kickPlayer();
}

namespace {

// The spectators told of a line: players first, then the others.
template <class Hook>
void tellSpectators(Game& game, const Range& range, Hook hook)
{
    std::list<Creature*> spectators;
    game.getSpectators(range, spectators);
    tellPlayersFirst(spectators, hook);
}

} // namespace

void Game::creatureSay(Creature* creature, SpeakClasses type, const std::string& text)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureSay()");
    // Text that the code deals with itself, as a command may be, answers false here and is not
    // heard by those around.
    if (!sayHandledInCode(creature, type, text))
        return;
    tellSpectators(*this, Range(creature->pos, false),
                   [&](Creature* spectator) { spectator->onCreatureSay(creature, type, text); });
}

void Game::creatureWhisper(Creature* creature, const std::string& text)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureWhisper()");
    tellSpectators(*this, Range(creature->pos, false), [&](Creature* spectator) {
        // Within one square the words are heard. Others in range only learn that something was
        // whispered.
        const bool near = std::abs(spectator->pos.x - creature->pos.x) <= 1 &&
                          std::abs(spectator->pos.y - creature->pos.y) <= 1;
        spectator->onCreatureSay(creature, SPEAK_WHISPER, near ? text : std::string("pspsps"));
    });
}

void Game::creatureYell(Creature* creature, std::string& text)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureYell()");
    Player* player = dynamic_cast<Player*>(creature);
    // A player below staff who is still exhausted is refused, and the try itself makes the wait
    // longer. A yell that goes through sets the wait anew.
    if (player && player->access < g_config.accessprotect && player->exhaustedTicks > 999) {
        player->exhaustedTicks += g_config.getGlobalNumber("exhaustedadd", 0);
        player->sendTextMessage(MSG_SMALLINFO, "You are exhausted.");
        return;
    }
    creature->exhaustedTicks = g_config.getGlobalNumber("exhausted", 0);
    // The caller's own string is changed to upper case, so it holds the yelled form afterwards.
    // The range is wider than for ordinary speech and covers other floors.
    std::transform(text.begin(), text.end(), text.begin(), upchar);
    tellSpectators(*this, Range(creature->pos, 18, 18, 14, 14, true),
                   [&](Creature* spectator) { spectator->onCreatureSay(creature, SPEAK_YELL, text); });
}

void Game::creatureSpeakTo(Creature* creature, SpeakClasses type, const std::string& receiver,
                           const std::string& text)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureSpeakTo()");
    Player* player = dynamic_cast<Player*>(creature);
    if (!player)
        return;
    Player* to = getPlayerByName(receiver);
    if (!to) {
        player->sendTextMessage(MSG_SMALLINFO, "A player with this name is not online.");
        return;
    }
    // Below the talk access the kind of message is forced to a private one, whatever the client
    // asked for.
    to->onCreatureSay(player, player->access < g_config.accesstalk ? SPEAK_PRIVATE : type, text);
    const std::string sent = "Message sent to " + to->getName() + ".";
    player->sendTextMessage(MSG_SMALLINFO, sent.c_str());
}

void Game::creatureTalkToChannel(Player* player, SpeakClasses /*type*/, std::string& text, unsigned short channelId)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureTalkToChannel()");
    // The kind the client sent is ignored. The speaker's access alone decides between the staff
    // style and the ordinary one.
    const SpeakClasses type = player->access >= g_config.accesstalk ? SPEAK_CHANNEL_STAFF : SPEAK_CHANNEL;
    g_chat.talkToChannel(player, type, text, channelId);
}

void Game::creatureMonsterYell(Creature* monster, const std::string& text)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureMonsterYell()");
    std::list<Creature*> spectators;
    getSpectators(Range(monster->pos, 18, 18, 14, 14, true), spectators);
    for (Creature* spectator : spectators)
        if (isPlayer(spectator))
            spectator->onCreatureSay(monster, SPEAK_MONSTER_YELL, text);
}

// The access is tested before the game lock is taken, so a refused broadcast does not wait for the
// lock.
void Game::creatureBroadcastMessage(Creature* creature, const std::string& text)
{
    if (creature->access < g_config.cached(g_config.accesstalk))
        return;
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureBroadcastMessage()");
    for (const auto& entry : Player::listPlayer.list)
        entry.second->onCreatureSay(creature, SPEAK_BROADCAST, text);
}

void Game::globalMsg(MessageClasses mclass, const std::string& text)
{
    for (const auto& entry : Player::listPlayer.list)
        entry.second->sendTextMessage(mclass, text.c_str());
}

void Game::globalMsg(const std::string& text)
{
    globalMsg(MSG_STATUS, text);
}

void Game::creatureBroadcastEvent(const std::string& text)
{
    globalMsg(MSG_ADVANCE, text + "\n");
}

void Game::sendMagicEffect(const Position& pos, unsigned char type)
{
    std::list<Creature*> spectators;
    getSpectators(Range(pos, true), spectators);
    for (Creature* spectator : spectators)
        if (Player* viewer = dynamic_cast<Player*>(spectator))
            viewer->sendMagicEffect(pos, type);
}

void Game::spectatorEffect(const Position& pos, unsigned char type)
{
    sendMagicEffect(pos, type);
}

void Game::globalMagicEffect(const Position& pos, unsigned char type)
{
    std::list<Creature*> spectators;
    getSpectators(Range(pos, false), spectators);
    for (Creature* spectator : spectators)
        if (Player* viewer = dynamic_cast<Player*>(spectator))
            viewer->sendMagicEffect(pos, type);
}

// A tag already in the list is not added again, so loading the same commands twice leaves one
// entry.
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

// Hands a reference over for later release. The caller must own that reference and may go on using
// the thing until the next flush.
void Game::FreeThing(Thing* thing)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::FreeThing()");
    toReleaseThings.push_back(thing);
}

// Ends a unit of work: it writes the waiting messages of the players listed by addPlayerBuffer,
// then gives back the references handed to FreeThing. The order matters, because messages and
// things of the same step refer to each other.
void Game::flushSendBuffers()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::flushSendBuffers()");
    // By index: a release below may run code that registers or hands over
    // more, and such entries are served by this same pass.
    for (size_t i = 0; i < bufferedPlayers.size(); ++i) {
        Player* player = bufferedPlayers[i];
        // The connection takes its own output-buffer lock inside, after the
        // game lock, as the lock order demands, and hands the bytes to its
        // socket's queue: nothing here waits for a client.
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

namespace {

// Positions also name places off the map: x of 0xFFFF means the player's own things. Without the
// 0x40 bit y is an inventory slot. With it the low four bits of y are the container's number and z
// is the place in it, so y 0x43 with z 5 means place 5 of container 3.
bool isInventoryAddress(const Position& pos)
{
    return pos.x == 0xFFFF;
}

bool isContainerAddress(const Position& pos)
{
    return pos.x == 0xFFFF && (pos.y & 0x40) != 0;
}

unsigned char containerNumber(const Position& pos)
{
    return static_cast<unsigned char>(pos.y & 0x0F);
}

} // namespace

std::vector<Player*> Game::containerAudience(Player* player, const Container* container)
{
    // A container that lies on the map is watched from around it; a carried
    // one, or one inside another container, from around its carrier.
    const Position center = container->pos.x != 0xFFFF ? container->pos : player->pos;
    std::list<Creature*> spectators;
    getSpectators(Range(center, 2, 2, 2, 2, false), spectators);
    std::vector<Player*> audience;
    for (Creature* spectator : spectators)
        if (Player* viewer = dynamic_cast<Player*>(spectator))
            audience.push_back(viewer);
    return audience;
}

// Tells of a new thing according to the kind of address: the creatures around a square, the owner
// of a slot, or the players near a container.
void Game::sendAddThing(Player* player, const Position& pos, const Thing* thing)
{
    if (!isInventoryAddress(pos)) {
        if (!thing)
            return;
        std::list<Creature*> spectators;
        getSpectators(Range(pos, true), spectators);
        tellPlayersFirst(spectators, [&](Creature* spectator) { spectator->onThingAppear(thing); });
        return;
    }
    if (!player)
        return;
    if (!isContainerAddress(pos)) {
        player->sendInventory(static_cast<unsigned char>(pos.y));
        return;
    }
    const Item* item = thing ? thing->getItem() : nullptr;
    Container* container = player->getContainer(containerNumber(pos));
    if (!item || !container)
        return;
    const std::vector<Player*> audience = containerAudience(player, container);
    // When nobody is found near the container, its user is told directly, so that the open window
    // stays right.
    if (audience.empty())
        player->onItemAddContainer(container, item);
    for (Player* viewer : audience)
        viewer->onItemAddContainer(container, item);
}

// Has to know where the thing was. For the map the caller passes the place it read before the
// removal; for a container the slot is looked up here, so the item must still be inside.
void Game::sendRemoveThing(Player* player, const Position& pos, const Thing* thing, unsigned char stackpos,
                           bool closeContainers)
{
    if (!thing)
        return;
    const Item* item = thing->getItem();
    // A container that goes away may be open in some windows. This notice lets the viewers close
    // it.
    const bool closeNotice = closeContainers && item && item->getContainer();

    if (!isInventoryAddress(pos)) {
        std::list<Creature*> spectators;
        getSpectators(Range(pos, true), spectators);
        for (Creature* spectator : spectators) {
            Player* viewer = dynamic_cast<Player*>(spectator);
            if (!viewer)
                continue;
            viewer->onThingDisappear(thing, stackpos);
            if (closeNotice)
                viewer->onThingRemove(thing);
        }
        for (Creature* spectator : spectators)
            if (!isPlayer(spectator))
                spectator->onThingDisappear(thing, stackpos);
        return;
    }
    // A slot's owner is told by removeThing itself.
    if (!isContainerAddress(pos) || !player || !item)
        return;
    Container* container = player->getContainer(containerNumber(pos));
    if (!container)
        return;
    const unsigned char slot = container->getSlotNumberByItem(item);
    std::vector<Player*> audience = containerAudience(player, container);
    if (audience.empty())
        audience.push_back(player);
    for (Player* viewer : audience) {
        viewer->onItemRemoveContainer(container, slot);
        if (closeNotice)
            viewer->onThingRemove(thing);
    }
}

// Tells of a thing that stayed in its place but looks different, such as a stack with another
// count or an item with a new id.
void Game::sendUpdateThing(Player* player, const Position& pos, const Thing* thing, unsigned char stackpos)
{
    if (!isInventoryAddress(pos)) {
        if (!thing)
            return;
        std::list<Creature*> spectators;
        getSpectators(Range(pos, true), spectators);
        tellPlayersFirst(spectators, [&](Creature* spectator) { spectator->onThingTransform(thing, stackpos); });
        return;
    }
    if (!player)
        return;
    if (!isContainerAddress(pos)) {
        player->sendInventory(static_cast<unsigned char>(pos.y));
        return;
    }
    const Item* item = thing ? thing->getItem() : nullptr;
    Container* container = player->getContainer(containerNumber(pos));
    if (!item || !container)
        return;
    const unsigned char slot = container->getSlotNumberByItem(item);
    const std::vector<Player*> audience = containerAudience(player, container);
    if (audience.empty()) {
        std::cout << "Error: sendUpdateThing" << std::endl;
        return;
    }
    for (Player* viewer : audience)
        viewer->onItemUpdateContainer(container, item, slot);
}

// Puts a new thing where the address says and tells those concerned. On the map a splash or a
// ground takes the place of the old one, a stack may merge, and anything else goes onto the pile
// of things.
void Game::addThing(Player* player, const Position& pos, Thing* thing)
{
    if (!thing)
        return;
    Item* item = thing->getItem();
    // The place takes over the caller's reference; an item that finds no
    // place goes through the deferred release instead of leaking.
    const auto refuse = [&]() {
        if (item)
            FreeThing(item);
    };

    if (isInventoryAddress(pos)) {
        if (!player || !item) {
            refuse();
            return;
        }
        if (isContainerAddress(pos)) {
            Container* container = player->getContainer(containerNumber(pos));
            if (!container || !container->addItem(item)) {
                refuse();
                return;
            }
            // The weight is worked out anew only when the player carries the container. One on the
            // ground does not add to the load.
            if (player->isHoldingContainer(container))
                player->updateInventoryWeigth();
            sendAddThing(player, pos, item);
            return;
        }
        if (!player->addItemInventory(item, pos.y, true)) {
            refuse();
            return;
        }
        sendAddThing(player, pos, item);
        return;
    }

    Tile* tile = getTile(pos);
    if (!tile) {
        refuse();
        return;
    }
    thing->pos = pos;

    if (item && item->isSplash()) {
        if (Item* old = tile->splash) {
            // The old splash's place is read before it is replaced. The new one takes that place,
            // so the viewers get an update and not one thing more.
            const unsigned char stackpos = static_cast<unsigned char>(tile->getThingStackPos(old));
            old->isRemoved = true;
            FreeThing(old);
            tile->splash = item;
            sendUpdateThing(nullptr, pos, item, stackpos);
        } else {
            tile->splash = item;
            sendAddThing(nullptr, pos, item);
        }
        return;
    }
    if (item && item->isGroundTile()) {
        // The tile has one ground. The old one goes to the deferred release, and the viewers get
        // the whole square drawn again.
        if (Item* old = tile->ground) {
            old->isRemoved = true;
            FreeThing(old);
        }
        tile->ground = item;
        std::list<Creature*> spectators;
        getSpectators(Range(pos, true), spectators);
        tellPlayersFirst(spectators, [&](Creature* spectator) { spectator->onTileUpdated(pos); });
        return;
    }
    if (item && item->isStackable()) {
        Item* pile = tile->getTopDownItem();
        // Merges only when the sum fits into one stack: 40 and 50 become 90. With 60 and 50 the
        // pile stays at 60 and the new stack lies on top with its 50.
        if (pile && pile->getID() == item->getID() &&
            pile->getItemCountOrSubtype() + item->getItemCountOrSubtype() <= 100) {
            pile->setItemCountOrSubtype(
                static_cast<unsigned char>(pile->getItemCountOrSubtype() + item->getItemCountOrSubtype()));
            sendUpdateThing(nullptr, pile->pos, pile, static_cast<unsigned char>(tile->getThingStackPos(pile)));
            // Marks the merged item as off the map, so that a decay still pending for it finds no
            // square to work on.
            item->pos.x = 0xFFFF;
            FreeThing(item);
            return;
        }
    }
    tile->addThing(thing);
    sendAddThing(player, pos, thing);
}

// Takes a thing from the place its address names and tells the viewers. It does not release the
// thing: the place's reference passes to the caller, who hands it to FreeThing or puts the thing
// elsewhere.
bool Game::removeThing(Player* player, const Position& pos, Thing* thing, bool setRemoved)
{
    if (!thing)
        return false;
    Item* item = thing->getItem();

    if (!isInventoryAddress(pos)) {
        Tile* tile = getTile(pos);
        if (!tile)
            return false;
        const int stackpos = tile->getThingStackPos(thing);
        if (!tile->removeThing(thing))
            return false;
        sendRemoveThing(nullptr, pos, thing, static_cast<unsigned char>(stackpos), true);
    } else {
        if (!player || !item)
            return false;
        if (isContainerAddress(pos)) {
            Container* container = player->getContainer(containerNumber(pos));
            if (!container)
                return false;
            // The notice goes out before the removal, because sendRemoveThing asks the container
            // for the item's slot.
            sendRemoveThing(player, pos, item, 0, true);
            if (!container->removeItem(item))
                return false;
            if (player->isHoldingContainer(container)) {
                player->updateInventoryWeigth();
                player->sendStats();
            }
        } else {
            if (!player->removeItemInventory(pos.y, false))
                return false;
            // The slot was emptied without a notice of its own, so the owner is told here that the
            // item is gone.
            player->onThingRemove(item);
        }
    }
    if (setRemoved && item)
        item->isRemoved = true;
    return true;
}

// Reads an address in the same way as addThing. For a square the stack argument picks the thing;
// for a container the place comes from z and stack is not used.
Thing* Game::getThing(const Position& pos, unsigned char stack, Player* player)
{
    if (!isInventoryAddress(pos)) {
        Tile* tile = getTile(pos);
        return tile ? tile->getThingByStackPos(stack) : nullptr;
    }
    if (!player)
        return nullptr;
    if (!isContainerAddress(pos))
        return player->getItem(pos.y);
    Container* container = player->getContainer(containerNumber(pos));
    return container ? container->getItem(static_cast<uint32_t>(pos.z)) : nullptr;
}

// Turns an address into a square of the map. Carried things lie where the player stands, and for a
// container the topmost parent counts, which may lie on the ground. (0, 0, 0) tells that there is
// no such place.
Position Game::getThingMapPos(Player* player, const Position& pos)
{
    if (!isInventoryAddress(pos))
        return pos;
    if (!player)
        return Position(0, 0, 0);
    if (!isContainerAddress(pos))
        return player->pos;
    Container* container = player->getContainer(containerNumber(pos));
    if (!container)
        return Position(0, 0, 0);
    const Container* top = container->getTopParent();
    return top->pos.x != 0xFFFF ? top->pos : player->pos;
}

// Counts the items in a container at all depths. A bag with two items in it counts as 3, and a
// stack counts as one whatever its size. Callers start with 0; the argument carries the sum
// through the nested calls.
int Game::getDepot(const Container* container, int count)
{
    for (uint32_t slot = 0; slot < container->size(); ++slot) {
        const Item* item = container->getItem(slot);
        if (!item)
            continue;
        ++count;
        if (const Container* inner = item->getContainer())
            count = getDepot(inner, count);
    }
    return count;
}

namespace {

const char* const BEDS_FILE = "data/world/beds.xml";

// The square of a bed's other half: south or east of the head for the four
// known kinds, on the head's own square for any other.
Position otherBedHalf(const Position& head, int id)
{
    switch (id) {
    case 1754:
    case 1758:
    case 1762:
    case 1766:
        return Position(head.x, head.y + 1, head.z);
    case 1756:
    case 1760:
    case 1764:
    case 1768:
        return Position(head.x + 1, head.y, head.z);
    default:
        return head;
    }
}

// The bed entry of a bed element; a missing number reads as 0, a missing
// name as empty.
BedEntry readBedEntry(xmlNodePtr node)
{
    BedEntry bed;
    readXMLNumber(node, "x", bed.pos.x);
    readXMLNumber(node, "y", bed.pos.y);
    readXMLNumber(node, "z", bed.pos.z);
    readXMLNumber(node, "id", bed.id);
    readXMLString(node, "name", bed.name);
    return bed;
}

// The whole file anew from the entries, in their order, through the stores'
// writer: a bed is changed by a request under the game lock, which must not
// wait for the disk. False when it could not be written or handed over (the
// old file then stays as it was).
bool writeBeds(const std::vector<BedEntry>& beds)
{
    // The document is built here from scratch, so whatever else the old file held is not carried
    // over. The writer gets it before it is freed.
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNodePtr root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("beds"));
    xmlDocSetRootElement(doc, root);
    for (const BedEntry& bed : beds) {
        xmlNodePtr node = xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar*>("bed"), nullptr);
        setXMLString(node, "x", std::to_string(bed.pos.x));
        setXMLString(node, "y", std::to_string(bed.pos.y));
        setXMLString(node, "z", std::to_string(bed.pos.z));
        setXMLString(node, "id", std::to_string(static_cast<unsigned int>(bed.id)));
        setXMLString(node, "name", bed.name);
    }
    const bool saved = queueXMLFile(doc, BEDS_FILE, std::string("Could not save ") + BEDS_FILE + "!");
    xmlFreeDoc(doc);
    return saved;
}

// The look a head half turns to: free to occupied and back; any other id
// stays as it is.
unsigned short bedTurned(unsigned int id)
{
    static const std::pair<unsigned short, unsigned short> turns[] = {
        {1754, 1762}, {1758, 1766}, {1756, 1768}, {1760, 1764},
        {1762, 1754}, {1766, 1758}, {1768, 1756}, {1764, 1760}};
    // Turning twice gives the first id back: 1754 becomes 1762 and 1762 becomes 1754. Both ids of
    // a pair have their other half on the same side, so otherBedHalf answers alike before and
    // after.
    for (const auto& turn : turns)
        if (id == turn.first)
            return turn.second;
    return static_cast<unsigned short>(id);
}

// The last thing of a square, when it is an item on a protection zone.
Item* bedHalfAt(Game& game, const Position& pos)
{
    Tile* tile = game.getTile(pos);
    // A bed works only inside a protection zone and only while nothing lies on it, because the
    // last thing of the square is the one taken.
    if (!tile || !tile->isPz() || tile->getThingCount() == 0)
        return nullptr;
    Thing* top = tile->getThingByStackPos(tile->getThingCount() - 1);
    return top ? top->getItem() : nullptr;
}

} // namespace

// Reads the bed list and puts both halves of each bed on the map. It returns 0 on success and 1
// when the file cannot be used. Until it has succeeded bedsRead stays false, and changeBed refuses
// to write a list that was not read.
int Game::loadBeds(std::string path)
{
    beds.clear();
    bedsRead = false;
    xmlDocPtr doc = readRequiredXMLFile(path, "Bed file", "beds");
    if (!doc)
        return 1;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (!isNamed(node, "bed"))
            continue;
        // Every entry is kept, also one whose bed cannot be made: the file
        // is written anew from them.
        beds.push_back(readBedEntry(node));
        const Position pos = beds.back().pos;
        const int id = beds.back().id;
        Item* head = Item::CreateItem(static_cast<unsigned short>(id), 0);
        Tile* headTile = getTile(pos);
        if (!head || !headTile) {
            if (head)
                head->releaseThing();
            continue;
        }
        const Position otherPos = otherBedHalf(pos, id);
        // The other half has the id after the head's. Either both halves are placed or neither,
        // and what was created for a bed that cannot stand is released again.
        Item* other = Item::CreateItem(static_cast<unsigned short>(id + 1), 0);
        Tile* otherTile = getTile(otherPos);
        if (!other || !otherTile) {
            head->releaseThing();
            if (other)
                other->releaseThing();
            continue;
        }
        headTile->addThing(head);
        head->pos = pos;
        otherTile->addThing(other);
        other->pos = otherPos;
    }
    xmlFreeDoc(doc);
    bedsRead = true;
    return 0;
}

// A square without a bed gives the same answer as a free bed.
std::string Game::getBedSleeper(const Position& pos)
{
    for (const BedEntry& bed : beds)
        if (bed.pos == pos)
            return bed.name;
    return "Nobody";
}

int Game::getBedID(const Position& pos)
{
    for (const BedEntry& bed : beds)
        if (bed.pos == pos)
            return bed.id;
    return 0;
}

// The pointer leads into the list of beds and is good only until that list changes, which
// changeBed does.
const BedEntry* Game::sleepersBed(const std::string& name) const
{
    for (const BedEntry& bed : beds)
        if (bed.name == name)
            return &bed;
    return nullptr;
}

Position Game::getBedPos(std::string name)
{
    const BedEntry* bed = sleepersBed(name);
    // A player without a bed gets a position that no bed has, and not the map's origin.
    return bed ? bed->pos : Position(0xFFFF, 0xFFFF, 255);
}

// Turns a bed between free and occupied. With 1754 on the head's square and 1755 on the other, the
// halves become 1762 and 1763 and the entry gets the sleeper's name. The caller's id may be the
// look before or after the turn.
bool Game::changeBed(const Position& pos, unsigned int oldid, std::string sleeper)
{
    // Everything that can refuse is asked before anything changes: the two
    // halves, the beds the world read, the file's rewrite. Only then do the
    // items and the entries turn, so a bed never shows a sleeper that the
    // file does not know, nor the reverse.
    Item* head = bedHalfAt(*this, pos);
    if (!head || (head->getID() != oldid && head->getID() != bedTurned(oldid)))
        return false;
    const Position otherPos = otherBedHalf(pos, static_cast<int>(oldid));
    Item* other = bedHalfAt(*this, otherPos);
    // The other half is a second item of the next id: never the head
    // itself, nor something that lies on the foot's square.
    if (!other || other == head || other->getID() != head->getID() + 1)
        return false;
    if (!bedsRead)
        return false;

    const unsigned short headId = bedTurned(head->getID());
    // The change is made on a copy and written first. The world takes the copy over only when the
    // writer has accepted it, so a failure leaves the items and the entries as they were.
    std::vector<BedEntry> changed = beds;
    for (BedEntry& bed : changed)
        if (bed.pos == pos) {
            bed.id = headId;
            bed.name = sleeper;
        }
    if (!writeBeds(changed))
        return false;
    beds = std::move(changed);

    head->setID(headId);
    other->setID(static_cast<unsigned short>(headId + 1));
    std::list<Creature*> spectators;
    getSpectators(Range(otherPos, true), spectators);
    for (Creature* spectator : spectators)
        if (isPlayer(spectator)) {
            spectator->onTileUpdated(pos);
            spectator->onTileUpdated(otherPos);
        }
    return true;
}

void Game::checkRecord()
{
    const size_t online = getPlayersOnline();
    // The record has to be beaten; reaching the same number again changes nothing and writes no
    // file.
    if (static_cast<size_t>(static_cast<unsigned int>(playersRecord)) >= online)
        return;
    playersRecord = static_cast<int>(online);
    // Only queued here, so that a login under the game lock does not wait for the disk.
    recordWriter.write(dataPath("record.xml"), static_cast<unsigned int>(playersRecord));
    const std::string text = "New record: " + std::to_string(online) + " players are logged in.\n";
    for (const auto& entry : Player::listPlayer.list)
        entry.second->sendTextMessage(MSG_ADVANCE, text.c_str());
}

namespace {

// The players in the world who list the name, in the order of their ids: a
// copy, so that a notice may change the index while the list is told.
std::vector<Player*> vipListenersOf(const std::unordered_map<std::string, std::map<uint32_t, Player*>>& index,
                                    const std::string& name)
{
    std::vector<Player*> listeners;
    if (auto it = index.find(name); it != index.end())
        for (const auto& entry : it->second)
            listeners.push_back(entry.second);
    return listeners;
}

} // namespace

void Game::vipLogin(Player* player)
{
    // Only the players who list the name are asked: to anyone else the
    // notice says nothing.
    const std::string name = player->getName();
    for (Player* other : vipListenersOf(vipListeners, name))
        other->sendVipLogin(name);
}

// The index still holds the other players who list this name. The name comes by value, so it does
// not depend on the leaving player.
void Game::vipLogout(std::string name)
{
    for (Player* other : vipListenersOf(vipListeners, name))
        other->sendVipLogout(name);
}

bool Game::hasWildcard(const std::string& text)
{
    return !text.empty() && text.back() == '~';
}

// The last character is the wildcard itself and is cut off. "Joh~" finds the one player whose name
// starts with JOH in either case and is longer than that. Nobody gives an empty name, two or more
// give ".ambiguous".
std::string Game::getNameByWildcard(const std::string& text)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getNameByWildcard()");
    const std::string prefix = upperCased(text.substr(0, text.empty() ? 0 : text.size() - 1));
    std::string match;
    for (const auto& entry : Player::listPlayer.list) {
        const std::string name = entry.second->getName();
        if (name.size() <= prefix.size())
            continue;
        if (upperCased(name.substr(0, prefix.size())) != prefix)
            continue;
        if (!match.empty())
            return ".ambiguous";
        match = name;
    }
    return match;
}

// Cancels a trade for both sides and gives back the references held for the offers. It may be
// called for a player without a trade and then does nothing, so callers need not ask first.
void Game::playerCloseTrade(Player* player)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerCloseTrade()");
    // A close that comes after its trade ended finds nothing to cancel.
    const auto offeredByPlayer = [&](const auto& entry) { return entry.second == player->getID(); };
    if (player->tradeState == 0 && player->tradePartner == 0 && !player->getTradeItem() &&
        std::none_of(tradeItems.begin(), tradeItems.end(), offeredByPlayer))
        return;
    Player* partner = getPlayerByID(player->tradePartner);
    for (Player* side : {player, partner}) {
        if (!side)
            continue;
        // The offer's reference goes with it; the item stays valid until
        // the flush, even when it leaves the world in the same step.
        if (Item* offered = side->getTradeItem(); offered && tradeItems.erase(offered) != 0)
            FreeThing(offered);
        side->setAcceptTrade(false);
        side->sendTextMessage(MSG_SMALLINFO, "Trade cancelled.");
        side->sendCloseTrade();
    }
}

// The view used here reaches 7 squares sideways and 5 up or down on the same floor. A target 8
// squares to the east is lost.
void Game::autoCloseAttack(Player* player, Creature* target)
{
    if (std::abs(player->pos.x - target->pos.x) > 7 || std::abs(player->pos.y - target->pos.y) > 5 ||
        player->pos.z != target->pos.z) {
        player->sendTextMessage(MSG_SMALLINFO, "Target lost.");
        playerSetAttackedCreature(player, 0);
    }
}

// The recurring check of a creature: its think, the queueing of the next check, then upkeep,
// timers and conditions. Since it keeps an id, the chain ends by itself when the creature is gone.
// The flush at the end sends what the check produced.
void Game::checkCreature(uint32_t id)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::checkCreature()");
    Creature* creature = getCreatureByID(id);
    if (!creature || creature->isRemoved)
        return;

    int next = 0;
    // onThink gives two numbers: next is the delay until the following check and feeds the timers,
    // the returned time goes to the conditions.
    const int elapsed = creature->onThink(next);
    // One that left the world in its think gets no next check.
    if (creature->isRemoved) {
        creature->eventCheck = 0;
        flushSendBuffers();
        return;
    }
    // The next check is queued first, so nothing later in this one can break
    // the chain.
    if (next < 1)
        creature->eventCheck = 0;
    else
        creature->eventCheck = addEvent(makeTask(next, [id](Game* game) { game->checkCreature(id); }));

    checkLookCounters(creature);
    // A creature that leaves the world during its check (a kick, a death by
    // a condition, a drunk step into harm) has nothing more to run, but what
    // it and the others were sent still goes out.
    bool inWorld = true;
    if (Player* player = dynamic_cast<Player*>(creature)) {
        Tile* tile = getTile(player->pos);
        if (!tile) {
            std::cout << "CheckPlayer NULL tile: " << player->getName() << std::endl;
            return;
        }
        // Each of these steps may take the player out of the world, and the later ones are then
        // skipped. The fight timer comes before the drunken step, so that step sees an expired
        // protection zone lock already lifted.
        inWorld = checkPlayerUpkeep(player, tile, next);
        if (inWorld) {
            player->sendPing();
            checkPlayerFightTimer(player, next);
            inWorld = checkPlayerDrunkenness(player, next);
        }
        if (inWorld)
            checkPlayerTimers(player, next);
    } else {
        checkCreatureTimers(creature, next);
    }
    if (inWorld)
        checkConditions(creature, elapsed);
    flushSendBuffers();
}

// The part of the check that belongs to a player in the world: light, idleness, worn items, skull
// and food. False means the player left the world on the way, and the caller stops there.
bool Game::checkPlayerUpkeep(Player* player, Tile* tile, int interval)
{
    if (player->muteCount > 0)
        --player->muteCount;
    if (player->tradeChannelTicks > 999)
        player->tradeChannelTicks -= interval;

    player->sendWorldLightLevel(lightLevel, 215);
    player->checkAfk(interval);
    if (player->isRemoved)
        return false;
    player->checkBoh();
    player->checkRing(interval);
    player->checkLightItem(interval);
    // A skull that ran out is shown to the players around.
    if (player->checkSkull(interval) && !player->isRemoved)
        Skull(player);
    if (player->isRemoved)
        return false;
    checkPlayerChameleon(player, interval);
    checkSkullTime(player);

    // Food feeds the regeneration, outside protection zones only.
    if (!tile->isPz() && player->food > 1000) {
        player->gainManaTick();
        player->food -= interval;
        if (player->health < player->healthMax && player->gainHealthTick()) {
            std::list<Creature*> spectators;
            getSpectators(Range(player->pos, false), spectators);
            for (Creature* spectator : spectators)
                if (Player* viewer = dynamic_cast<Player*>(spectator))
                    viewer->sendCreatureHealth(player);
        }
    }
    if (player->NeedUpdateStats())
        player->sendStats();
    return true;
}

// Values up to 999 count as run out, as in the other timers here. A timer at 1500 with an interval
// of 1000 falls to 500, which lifts the protection zone lock and updates the icons.
void Game::checkPlayerFightTimer(Player* player, int interval)
{
    if (player->inFightTicks <= 999)
        return;
    player->inFightTicks -= interval;
    if (player->inFightTicks <= 999)
        player->pzLocked = 0;
    player->sendIcons();
}

// ---- Outfit, item look, speed and mute changes ----

void Game::changeOutfit(uint32_t id, int looktype)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::changeOutfit()");
    Creature* creature = getCreatureByID(id);
    if (!creature)
        return;
    creature->lookType = looktype;
    creatureChangeOutfit(creature);
}

// The later change goes by id, so a creature that has left by then is simply skipped. Any outfit
// taken in the meantime is replaced.
void Game::changeOutfitAfter(uint32_t id, int looktype, long time)
{
    addEvent(makeTask(time, [id, looktype](Game* game) { game->changeOutfit(id, looktype); }));
}

void Game::changeSpeed(uint32_t id, unsigned short speed)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::changeSpeed()");
    Creature* creature = getCreatureByID(id);
    // An unchanged speed sends nothing, so callers may set it without asking first.
    if (!creature || creature->speed == speed)
        return;
    creature->speed = speed;
    if (Player* player = dynamic_cast<Player*>(creature)) {
        player->sendChangeSpeed(player);
        player->sendIcons();
    }
    std::list<Creature*> spectators;
    getSpectators(Range(creature->pos, false), spectators);
    for (Creature* spectator : spectators)
        if (Player* viewer = dynamic_cast<Player*>(spectator))
            viewer->sendChangeSpeed(creature);
}

// 99 is the value this method sets for the normal look. Finding it there means nothing has to be
// undone. The timers of a changed or hidden look are ended along with it.
bool Game::creatureReturnToNormalOutfit(Creature* creature)
{
    if (creature->itemId == 99)
        return false;
    creature->itemId = 99;
    creatureChangeOutfit(creature);
    creature->invisTicks = 0;
    creature->outfitTicks = 0;
    return true;
}

// Shows the creature as an item, with 0 for one that cannot be seen. Players are told before the
// monsters. The result tells whether the look changed.
bool Game::creatureChangeItemId(Creature* creature, unsigned short newItemId)
{
    if (creature->itemId == newItemId)
        return false;
    creature->itemId = newItemId;
    std::list<Creature*> spectators;
    getSpectators(Range(creature->pos, true), spectators);
    for (Creature* spectator : spectators) {
        Player* viewer = dynamic_cast<Player*>(spectator);
        if (!viewer)
            continue;
        viewer->onCreatureChangeOutfit(creature);
        // Nobody attacks or follows what nobody can see.
        if (newItemId == 0 && viewer->attackedCreature == creature->getID()) {
            playerSetAttackedCreature(viewer, 0);
            playerSetFollowCreature(viewer, 0);
        }
    }
    for (Creature* spectator : spectators)
        if (dynamic_cast<Monster*>(spectator))
            spectator->onCreatureChangeOutfit(creature);
    return true;
}

// Lets the mute factor fall by one step after a quiet time. While the player is muted it looks
// again after 5100 ms. With a factor of 1 or with recent messages still counted it waits another
// 20000 ms.
void Game::AlreadyMuted(Player* player)
{
    if (player->isMuted) {
        scheduleMuteDecay(player->getID(), 5100);
        return;
    }
    if (player->muteFactor <= 1 || player->muteCount > 1) {
        scheduleMuteDecay(player->getID(), 20000);
        return;
    }
    --player->muteFactor;
}

void Game::scheduleMuteDecay(uint32_t playerId, long delay)
{
    addEvent(makeTask(delay, [playerId](Game* game) {
        // The lock is taken before the look-up, so the player found cannot leave before
        // AlreadyMuted has used it.
        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Game::AlreadyMuted()");
        if (Player* player = game->getPlayerByID(playerId))
            game->AlreadyMuted(player);
    }));
}

// Sets or clears a player's target. A permitted target starts the attack ticks; id 0, an unknown
// id or a forbidden target clears the old one and stops them. At most one tick chain runs, because
// the old event is stopped first.
void Game::playerSetAttackedCreature(Player* player, unsigned long creatureId)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerSetAttackedCreature()");
    if (player->isRemoved)
        return;
    if (player->attackedCreature != 0 && creatureId == 0)
        player->sendCancelAttacking();
    Creature* target = getCreatureByID(creatureId);
    if (target && playerMayAttack(player, target)) {
        player->setAttackedCreature(target);
        // Choosing again restarts the wait for the first blow.
        stopEvent(player->eventCheckAttacking);
        const uint32_t id = player->getID();
        player->eventCheckAttacking =
            addEvent(makeTask(ATTACK_TICK_MS, [id](Game* game) { game->checkCreatureAttacking(id); }));
        return;
    }
    if (target)
        player->sendTextMessage(MSG_SMALLINFO, "You may not attack this player.");
    player->sendCancelAttacking();
    player->setAttackedCreature(nullptr);
    if (player->eventCheckAttacking != 0)
        stopEvent(player->eventCheckAttacking);
    player->eventCheckAttacking = 0;
}

// Puts an item into the bucket of its decay time, and the bucket holds a reference of its own. An
// item already decaying is left alone, so it does not get into two buckets.
void Game::startDecay(Item* item)
{
    if (item->isDecaying)
        return;
    item->isDecaying = true;
    long long time = item->getDecayTime();
    if (time <= 0)
        return;
    if (time <= 9999)
        time = 10000;
    // Times are cut to whole steps of 10 seconds, the pace of checkDecay. 25000 ms become 20000,
    // and anything below 10000 was raised to one step above.
    time = time / 10000 * 10000;
    item->useThing();
    for (decayBlock* block : decayBlocks)
        if (block->decayTime == time) {
            block->decayItems.push_back(item);
            return;
        }
    decayBlock* block = new decayBlock;
    block->decayTime = static_cast<long>(time);
    block->decayItems.push_back(item);
    decayBlocks.push_back(block);
}

// Lowers every waiting bucket by one interval and carries out those that reached 0. The next run
// is queued first. An item may vanish, change in place or be replaced by a new one, which then
// starts its own decay.
void Game::checkDecay(int interval)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::checkDecay()");
    addEvent(makeTask(10000, [](Game* game) { game->checkDecay(10000); }));

    // Only the buckets that were there when the check began: a stage that
    // starts decaying during the walk waits for its own time.
    size_t pending = decayBlocks.size();
    for (auto it = decayBlocks.begin(); pending > 0; --pending) {
        decayBlock* block = *it;
        block->decayTime -= interval;
        if (block->decayTime > 0) {
            ++it;
            continue;
        }
        for (Item* item : block->decayItems) {
            item->isDecaying = false;
            const Position pos = item->pos;
            // An item without a square, such as one in a container, does not change now. It only
            // loses its decaying mark and the bucket's reference.
            Tile* tile = (item->canDecay() && pos.x != 0xFFFF) ? getTile(pos) : nullptr;
            if (tile) {
                Item* result = item->decay();
                if (!result) {
                    // Two references end here when the item vanishes: the square's in this call
                    // and the bucket's after the branches.
                    if (removeThing(nullptr, pos, item, true))
                        FreeThing(item);
                } else if (result == item) {
                    sendUpdateThing(nullptr, pos, item, static_cast<unsigned char>(tile->getThingStackPos(item)));
                } else {
                    // The place is kept, so that the next stage lies where the old one lay and not
                    // on top of the pile.
                    const int stackpos = tile->getThingStackPos(item);
                    if (tile->removeThing(item)) {
                        if (item->getContainer()) {
                            std::list<Creature*> spectators;
                            getSpectators(Range(pos, true), spectators);
                            for (Creature* spectator : spectators)
                                if (Player* viewer = dynamic_cast<Player*>(spectator))
                                    viewer->onThingRemove(item);
                        }
                        if (tile->insertThing(result, stackpos))
                            sendUpdateThing(nullptr, pos, result, static_cast<unsigned char>(stackpos));
                        else
                            // A stack position the tile no longer has: the
                            // new stage still lands on the square.
                            addThing(nullptr, pos, result);
                        FreeThing(item);
                    } else {
                        // The old item could not be taken from its square, so its next stage has
                        // no place. The stage is released and does not start to decay.
                        FreeThing(result);
                        result = nullptr;
                    }
                }
                if (result)
                    startDecay(result);
            }
            FreeThing(item);
        }
        delete block;
        it = decayBlocks.erase(it);
    }
    flushSendBuffers();
}

// Moves the world's time on and lets the light follow. The state is 3 while it gets brighter, 2
// while it gets darker, 0 by day and 1 by night. The light moves by 6 each run between 25 and 220,
// so a full change takes 33 runs.
void Game::checkLight(int /*interval*/)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::checkLight()");
    addEvent(makeTask(10000, [](Game* game) { game->checkLight(10000); }));

    lightHour += lightHourDelta;
    if (lightHour > 1440)
        lightHour -= 1440;
    // The window is twice the hour's step to both sides of 430 and 1305, so a run falls into it
    // even though the hour moves in jumps.
    if (std::abs(lightHour - 430) < 2 * lightHourDelta)
        lightState = 3;
    else if (std::abs(lightHour - 1305) < 2 * lightHourDelta)
        lightState = 2;

    int level = lightLevel;
    if (lightState == 2)
        level -= 6;
    else if (lightState == 3)
        level += 6;

    if (level <= 25) {
        lightLevel = 25;
        lightState = 1;
        // The draw is made at every run in which the light is at its lowest.
        if (random_range(0, 5) == 1 && g_config.getGlobalString("thundersystem", "yes") == "yes")
            startThunderStorm();
    } else if (level >= 220) {
        lightLevel = 220;
        lightState = 0;
    } else {
        lightLevel = static_cast<unsigned char>(level);
    }
}

void Game::startThunderStorm()
{
    for (const auto& entry : Player::listPlayer.list) {
        Player* player = entry.second;
        // Players on floors below 7 in the map's sense, with a higher number, see no storm. The
        // others get a flash, and a task after 50 ms restores their own light.
        if (player->pos.z > 7)
            continue;
        player->sendTextMessage(MSG_RED_INFO, "THUNDER!!!!!!!!!!");
        player->sendThunderFlash(255, 215);
        const uint32_t id = player->getID();
        addEvent(makeTask(50, [id](Game* game) { game->sendPlayerLightLevel(id); }));
    }
}

void Game::sendPlayerLightLevel(uint32_t playerId)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::sendPlayerLightLevel()");
    if (Player* player = getPlayerByID(playerId))
        player->sendPlayerLightLevel(player);
}

// The time argument is not used here. The light is set first, because the viewers' message is
// built from the player's present light.
void Game::creatureChangeLight(Player* player, int /*time*/, unsigned char lightlevel, unsigned char lightcolor)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureChangeLight()");
    player->setLightLevel(lightlevel, lightcolor);
    std::list<Creature*> spectators;
    getSpectators(Range(player->pos, false), spectators);
    for (Creature* spectator : spectators)
        if (Player* viewer = dynamic_cast<Player*>(spectator))
            viewer->sendPlayerLightLevel(player);
}

bool Game::isPlayer(const Creature* creature)
{
    return creature && creature->getPlayer() != nullptr;
}

// Tells by the character file whether such a player exists, in the world or not. A name that gives
// no file path is no player.
bool Game::isPlayer(std::string name)
{
    const std::optional<std::string> path = IOPlayerXML::characterFilePath(name);
    if (!path)
        return false;
    std::lock_guard<std::recursive_mutex> guard(xmlmutex);
    xmlDocPtr doc = readXMLFile(*path);
    if (!doc)
        return false;
    xmlFreeDoc(doc);
    return true;
}

bool Game::requestAddVip(Player* player, const std::string& vip_name)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::requestAddVip()");
    // The look-up may write to its name argument, so it gets a copy and the caller's text stays
    // untouched.
    std::string name = vip_name;
    unsigned long guid = 0;
    unsigned long access = 0;
    if (!IOPlayer::instance()->getGuidByName(guid, access, name))
        return false;
    // The list keeps the permanent number of the character. Adding someone twice leaves one entry,
    // if the list is a set, and the answer is true either way.
    player->vipList.insert(static_cast<uint32_t>(guid));
    return true;
}

// ---- Start-up loads, the record and the periodic saves ----

bool Game::loadRecord()
{
    const std::string path = dataPath("record.xml");
    // A record still on its way to the file is read back, not the one before.
    recordWriter.flush();
    // The XML lock is taken after the flush. The wait for the writer therefore holds up nobody who
    // needs the lock.
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = readXMLFile(path);
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    const bool valid = isNamed(root, "record");
    if (valid)
        readXMLNumber(root, "record", playersRecord);
    xmlFreeDoc(doc);
    return valid;
}

bool Game::saveRecord()
{
    // Through the writer, so that this write keeps its place among those a
    // login queued before it.
    recordWriter.write(dataPath("record.xml"), static_cast<unsigned int>(playersRecord));
    // Waits until this record has been handled, so the save is over when the call returns.
    recordWriter.flush();
    return true;
}

namespace {

// The least time between two writes of the record file.
constexpr std::chrono::milliseconds RECORD_WRITE_PAUSE{250};

// The record file, written whole with the time of the write. Without
// xmlmutex: the document is the writer's own, and the write and sync must
// not hold up the threads that wait for the mutex under the game lock.
void writeRecordFile(const std::string& path, unsigned int record)
{
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("record"), nullptr);
    xmlDocSetRootElement(doc, root);
    setXMLString(root, "record", std::to_string(record));
    setXMLString(root, "time", std::to_string(static_cast<long long>(std::time(nullptr))));
    // A record that could not be written is written again when it is beaten.
    saveXMLFile(doc, path);
    xmlFreeDoc(doc);
}

} // namespace

RecordFileWriter::~RecordFileWriter()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        // The flag is set under the lock, so the thread cannot miss it between its test and its
        // wait. A record still waiting is written before the thread ends, as run() tests for one
        // first.
        stopping = true;
    }
    wake.notify_one();
    if (thread.joinable())
        thread.join();
}

// Leaves the newest record for the thread and returns without waiting. An older one not yet taken
// is replaced. The thread is started by the first call.
void RecordFileWriter::write(const std::string& path, unsigned int record)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        waitingPath = path;
        waitingRecord = record;
        waiting = true;
        ++asked;
        if (!thread.joinable())
            thread = std::thread([this] { run(); });
    }
    wake.notify_one();
}

// Waits for the requests made up to now. asked counts them and covered tells how far the file has
// come: with asked at 5 and covered at 3 the caller sleeps until covered is at least 5. Later
// requests do not prolong the wait.
void RecordFileWriter::flush()
{
    std::unique_lock<std::mutex> hold(lock);
    const uint64_t mine = asked;
    if (covered >= mine)
        return;
    // Cuts the writer's pause short.
    ++flushing;
    wake.notify_one();
    written.wait(hold, [&] { return covered >= mine; });
    --flushing;
}

void RecordFileWriter::run()
{
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        wake.wait(hold, [&] { return waiting || stopping; });
        if (!waiting)
            return;
        // The newest record stands for every write asked for so far.
        const std::string path = waitingPath;
        const unsigned int record = waitingRecord;
        // Remembers how many requests this write stands for. After three quick records one file
        // write covers all three, and the lock is free while the disk works, so write() does not
        // block.
        const uint64_t upTo = asked;
        waiting = false;
        hold.unlock();
        writeRecordFile(path, record);
        hold.lock();
        covered = upTo;
        written.notify_all();
        // A save keeps the XML lock while it syncs the file, and logins
        // read their account and character under that lock: a burst of
        // records becomes one write per pause instead of one each.
        wake.wait_for(hold, RECORD_WRITE_PAUSE, [&] { return stopping || flushing > 0; });
    }
}

// Adds the pairs of square and exit that thingMoveInternal looks through. A missing number stays
// 0, and an exit with a 0 in it is treated there as no exit.
bool Game::getPremmyArea()
{
    xmlDocPtr doc = readRequiredXMLFile(dataPath("premmy.xml"), "Premium area file");
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlNodePtr node = root ? root->children : nullptr; node; node = node->next) {
        if (!isNamed(node, "premmytile"))
            continue;
        Position tile(0, 0, 0);
        Position exit(0, 0, 0);
        readXMLNumber(node, "x", tile.x);
        readXMLNumber(node, "y", tile.y);
        readXMLNumber(node, "z", tile.z);
        readXMLNumber(node, "exitx", exit.x);
        readXMLNumber(node, "exity", exit.y);
        readXMLNumber(node, "exitz", exit.z);
        premiumTiles.emplace_back(tile, exit);
    }
    xmlFreeDoc(doc);
    return true;
}

// Places the characters of the list in file order and stops at the first that finds no square.
// False then tells of an incomplete start; those placed before it stay in the world.
bool Game::loadNpcs()
{
    const std::string path = dataPath("world/npc.xml");
    xmlDocPtr doc = readRequiredXMLFile(path, "NPC list", "npclist");
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    bool placedAll = true;
    for (xmlNodePtr node = root->children; node && placedAll; node = node->next) {
        if (!isNamed(node, "npc"))
            continue;
        std::string name;
        readXMLString(node, "name", name);
        Npc* npc = new Npc(name, this);
        // placeCreature takes the position by reference and may change it, so it gets a variable
        // of its own.
        Position pos(readXMLNumber(node, "x"), readXMLNumber(node, "y"), readXMLNumber(node, "z"));
        npc->pos = pos;
        if (!placeCreature(pos, npc, nullptr)) {
            std::cout << "Could not place " << name << "!" << std::endl;
            reportFileProblem("NPC list", path,
                              "npc " + name + " cannot be placed at " + placeText(pos.x, pos.y, pos.z));
            delete npc;
            placedAll = false;
        } else if (int dir = 0; readXMLNumber(node, "dir", dir) && dir >= NORTH && dir <= NORTHEAST) {
            // Only the directions a client can draw are taken.
            npc->setDirection(static_cast<Direction>(dir));
        }
    }
    xmlFreeDoc(doc);
    return placedAll;
}

// Makes one character while the world runs. If it finds no place, nobody else has a reference to
// it and it can be deleted directly.
bool Game::addNpc(const std::string& name, int x, int y, int z)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::addNpc()");
    Npc* npc = new Npc(name, this);
    Position pos(x, y, z);
    npc->pos = pos;
    if (placeCreature(pos, npc, nullptr))
        return true;
    delete npc;
    return false;
}

// Saves the players in the world, the guilds, the houses and the login queue in one hold of the
// game lock, so that the files fit together. The two calls of timer() frame the time printed.
void Game::serverSave()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock);
    std::cout << ":: server save... " << std::flush;
    timer();
    for (const auto& entry : Player::listPlayer.list)
        IOPlayer::instance()->savePlayer(entry.second);
    Guilds::Save();
    Houses::Save(this);
    loginQueue.save();
    std::cout << "ok (" << timer() << "s)" << std::endl;
}

// Closes the world in order: no new entries, the players out, the save, the wait for the files,
// then the monsters. The kicks come before the save, so what leaving changes is in it.
void Game::shutdownWorld()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::shutdownWorld()");
    setGameState(GAME_STATE_CLOSED);
    // Each kick takes its player off the list, so the list is copied first.
    std::vector<Player*> online;
    for (const auto& entry : Player::listPlayer.list)
        online.push_back(entry.second);
    for (Player* player : online)
        player->kickPlayer();
    serverSave();
    // The files are on the disk before the process may end.
    waitForXMLWrites();
    releaseMonstersAtStop();
    std::cout << ":: shutdown..." << std::endl;
    KVSYS_SLEEP(1000);
}

// Takes the monsters out before the process ends and flushes, so that their references are given
// back by then.
void Game::releaseMonstersAtStop()
{
    // A copy: each removal takes its monster (and its summons) off the list.
    std::vector<Creature*> monsters;
    for (const auto& entry : listCreature.list)
        if (dynamic_cast<Monster*>(entry.second))
            monsters.push_back(entry.second);
    // A summon already left with its master is passed over; the master's
    // reference keeps it valid until the flush.
    for (Creature* monster : monsters)
        removeCreature(monster);
    flushSendBuffers();
}

// The periodic save leaves out staff. serverSave and the save at logout do not make this
// difference.
bool Game::playerSave()
{
    for (const auto& entry : Player::listPlayer.list)
        if (entry.second->access < g_config.accessprotect)
            IOPlayer::instance()->savePlayer(entry.second);
    return true;
}

bool Game::houseSave()
{
    return Houses::Save(this);
}

bool Game::guildSave()
{
    return Guilds::Save();
}

namespace {

// The next run of a periodic save, the given minutes (read anew each time)
// from now.
void scheduleSave(Game* game, const char* minutesKey, void (Game::*save)())
{
    // A task per save: the method runs once and calls this again at its end. Since the minutes are
    // read at that time, a changed setting counts from the next run on.
    game->addEvent(makeTask(static_cast<int64_t>(g_config.getGlobalNumber(minutesKey, 1)) * 60000,
                            [save](Game* world) { (world->*save)(); }));
}

// The console line of a periodic save: its label before, its outcome after.
template <class Save>
void reportSave(const char* label, Save save)
{
    // The label is flushed before the work starts, so the console shows what a long save is busy
    // with.
    std::cout << label << std::flush;
    std::cout << (save() ? "[Done.]" : "[Failed.]") << std::endl;
}

} // namespace

// The next save is queued after this one is done. The pause is therefore counted from the end, and
// slow saves do not pile up.
void Game::autoServerSave()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock);
    serverSave();
    scheduleSave(this, "autosave", &Game::autoServerSave);
}

void Game::autoPlayerSave()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock);
    reportSave(":: Autosaving characters...    ", [this] { return playerSave(); });
    scheduleSave(this, "playersave", &Game::autoPlayerSave);
}

void Game::autoHouseSave()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock);
    reportSave(":: Autosaving houses...         ", [this] { return houseSave(); });
    scheduleSave(this, "housesave", &Game::autoHouseSave);
}

void Game::autoguildSave()
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock);
    reportSave(":: Autosaving guilds...         ", [this] { return guildSave(); });
    // The later runs read "guildSave", the first one "guildsave".
    scheduleSave(this, "guildSave", &Game::autoguildSave);
}

// Walking more than one step per request: the client's map-click walk and
// following a creature. Each is a chain of timed tasks, one step per task,
// that keep the player's id, never a pointer.

std::list<Position> Game::getPathTo(Creature* creature, const Position& start, const Position& to,
                                    bool creaturesBlock)
{
    if (!map)
        return {};
    return map->getPathTo(creature, start, to, creaturesBlock, false, 100);
}

// Starts a walk along the directions the client sent. It ends an older walk and a pending walk-to
// request first, so that one chain moves the player. The first step waits for the time the player
// still has to rest from its last one.
void Game::playerAutoWalk(Player* player, const std::list<Direction>& path)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerAutoWalk()");
    if (player->walkTo.kind != WALKTO_NONE)
        cancelWalkTo(player);
    stopEvent(player->eventAutoWalk);
    player->eventAutoWalk = 0;
    if (player->isRemoved)
        return;
    if (path.empty()) {
        // Nothing to walk: the client is told at once, not left waiting.
        player->sendCancelWalk();
        return;
    }
    player->pathlistDirections = path;
    const uint32_t id = player->getID();
    const int64_t wait = std::max<int64_t>(player->getSleepTicks(), 0);
    player->eventAutoWalk = addEvent(makeTask(wait, [id](Game* game) { game->checkPlayerWalk(id); }));
}

// One step through the ordinary move, followed by a look at the result. If the player has not
// moved and no cancel was sent meanwhile, one is sent here. The client would otherwise show a step
// that did not happen.
void Game::playerStep(Player* player, const Position& to)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerStep()");
    if (player->isRemoved)
        return;
    const Position from = player->pos;
    const uint32_t cancels = player->cancelWalksSent;
    thingMove(player, player, static_cast<unsigned short>(to.x), static_cast<unsigned short>(to.y),
              static_cast<unsigned char>(to.z), 1);
    if (!player->isRemoved && player->pos == from && player->cancelWalksSent == cancels)
        player->sendCancelWalk();
}

// Takes one direction off the list, makes that step and queues the next task if any remain. The
// direction is removed before the step, so a blocked one is not tried again.
void Game::checkPlayerWalk(uint32_t id)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::checkPlayerWalk()");
    Player* player = getPlayerByID(id);
    if (!player)
        return;
    if (player->pathlistDirections.empty()) {
        player->eventAutoWalk = 0;
        return;
    }
    const Direction dir = player->pathlistDirections.front();
    player->pathlistDirections.pop_front();
    Position to = player->pos;
    switch (dir) {
    case NORTH: to.y -= 1; break;
    case EAST: to.x += 1; break;
    case SOUTH: to.y += 1; break;
    case WEST: to.x -= 1; break;
    case SOUTHWEST: to.x -= 1; to.y += 1; break;
    case SOUTHEAST: to.x += 1; to.y += 1; break;
    case NORTHWEST: to.x -= 1; to.y -= 1; break;
    case NORTHEAST: to.x += 1; to.y -= 1; break;
    }
    player->lastMove = KVSYS_WORLD_TIME();
    // A refused step does not end the walk: the rest is still tried.
    playerStep(player, to);
    flushSendBuffers();
    if (player->pathlistDirections.empty()) {
        player->eventAutoWalk = 0;
        return;
    }
    // The rest is asked after the step, so it reflects the move just made. A negative rest counts
    // as no wait.
    const int64_t wait = std::max<int64_t>(player->getSleepTicks(), 0);
    player->eventAutoWalk = addEvent(makeTask(wait, [id](Game* game) { game->checkPlayerWalk(id); }));
}

// Id 0 ends the following. An unknown id changes nothing, so the creature followed before stays. A
// new target stops the old chain before playerFollow starts another.
void Game::playerSetFollowCreature(Player* player, uint32_t creatureId)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerSetFollowCreature()");
    if (player->isRemoved)
        return;
    if (creatureId == 0) {
        stopEvent(player->eventCheckFollow);
        player->eventCheckFollow = 0;
        player->followCreature = 0;
        return;
    }
    Creature* target = getCreatureByID(creatureId);
    if (!target)
        return;
    player->followCreature = target->getID();
    stopEvent(player->eventCheckFollow);
    player->eventCheckFollow = 0;
    playerFollow(player, target);
}

// Works out a path to where the target stands now, not counting creatures as obstacles, and queues
// the first step. If either side has left the world the following ends.
void Game::playerFollow(Player* player, Creature* target)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerFollow()");
    if (!player || !target || player->isRemoved || target->isRemoved) {
        if (player) {
            player->eventCheckFollow = 0;
            player->followCreature = 0;
        }
        return;
    }
    player->pathList = getPathTo(player, player->pos, target->pos, false);
    const uint32_t id = player->getID();
    const int64_t wait = std::max<int64_t>(player->getSleepTicks(), 0);
    player->eventCheckFollow = addEvent(makeTask(wait, [id](Game* game) { game->checkCreatureFollow(id); }));
}

// Makes one step of the path found by playerFollow. The path is not worked out anew as the target
// moves. The chain ends when the path is used up, or when the player stands next to the target,
// and then the rest is dropped.
void Game::checkCreatureFollow(uint32_t id)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::checkCreatureFollow()");
    Player* player = getPlayerByID(id);
    if (!player)
        return;
    if (!player->pathList.empty()) {
        Creature* target = getCreatureByID(player->followCreature);
        if (target && std::abs(target->pos.x - player->pos.x) <= 1 && std::abs(target->pos.y - player->pos.y) <= 1) {
            player->pathList.clear();
        } else {
            const Position next = player->pathList.front();
            player->pathList.pop_front();
            player->lastMove = KVSYS_WORLD_TIME();
            // The step keeps the player's own floor, whatever the path says. Unlike a map-click
            // walk it goes to the ordinary move directly, without the look for a missing cancel.
            thingMove(player, player, static_cast<unsigned short>(next.x), static_cast<unsigned short>(next.y),
                      static_cast<unsigned char>(player->pos.z), 1);
            flushSendBuffers();
        }
    }
    if (player->pathList.empty()) {
        player->eventCheckFollow = 0;
        return;
    }
    // The step may have changed what is scheduled, so a pending event is stopped before the next
    // one is queued. This keeps the player to a single follow chain.
    stopEvent(player->eventCheckFollow);
    const int64_t wait = std::max<int64_t>(player->getSleepTicks(), 0);
    player->eventCheckFollow = addEvent(makeTask(wait, [id](Game* game) { game->checkCreatureFollow(id); }));
}

#include "game.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "luascript.h"
#include "map.h"
#include "thing.h"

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

void Game::addCommandTag(std::string tag)
{
    if (std::find(commandTags.begin(), commandTags.end(), tag) == commandTags.end())
        commandTags.push_back(std::move(tag));
}

void Game::resetCommandTag()
{
    commandTags.clear();
}

void Game::FreeThing(Thing* thing)
{
    toReleaseThings.push_back(thing);
}

void Game::flushSendBuffers()
{
    for (Thing* thing : toReleaseThings)
        thing->releaseThing();
    toReleaseThings.clear();
}

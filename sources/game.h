// The world object: every world operation of the server is one of its
// methods. It owns the map, the game lock that serialises all world state and
// the scheduler that runs the timed tasks on its own thread.
#ifndef QM_GAME_H
#define QM_GAME_H

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "creature.h"
#include "kvsys.h"
#include "position.h"
#include "scheduler.h"

class Creature;
class Item;
class Map;
class Player;
class Thing;
class Tile;

enum enum_world_type {
    WORLD_TYPE_NO_PVP = 0,
    WORLD_TYPE_PVP = 1,
    WORLD_TYPE_PVP_ENFORCED = 2
};

enum enum_game_state {
    GAME_STATE_NORMAL = 0,
    // Only staff may log in.
    GAME_STATE_CLOSED = 1
};

class Game {
public:
    // One decay bucket: the items that decay when its time runs out.
    struct decayBlock {
        long decayTime = 0;
        std::list<Item*> decayItems;
    };

    Game();
    // Stops the scheduler thread (after the task it may be running) before the
    // map and the queue go, so no task ever runs on a world being destroyed.
    ~Game();
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    // Starts the scheduler thread; a second call does nothing. Tasks queued
    // before it wait in the queue and run once the thread is there.
    void start();
    // Ends the scheduler thread once the task it may be running has returned;
    // queued tasks stay queued and are never run. Called from a task (the
    // process exiting from the scheduler thread) it only marks the thread to
    // end. A second call does nothing.
    void stop();

    // Loads the map file of the given kind ("XML" or "KVBM"): 2 when it
    // loaded, 0 when it failed; any other kind ends the process.
    int loadMap(std::string fileName, std::string kind);
    // The spawn file that the map names.
    std::string getSpawnFile() const;
    Map* getMap() { return map; }

    void setWorldType(enum_world_type type) { worldType = type; }
    enum_world_type getWorldType() const { return worldType; }

    enum_game_state getGameState();
    void setGameState(enum_game_state state);

    // Queues a task made by makeTask and takes ownership of it. A task without
    // an id gets the next one (the first is 1001). Returns the task's id.
    // Callable from any thread, with or without the game lock.
    uint32_t addEvent(SchedulerTask* task);
    // Cancels a queued task: true when it was still to run. Id 0 and ids that
    // already ran, were cancelled or were never issued give false. The task
    // is deleted without running when it falls due.
    bool stopEvent(unsigned long id);

    // The scheduler thread's body; the argument is the world.
    static void eventThread(void* data);

    // Plain forwards to the map; no lock of their own.
    Tile* getTile(unsigned short x, unsigned short y, unsigned char z);
    Tile* getTile(const Position& pos);
    Tile* setTile(unsigned short x, unsigned short y, unsigned char z, unsigned short groundId);
    void getSpectators(const Range& range, std::list<Creature*>& list);

    // How many creatures, players, monsters and non-player characters are in
    // the world. Each read holds the game lock, so any thread may ask.
    size_t getCreaturesOnline();
    size_t getPlayersOnline();
    size_t getMonstersOnline();
    size_t getNpcsOnline();

    // Lookups in the registries; null for id 0 and for anything unknown. A
    // caller that keeps using the answer holds the game lock around the call.
    Creature* getCreatureByID(unsigned long id);
    Player* getPlayerByID(unsigned long id);
    // Names compare without regard to letter case (Latin-1 letters included);
    // the creature with the lowest id wins.
    Creature* getCreatureByName(const std::string& name);
    Player* getPlayerByName(const std::string& name);
    // The creature with the lowest id standing exactly there.
    Creature* getCreatureByPosition(int x, int y, int z);

    // Puts a creature or an item on another square at any distance and
    // floor. Every change of floor of a creature goes through here, so that
    // the spectators see it vanish and arrive rather than step. Nothing
    // happens when it already stands there, when the destination has no tile
    // or when the thing is not on its square.
    void teleport(Thing* thing, const Position& newPos);
    // The creature faces another direction; the same direction sends nothing.
    void creatureTurn(Creature* creature, Direction dir);
    // Tells the spectators that the creature's outfit changed, which the
    // caller has already done; sent even when nothing changed.
    void creatureChangeOutfit(Creature* creature);
    // Every spectator of the square over several floors is told to redraw it.
    void creatureBroadcastTileUpdated(const Position& pos);

    // Brings a creature into the world at the wished square or, when that
    // one does not take it, on one nearby (the square used is written back
    // into pos): registers it, takes the world's reference on it and shows it
    // to its spectators. A monster's home is its square afterwards, placed or
    // not. placeInQueue is left untouched. False when no square takes it.
    bool placeCreature(Position& pos, Creature* creature, int* placeInQueue);
    // Takes a creature out of the world: off its tile, out of the registries,
    // its summons with it, its tasks cancelled, a player detached from every
    // other player's fight lists; the world's reference goes to the deferred
    // release. False when it was not in the world.
    bool removeCreature(Creature* creature);

    // The first characters of the talk commands; a spoken line that begins
    // with one of them is a command.
    void addCommandTag(std::string tag);
    void resetCommandTag();
    const std::vector<std::string>& getCommandTags() const { return commandTags; }

    // Registers the player for the next flush: the first call of a cycle
    // takes one reference on it, later ones do nothing. The connection calls
    // it before it takes its output-buffer lock, never while holding it.
    void addPlayerBuffer(Player* player);
    // Hands a thing that left the world to the deferred release: it takes
    // over one reference of the caller, and the thing stays valid until the
    // next flush.
    void FreeThing(Thing* thing);
    // The end of a unit of work: writes out the output of every registered
    // player in the order of registration and gives its reference back, then
    // gives back every reference handed to FreeThing, so that nothing a
    // message mentions goes before that message was sent.
    void flushSendBuffers();

    // The open vote of the vote command.
    bool voteOpen = false;
    int voteYes = 0;
    int voteNo = 0;
    // Set once by "/reset"; while set every new game login is refused. Read
    // by connection threads.
    std::atomic<uint32_t> restartPending{0};
    // The rule-violation report channels 80 to 94 (index = channel - 80): who
    // took the report, who made it and its text.
    std::array<std::string, 15> reportStaff;
    std::array<std::string, 15> reportPlayer;
    std::array<std::string, 15> reportText;
    // Farthest distance a free monster may stray from its home square.
    int wanderDistance = 0;
    // Premium-only tiles and where a player without premium is sent instead.
    std::vector<std::pair<Position, Position>> premiumTiles;
    // The most players online at once.
    int playersRecord = 0;
    // Players whose output waits for the next flush, one reference each.
    std::vector<Player*> bufferedPlayers;

private:
    std::vector<Thing*> toReleaseThings;

public:
    // Lower-case item name to item id.
    std::map<std::string, unsigned short> itemNames;
    // The recursive game lock; guards all world state.
    KVSYS_CRITICAL_SECTION gameLock;
    // Items offered in a trade and the id of the player who offered each.
    std::map<Item*, uint32_t> tradeItems;
    // Every creature in the world by id.
    AutoList<Creature> listCreature;

private:
    // Guards eventList, eventIdMap, eventIdCount and the thread's state.
    KVSYS_CRITICAL_SECTION eventLock;
    // Wakes the scheduler thread: a new earliest task, or the end.
    KVSYS_EVENT eventSignal;

public:
    std::list<decayBlock*> decayBlocks;
    // The world light: 25 at night up to 220 by day; 0 day, 1 night, 2 sunset,
    // 3 sunrise; the game clock in game minutes since midnight, and the game
    // minutes each step of the light cycle adds (a game day lasts an hour of
    // real time and the cycle steps every 10 seconds).
    unsigned char lightLevel = 25;
    int lightState = 1;
    int lightHour = 0;
    int lightHourDelta = 1440 * 10 / 3600;

private:
    // The top is the task due first.
    std::priority_queue<SchedulerTask*, std::vector<SchedulerTask*>, lessSchedTask> eventList;
    // The queued tasks still to run; a queued task missing here is cancelled.
    std::map<uint32_t, SchedulerTask*> eventIdMap;
    // The last event id handed out.
    uint32_t eventIdCount = 1000;

public:
    // The player limit of the login queue.
    int maxPlayers = 0;

private:
    // Set at start-up and by a talk command, read by connection threads.
    std::atomic<enum_world_type> worldType{WORLD_TYPE_PVP};
    Map* map = nullptr;
    std::vector<std::string> commandTags;
    enum_game_state gameState = GAME_STATE_NORMAL;

    // The scheduler thread and its end, both under eventLock.
    std::thread schedulerThread;
    bool schedulerStopping = false;
};

extern Game g_game;

#endif

// The world object: every world operation of the server is one of its
// methods. It owns the map, the game lock that serialises all world state and
// the scheduler that runs the timed tasks on its own thread.
#ifndef QM_GAME_H
#define QM_GAME_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "creature.h"
#include "kvsys.h"
#include "loginqueue.h"
#include "position.h"
#include "protocol.h"
#include "scheduler.h"

class Container;
struct CreatureState;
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

// One entry of the beds file: the head half's square and item id, and the
// sleeper's name ("Nobody" for a free bed; empty when the entry names none).
struct BedEntry {
    Position pos;
    int id = 0;
    std::string name;
};

// Writes the players-online record file on a thread of its own, started by
// the first write. Writes run one at a time in the order they were asked
// for, at most one each quarter of a second unless someone waits in flush;
// a record still waiting when a newer one comes is replaced by it, so an
// older record never lands over a newer one. The destructor writes what is
// still waiting, then ends the thread.
class RecordFileWriter {
public:
    RecordFileWriter() = default;
    ~RecordFileWriter();
    RecordFileWriter(const RecordFileWriter&) = delete;
    RecordFileWriter& operator=(const RecordFileWriter&) = delete;

    // Queues the record for the file at path, to be written with the time
    // of the write. Waits only for this object's own lock, never for the
    // disk, so a caller may hold the game lock.
    void write(const std::string& path, unsigned int record);
    // Returns once everything queued before the call is written.
    void flush();

private:
    void run();

    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable written;
    // The write waiting for the thread.
    std::string waitingPath;
    unsigned int waitingRecord = 0;
    bool waiting = false;
    // Writes asked for, and how many of them the finished writes covered.
    uint64_t asked = 0;
    uint64_t covered = 0;
    // Callers waiting in flush.
    int flushing = 0;
    bool stopping = false;
    std::thread thread;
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
    // For tests only: the world's clock, and with it every timed task, runs
    // rate times as fast as the wall clock from now on (see
    // KVSYS_SET_WORLD_CLOCK_RATE); a waiting scheduler measures its wait anew.
    void setClockRate(int rate);

    // Loads the map file of the given kind ("XML" or "KVBM"): 2 when it
    // loaded, 0 when it failed; any other kind ends the process.
    int loadMap(std::string fileName, std::string kind);
    // The spawn file that the map names.
    std::string getSpawnFile() const;

    // ---- The spawn tick ----
    // One check of every spawn under the game lock, then the next one queued
    // interval milliseconds later; the spawn manager queues the first.
    void checkSpawns(int interval);

    Map* getMap() { return map; }

    void setWorldType(enum_world_type type) { worldType = type; }
    enum_world_type getWorldType() const { return worldType; }

    enum_game_state getGameState();
    void setGameState(enum_game_state state);

    // ---- Shutdown, restart, player limit and map cleaning ----
    // A shutdown countdown of that many minutes: above 0 its first step runs
    // at once; 0 or less does nothing. Every call starts a countdown of its
    // own; nothing stops a running one.
    void sheduleShutdown(int minutes);
    // One step of the countdown, under the game lock. Above 0 every player
    // online hears "SERVER SHUTDOWN IN " + minutes + " MINUTES" (" MINUTE"
    // for 1) as a red text and the next step is queued a minute later; at 0
    // shutdownWorld runs and the process exits with status 1, the game lock
    // still held.
    void checkShutdown(int minutes);
    // The countdown step for that many minutes, due SHUTDOWN_STEP_MS from
    // now; hand it to addEvent.
    static SchedulerTask* makeShutdownStep(int minutes);
    static constexpr long long SHUTDOWN_STEP_MS = 60000;
    // The end of a restart countdown: the countdown's last step (closed,
    // every player kicked and saved, the full save), then exit status 1.
    // The argument is not used.
    void restart(int unused);
    // How the two ends above end the process once the world's shutdown is
    // done: std::exit by default. A program that runs the world inside its
    // own process and must outlive it (the fuzz targets) puts one that
    // returns; the world then stays shut down.
    void (*endProcess)(int status) = std::exit;
    // The player limit of the world (logins and the login queue) and of the
    // status answers, capped at the largest int. Takes the game lock.
    void setMaxPlayers(unsigned int count);
    // Removes the loose items from the map (never on house squares, never
    // what the map file placed) and returns how many; 0 without a map.
    // Takes the game lock.
    int cleanMap();
    // The map's size, 0 by 0 without a map. The size is fixed when the map
    // loads at start-up, so no lock is taken.
    void getMapDimensions(int& width, int& height);

    // Queues a task made by makeTask and takes ownership of it. A task without
    // an id gets the next one (the first is 1001). Returns the task's id.
    // Callable from any thread, with or without the game lock.
    uint32_t addEvent(SchedulerTask* task);
    // Cancels a queued task: true when it was still to run. Id 0 and ids that
    // already ran, were cancelled or were never issued give false. The task
    // is deleted without running when it falls due.
    bool stopEvent(unsigned long id);
    // Deletes every queued task without running it: for a driver that runs
    // the world on its own thread with no scheduler thread (the fuzz
    // targets), so that tasks do not pile up from one input to the next.
    void discardTasks();
    // Runs now, on the calling thread and in due order, every task queued
    // when the call began that is still to run; cancelled ones are dropped,
    // and tasks they queue wait for the next call. For a world whose
    // scheduler thread is not started (an in-process fuzz target), so that
    // what its calls queued runs and the queue does not grow from one input
    // to the next.
    void runQueuedTasks();
    // For a driver without the scheduler thread that keeps the world's time
    // itself (KVSYS_STEP_WORLD_CLOCK): runs now, on the calling thread and
    // under the game lock, every queued task due by the world's clock, in
    // due order, as the scheduler thread would, those they queue that are
    // due already too; returns how many ran.
    size_t runDueTasks();
    // The due time of the task due first, or -1 when nothing is queued (a
    // cancelled task counts until its time comes). Any thread.
    int64_t nextTaskDue();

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
    // How many players in the world have the address: the address each had
    // when it entered, or was given by setPlayerAddress since. Holds the
    // game lock, so any thread may ask.
    size_t getPlayersAtAddress(uint32_t ip);
    // A player's connection has a new address (a takeover by a new client):
    // sets it and keeps the count by address in step.
    // Caller holds gameLock.
    void setPlayerAddress(Player* player, uint32_t ip);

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

    // Client addresses: a map square, or x 0xFFFF with y an inventory slot
    // (1-10) or, with bit 0x40 of y, the open container y & 0x0F and slot z.
    // None of these takes the game lock; their callers hold it.
    //
    // A thing appeared: map viewers (players first), the owner's slot, or
    // every player near the open container (the acting player alone when
    // nobody is near).
    void sendAddThing(Player* player, const Position& pos, const Thing* thing);
    // A thing vanished; a container is run before the item leaves it, so its
    // slot can still be found. closeContainers closes the windows and the
    // trade of a removed container.
    void sendRemoveThing(Player* player, const Position& pos, const Thing* thing, unsigned char stackpos,
                         bool closeContainers);
    // A thing changed in place.
    void sendUpdateThing(Player* player, const Position& pos, const Thing* thing, unsigned char stackpos);
    // Puts an item into its place and tells the audience: splashes replace
    // splashes, grounds replace grounds, a pile joins the newest pile of its
    // id up to 100. The place takes over the caller's reference; an item that
    // no place took is released.
    void addThing(Player* player, const Position& pos, Thing* thing);
    // Takes a thing out of its place and tells the audience; the caller keeps
    // its reference. False when it was not there.
    bool removeThing(Player* player, const Position& pos, Thing* thing, bool setRemoved = true);
    // The thing at a client address, or null.
    Thing* getThing(const Position& pos, unsigned char stack, Player* player);
    // The map square where the thing of a client address physically is;
    // (0, 0, 0) when the address names nothing.
    Position getThingMapPos(Player* player, const Position& pos);
    // The items inside a depot at every depth, containers included, added to
    // count.
    int getDepot(const Container* container, int count);

    // Brings a creature into the world at the wished square or, when that
    // one does not take it, on one nearby (the square used is written back
    // into pos): registers it, takes the world's reference on it and shows it
    // to its spectators. A monster's home is its square afterwards, placed or
    // not. False when the login queue refused the player (placeInQueue, when
    // given, then holds his waiting place) or no square takes the creature
    // (placeInQueue then -1).
    bool placeCreature(Position& pos, Creature* creature, int* placeInQueue);
    // Takes a creature out of the world: off its tile, out of the registries,
    // its summons with it, its tasks cancelled, a player detached from every
    // other player's fight lists; the world's reference goes to the deferred
    // release. False when it was not in the world.
    bool removeCreature(Creature* creature);

    // Beds: the fixed file data/world/beds.xml names the head half of every
    // bed and its sleeper ("Nobody" for a free bed). The world keeps its
    // entries from the load on: a login and a look at a bed ask them, and a
    // client can repeat both, so they are answered from memory and a change
    // writes the file anew from them. The first entry that matches answers.
    // All: caller holds gameLock (or the world is not serving yet).
    //
    // 0 when the file was read and its beds made, 1 when it is missing or not
    // a beds file (the world then knows no beds, and changes none).
    int loadBeds(std::string path);
    std::string getBedSleeper(const Position& pos);
    int getBedID(const Position& pos);
    // (0xFFFF, 0xFFFF, 255) when no bed carries the name.
    Position getBedPos(std::string name);
    // The entry of the bed that names the sleeper; null when none does.
    // Valid until the next change of a bed.
    const BedEntry* sleepersBed(const std::string& name) const;
    // Turns the bed at the head square over (free to occupied or back) and
    // records the sleeper in every entry of that square, then writes the
    // file whole. False, with nothing changed, when the head there carries
    // neither oldid nor its other look, the other half is not the next id on
    // its square, either half lies outside a protection zone, the world
    // read no beds file, or the file cannot be written.
    bool changeBed(const Position& pos, unsigned int oldid, std::string sleeper);

    // A new record of players online is kept and announced at once; the
    // file is written on the record writer's thread, so that a login never
    // waits for the disk under the game lock.
    // Caller holds gameLock.
    void checkRecord();
    // Every player in the world whose VIP list holds the name exactly hears
    // of it logging in or out, in the order of their ids. The lists are read
    // when a player enters: they do not change while it is in the world.
    // Caller holds gameLock.
    void vipLogin(Player* player);
    void vipLogout(std::string name);
    // A name typed with a trailing "~" stands for the one online player whose
    // name begins with the rest.
    bool hasWildcard(const std::string& text);
    // The full name, ".ambiguous" for several matches, or empty.
    std::string getNameByWildcard(const std::string& text);

    // Walking more than a step per request. The map-click walk replaces the
    // player's pending walk with the directions and walks one per step
    // time; a refused step does not end it. Follow walks the player after a
    // creature on a path recomputed at each of the creature's moves; id 0
    // ends it, an unknown id changes nothing. The step tasks carry the
    // player's id.
    void playerAutoWalk(Player* player, const std::list<Direction>& path);
    void checkPlayerWalk(uint32_t id);
    // A player's own step to a neighbouring square. Whatever refuses it, the
    // client gets a cancel-walk (once), so it takes back the step it has
    // already drawn and never waits for an answer that does not come.
    void playerStep(Player* player, const Position& to);
    void playerSetFollowCreature(Player* player, uint32_t creatureId);
    void playerFollow(Player* player, Creature* target);
    void checkCreatureFollow(uint32_t id);
    // A path on the start's floor (moveable items block), empty when none.
    std::list<Position> getPathTo(Creature* creature, const Position& start, const Position& to,
                                  bool creaturesBlock);

    // ---- Item use and walking to an item before use (itemuse.cpp) ----------
    // The client's four item requests; each takes the game lock. A use or a
    // use with of an item out of the player's reach (not carried, or more
    // than a square away, or on another floor) walks the player next to it
    // first and repeats the request on arrival with fromWalkTo set, so that
    // a repeated request never starts another walk. Free beds, the
    // spellbook, runes and the mimic charm are handled here; every other
    // item goes to the action registry. The answers are informative only.
    bool playerUseItem(Player* player, const Position& pos, uint8_t stackpos, uint16_t itemid, uint8_t index,
                       bool fromWalkTo);
    bool playerUseItemEx(Player* player, const Position& fromPos, uint8_t fromStackpos, const Position& toPos,
                         uint8_t toStackpos, uint16_t itemid, bool fromWalkTo);
    // A rune used on a monster or other non-player of the battle list that
    // stands on the player's floor within 7 by 5 squares; anything else is
    // ignored without a word.
    bool playerUseBattleWindow(Player* player, const Position& pos, uint8_t stackpos, uint16_t itemid,
                               uint32_t creatureid);
    // Turns the item to its rotate-to type for its viewers, at any distance.
    // Always false.
    bool playerRotateItem(Player* player, const Position& pos, uint8_t stackpos, uint16_t itemid);
    // Writes the reader's learned instant spells into the book, one line
    // each in learning order, and opens it as a writable text window.
    // Always true. Caller holds gameLock.
    bool setSpellbookText(Player* player, Item* book);
    // Casts the spell of the rune at the target square: true when the spell
    // took place, which spends a charge. Caller holds gameLock.
    bool castRune(Player* player, Item* rune, const Position& target);
    // One charge less (never below 0); an item left with none leaves its
    // place and goes to the deferred release. Caller holds gameLock.
    void spendCharge(Player* player, const Position& pos, Item* item);

    // The walk-to record's kinds.
    enum WalkToKind { WALKTO_NONE = 0, WALKTO_USE = 1, WALKTO_USE_WITH = 2 };
    // Replaces any pending walk-to or auto-walk with a walk toward a free
    // square next to targetPos; second is the container window of a use or
    // the target's stack position of a use with. Caller holds gameLock.
    void startWalkTo(Player* player, int kind, const Position& itemPos, uint8_t stackpos,
                     const Position& targetPos, uint8_t second, uint16_t itemid);
    // Ends a pending walk-to: the client stops walking and the pending step
    // is cancelled. Takes the game lock.
    void cancelWalkTo(Player* player);
    // The first square around the walk-to's target, west column first and
    // north to south in each, that has a tile not blocked for solid things;
    // (0xFFFF, 0xFFFF, 255) when there is none. Takes the game lock.
    Position getDestinationPos(Player* player);
    // The walk-to's timed step, by player id: uses the item once the player
    // stands within a square of the target, else steps along a fresh path
    // ("There is no way." for a use when none is left). Takes the game lock.
    void checkPlayerWalkTo(uint32_t id);

private:
    // Caller holds gameLock.
    bool sleepInBed(Player* player, const Position& pos, uint16_t bedId);
    bool useMimicCharm(Player* player, const Position& fromPos, Item* charm, const Position& toPos,
                       uint8_t toStackpos);
    // The rune steps shared by use with and the battle list; tooFar is the
    // refusal of a rune that lies out of reach.
    bool useRune(Player* player, const Position& runePos, const Position& runeMapPos, Item* rune,
                 const Position& target, const char* tooFar);
    void scheduleWalkToStep(Player* player);

public:

    // The player leaves its party.
    // ---- Parties (party.cpp) and raids (raids.cpp) ----
    // A party is the set of online players holding its leader's id as party
    // id. A member leaving tells the others (" has left the party") and
    // clears the icons both ways; the leader leaving, or a member leaving
    // one other behind, disbands the party. Nothing without a party. Takes
    // the game lock.
    void LeaveParty(Player* player);
    // Every member, in creature-id order, loses the party id, has every
    // online player's icons cleared and skulls sent anew, and reads "Your
    // party has been disbanded."; id 0 is nobody's party and does nothing.
    // Takes the game lock.
    void disbandParty(unsigned long id);
    // Runs every raid of data/world/raids.xml (in the working directory,
    // read anew each time) with exactly that name, in file order: its
    // announcement when its broadcaster is in the world, then its monsters,
    // areas and messages in file order. 0 when the file was read (whether a
    // raid had the name or not), 1 when it is missing, unparsable or not a
    // raid list. Takes the game lock.
    int loadRaid(std::string name);
    // One monster of the kind from its file, placed at or next to the
    // square; false (and the monster gone) when the kind did not load or no
    // square took it. Takes the game lock.
    bool placeRaidMonster(std::string kind, int x, int y, int z);
    // Cancels the player's trade on both sides.
    void playerCloseTrade(Player* player);

    // ---- Trade, thrown items and mail (trade.cpp, throw.cpp, mail.cpp) ----
    // Each operation below takes the game lock for its whole run.
    //
    // Trade: one item each (a container with its contents). An offered item
    // sits in tradeItems with one reference of the world until the trade
    // ends; nothing inside or around it can be offered as well.
    // The player offers the carried item at the address to the partner.
    void playerRequestTrade(Player* player, const Position& pos, unsigned char stackpos, unsigned short itemId,
                            uint32_t partnerId);
    // Accepted by both sides: the trade ends, and the two items change hands
    // when each side can take the other's item (no place inside the item it
    // gives counts) and still carries its own; otherwise both keep theirs.
    void playerAcceptTrade(Player* player);
    // The description of an offered item: index 0 the item, n > 0 the n-th
    // item inside it, breadth first.
    void playerLookInTrade(Player* player, bool otherSide, int index);

    // Thrown items. Both answer true when the throw was carried out here:
    // onto a trash square (a trash ground or item 1777) the thrown amount is
    // destroyed; onto a floor change it falls down or is carried up. The
    // thing must be what the ordinary move would take (the top item of its
    // square, its id, moveable, a count within the stack) and within reach;
    // false changes nothing.
    bool canDelete(Player* player, unsigned short itemId, const Position& toPos, const Position& fromPos,
                   int fromStack, unsigned char count);
    bool canTeleportItem(Player* player, unsigned short itemId, const Position& toPos, const Position& fromPos,
                         int fromStack, unsigned char count);
    // The square below a floor change that leads down (off the square below
    // when that one leads up again), or one floor up and one square the way
    // a floor change that leads up points. The destination itself when it
    // changes no floor. Caller holds gameLock.
    Position getTeleportPos(const Position& toPos);
    // Caller holds gameLock.
    bool checkChangeFloor(Tile* toTile, Tile* below);
    // The thing a throw from the address would take, found as the ordinary
    // move finds it (the top item of a square, the item of a slot or an open
    // container's slot), with the requested id, moveable and, for a pile, a
    // count from 1 to its size; null otherwise. Caller holds gameLock.
    Item* getThrownItem(Player* player, const Position& fromPos, int fromStack, unsigned short itemId,
                        unsigned char count);
    // The thrower may take the thing from there and throw it to the square:
    // a throwable id, the source on the thrower's floor at most one square
    // away (or among its own things), a clear line of throw, the
    // destination on the map. Caller holds gameLock.
    bool canThrowFrom(Player* player, unsigned short itemId, const Position& toPos, const Position& fromPos);

    // Mail: a parcel (with a label inside) or a letter dropped onto a mailbox
    // goes to the depot of the addressed character and town, online or not.
    // True when the request was settled here: delivered, or left where it
    // was because the delivery cannot be made now (the character is logging
    // in, has no such depot, a full one or an unreadable file). False for
    // no mail or an invalid address: the ordinary move follows.
    bool playerSendMail(Player* player, const Position& fromPos, unsigned char fromStack, unsigned short itemId,
                        const Position& toPos);
    // A login that has read the character's file and not yet entered the
    // world; mail to that character waits. Held from before the load to the
    // end of the login's thread.
    class CharacterLoad {
    public:
        CharacterLoad(Game& world, const std::string& name);
        ~CharacterLoad();
        CharacterLoad(const CharacterLoad&) = delete;
        CharacterLoad& operator=(const CharacterLoad&) = delete;

    private:
        Game& world;
        std::string key;
    };
    // Caller holds gameLock.
    bool isCharacterLoading(const std::string& name);
    // Logins in progress by character file. Guarded by gameLock.
    std::map<std::string, int> charactersLoading;
    // The player loses a target that went out of its sight.
    void autoCloseAttack(Player* player, Creature* target);

    // The periodic tasks: a creature's think step, the decay check and the
    // light cycle. Each queues its own next run.
    void checkCreature(uint32_t id);
    void checkDecay(int interval);
    // Enters an item into the decay list (at most once).
    void startDecay(Item* item);
    void checkLight(int interval);
    void startThunderStorm();
    // Restores a player's own light on its client after a thunder flash.
    void sendPlayerLightLevel(uint32_t playerId);
    void creatureChangeLight(Player* player, int time, unsigned char lightlevel, unsigned char lightcolor);

    // Outfit, item look, speed and mute changes. The tasks and changeSpeed
    // take the game lock and find their creature by id; one that is gone is
    // skipped.
    void changeOutfit(uint32_t id, int looktype);
    // The outfit becomes looktype after time milliseconds.
    void changeOutfitAfter(uint32_t id, int looktype, long time);
    // The creature walks at the new speed: a player hears of it at once with
    // its icons, and every player around (the creature itself among them).
    void changeSpeed(uint32_t id, unsigned short speed);
    // Ends an item look (99 shows the outfit again); false when none.
    // Caller holds gameLock.
    bool creatureReturnToNormalOutfit(Creature* creature);
    // Shows the creature as the item (0: as nothing); a player attacking a
    // creature that turned invisible loses it as target and leader.
    // Caller holds gameLock.
    bool creatureChangeItemId(Creature* creature, unsigned short newItemId);
    // The decay of a player's mute factor, run first when a mute is lifted:
    // while muted it looks again after 5.1 s, while the factor is 1 or lines
    // keep coming every 20 s, and otherwise lowers the factor once.
    // Caller holds gameLock.
    void AlreadyMuted(Player* player);
    // Chooses the creature as the player's target when he may attack it
    // (playerMayAttack), with the first attack tick due in ATTACK_TICK_MS;
    // a refusal reads "You may not attack this player.". Id 0, a creature
    // that is gone or a refusal clears the target: the client stops
    // attacking and the attack tick is cancelled.
    void playerSetAttackedCreature(Player* player, unsigned long creatureId);
    unsigned char getLightLevel() const { return lightLevel; }

    // Whether a character of that name has a file that parses (the name's
    // letters folded, as the file names are).
    bool isPlayer(std::string name);
    // Adds a stored character to the player's VIP ids through the player
    // store's name lookup, which this store does not offer.
    bool requestAddVip(Player* player, const std::string& vip_name);
    // The creature is a player. Kept beside the name test above, which would
    // otherwise hide the file-local test of that name from the members.
    static bool isPlayer(const Creature* creature);

    // Moving things. Every operation below runs under the game lock; the
    // thingMove forms take it, the rules and the internal forms expect the
    // caller to hold it. Requests that name nothing valid (a missing square,
    // thing, slot or open container, a wrong item id, a count above the
    // stack) are dropped without a word.
    //
    // The three rules of a move on the map, each true when the move may go
    // on and otherwise false after telling the mover why. The position
    // rule: the mover next to the thing, the thing's reach, floors and the
    // throw line; a staff member's move beyond reach is carried out here as
    // a teleport. The count is not used.
    bool onPrepareMoveThing(Creature* player, Thing* thing, const Position& fromPos, const Position& toPos,
                            int count);
    // Pushing and stepping: who may be pushed, protection zones, floor
    // changes, teleports and fields. toTile is null for a square without tile.
    bool onPrepareMoveCreature(Creature* player, const Creature* creatureMoving, const Tile* fromTile,
                               const Tile* toTile);
    // Room on the destination, fixed things and the item limit of house
    // tiles; either tile may be null. The count is not used.
    bool onPrepareMoveThing(Creature* player, const Thing* thing, const Tile* fromTile, const Tile* toTile,
                            int count);
    // The rules of moves into containers and inventory slots.
    // Into a container (from the ground, another container, or the surplus
    // of a merge); fromContainer is null for an item from the ground or a slot.
    bool onPrepareMoveThing(Player* player, const Position& fromPos, const Container* fromContainer,
                            const Item* item, const Position& toPos, const Container* toContainer,
                            const Item* toItem, int count);
    // From a slot into a container.
    bool onPrepareMoveThing(Player* player, const Item* item, slots_t fromSlot, const Container* toContainer,
                            const Item* toItem, int count);
    // From the ground into a slot.
    bool onPrepareMoveThing(Player* player, const Position& fromPos, const Item* item, slots_t toSlot, int count);
    // From a container into a slot.
    bool onPrepareMoveThing(Player* player, const Container* fromContainer, const Item* item, slots_t toSlot,
                            const Item* toItem, int count);
    // From a slot into a slot.
    bool onPrepareMoveThing(Player* player, slots_t fromSlot, const Item* item, slots_t toSlot,
                            const Item* toItem, int count);
    // Whether the item fits the slot, both hands considered.
    bool onPrepareMoveThing(Player* player, const Item* item, slots_t toSlot, int count);

    // A thing the caller holds moves to another square (every creature step).
    void thingMove(Creature* creature, Thing* thing, unsigned short to_x, unsigned short to_y, unsigned char to_z,
                   unsigned char count);
    // A client's request to move the thing at a square and stack position.
    void thingMove(Creature* creature, unsigned short from_x, unsigned short from_y, unsigned char from_z,
                   unsigned char stackPos, unsigned short itemid, unsigned short to_x, unsigned short to_y,
                   unsigned char to_z, unsigned char count);
    // Between two places of the inventory: a slot (the id a slot number) or
    // an index of an open container (the id a client container id).
    void thingMove(Player* player, unsigned char from_cid, unsigned char from_slotid, unsigned short itemid,
                   bool fromInventory, unsigned char to_cid, unsigned char to_slotid, bool toInventory,
                   unsigned char count);
    // The item at the index of an open container goes up into the parent.
    void thingMove(Player* player, unsigned char from_cid, unsigned char from_slotid);
    // Thrown from a slot or an open container onto a square.
    void thingMove(Player* player, unsigned char from_cid, unsigned char from_slotid, unsigned short itemid,
                   bool fromInventory, const Position& toPos, unsigned char count);
    // Picked up from a square into a slot or an open container.
    void thingMove(Player* player, const Position& fromPos, unsigned char stackPos, unsigned short itemid,
                   unsigned char to_cid, unsigned char to_slotid, bool toInventory, unsigned char count);
    // The ground move behind the two map forms; a monster that shoves an
    // item out of its way calls it directly from its think step.
    void thingMoveInternal(Creature* creature, unsigned short from_x, unsigned short from_y, unsigned char from_z,
                           unsigned char stackPos, unsigned short itemid, unsigned short to_x, unsigned short to_y,
                           unsigned char to_z, unsigned char count);
    void thingMoveInternal(Player* player, unsigned char from_cid, unsigned char from_slotid,
                           unsigned short itemid, bool fromInventory, unsigned char to_cid,
                           unsigned char to_slotid, bool toInventory, unsigned char count);
    void thingMoveInternal(Player* player, unsigned char from_cid, unsigned char from_slotid);
    void thingMoveInternal(Player* player, unsigned char from_cid, unsigned char from_slotid,
                           unsigned short itemid, bool fromInventory, const Position& toPos, unsigned char count);
    void thingMoveInternal(Player* player, const Position& fromPos, unsigned char stackPos, unsigned short itemid,
                           unsigned char to_cid, unsigned char to_slotid, bool toInventory, unsigned char count);

    // Closes the trade of the first offered item that is the item, or is a
    // container holding it, or (withContents) lies inside it.
    void autoCloseTrade(const Item* item, bool withContents = false);
    // Magic. The checks take no lock of their own; the three casts take the
    // game lock for their whole run.
    //
    // The protection-zone rule before any attack: no attacker refuses, staff
    // pass, then neither the attacker's square nor the target's may be a
    // protection zone (a refused player reads why and loses his target).
    bool creatureOnPrepareAttack(Creature* creature, Position pos);
    // Before a magic attack: the protection zones for an offensive effect
    // that is not indirect, then for a player below staff level exhaustion
    // and mana; the mana is paid here, before the cast is known to succeed.
    bool creatureOnPrepareMagicAttack(Creature* creature, Position pos, const MagicEffectClass* me);
    // The magic routine: the effect's squares that have a tile, are no
    // protection zone for an offensive caster below staff level, do not
    // block projectiles and (unless indirect) lie on a clear line from the
    // target without changing floors; every creature on them takes the
    // effect, fields are left, and every player watching sees it. The
    // caster may be null (fields, traps, conditions whose cause is gone):
    // nothing is checked or paid then. True when the cast took place.
    bool creatureMakeMagic(Creature* creature, const Position& centerpos, const MagicEffectClass* me);
    // A spell: a helpful effect with a damage effect first cures paralysis.
    bool creatureCastSpell(Creature* creature, const Position& centerpos, const MagicEffectClass* me);
    // A rune or shot aimed at a square: same floor and a clear line first.
    bool creatureThrowRune(Creature* creature, const Position& centerpos, const MagicEffectClass* me);
    // The damage after the player's necklace and ring (each applying item
    // spends a charge and is used up at none left); unchanged without a
    // player or for type 0 without a drain flag. Caller holds gameLock.
    int applyAmulets(Player* player, int damage, attacktype_t type, bool manaDrain, bool lifeDrain);
    // Damage shared by every kind of combat. Caller holds gameLock.
    //
    // Applies a rolled damage: positive harms, under an active mana shield
    // (1000 ms or more left) mana first; zero or below heals up to the
    // maximum. The shares actually taken from health and mana come back (0
    // and 0 for a heal). With a death list (a fight inside an arena) a lethal
    // hit refills the creature and lists it for the caller.
    void creatureApplyDamage(Creature* creature, int damage, int& outDamage, int& outManaDamage,
                             std::vector<Creature*>* deathList);
    // The hitpoint line of a hit player, naming the attacker (may be absent);
    // then "You are dead." when the hit took him out of the world. Nothing
    // for other creatures.
    void CreateDamageUpdate(Creature* creature, const Creature* attacker, int damage);
    // The mana line of a player whose mana shield took a hit.
    void CreateManaDamageUpdate(Creature* creature, const Creature* attacker, int manaDamage);
    // Lays a timed condition of the given effect on the target in place of
    // its conditions of that type, owned by the owner's id (0 without owner),
    // and shows a player his icons. Nothing without a target.
    void CreateCondition(Creature* owner, Creature* target, unsigned char animationColor,
                         unsigned char damageEffect, unsigned char hitEffect, attacktype_t attackType,
                         bool offensive, int maxDamage, int minDamage, int interval, int count);
    // The same, with the victim first and the creature causing it second.
    void PoisonMelee(Creature* target, Creature* attacker, unsigned char animationColor,
                     unsigned char damageEffect, unsigned char hitEffect, attacktype_t attackType, bool offensive,
                     int maxDamage, int minDamage, int interval, int count);

    // ---- Fighting: the attack tick, blows, special ammunition, wands, drains ----
    // A player's attack tick runs this long after the target was chosen and
    // then again and again while the target exists.
    static constexpr long long ATTACK_TICK_MS = 1600;
    // Whether the player may choose the creature as target: never a staff
    // member; in a pvp world anyone unless both are rookies; in the arena,
    // for staff and against monsters (a player's own summon included)
    // always; otherwise no player and no other player's summon.
    // Caller holds gameLock.
    bool playerMayAttack(const Player* player, const Creature* target);
    // Whether a blow of that fight type reaches the square: melee one square
    // around, distance and wand 8 by 5 over a clear line, on the own floor.
    // Caller holds gameLock.
    bool inBlowReach(const Creature* attacker, const Position& targetPos, fight_t fightType);
    // One melee or distance blow (the attack type is not used): the
    // protection zones, secure mode and staff protection may refuse it;
    // both players are fight-locked, in reach or not; in reach the blow is
    // rolled and applied, trains the attacker, marks him on the target's
    // client, is shown to every viewer and uses up one piece of ammunition.
    // Takes the game lock.
    void creatureMakeDamage(Creature* attacker, Creature* target, fight_t fightType, attacktype_t attackType);
    // The attack tick of the creature with that id, a timed task: what the
    // player's weapon adds, the blow, the chase, then the next tick. Takes
    // the game lock.
    void checkCreatureAttacking(uint32_t id);
    // The burst of a burst arrow over the 3 by 3 squares around the target
    // square, from the attacker's level and magic level.
    // Caller holds gameLock.
    void burstArrow(Creature* attacker, const Position& pos);
    // The poison arrow's shot: the creature on the square may be poisoned
    // for "poisonarrowhits" hits of "poisonarrowdamage"; never one immune to
    // poison. Caller holds gameLock.
    void poisonArrow(Creature* attacker, const Position& pos);
    // The bolt of the wand or rod of that id, for the vocation and level it
    // serves, within its range; its mana is paid even when the line is
    // blocked. Takes the game lock.
    void useWand(Creature* attacker, Creature* target, int wandId);
    // A monster's drain of a player outside protection zones: type 1 takes
    // mana (at most what the player has), type 2 life through the magic
    // routine. True when it took place. Caller holds gameLock.
    bool drain(int type, Creature* target, Creature* attacker, unsigned int min, unsigned int max);

private:
    // The blow with its fight type and shot kind given; without spendAmmo
    // the caller already took the shot's piece.
    void makeBlow(Creature* attacker, Creature* target, fight_t fightType, int shotKind, bool spendAmmo);
    // Secure mode and staff protection of one player's blow at another; a
    // refused attacker stops attacking and reads why.
    bool mayBlowAt(Player* attacker, const Player* target);
    // The fight timers of the players in a fight, and the attacker's
    // protection-zone lock when the target is a player.
    void fightLock(Player* attacker, Player* target);
    void showBlow(Player* viewer, const Creature* attacker, Creature* target, const Position& targetPos,
                  fight_t fightType, int shotKind, const CreatureState& result);
    // One tick's attacks: burst arrows, then a wand or else a poison arrow,
    // then the blow.
    void attackOnce(Creature* attacker, Creature* target);
    // Follows the target in chase mode, and stops following without it.
    void chaseStep(Player* player, const Creature* target);

public:
    // Player killing, skulls and bans. Caller holds gameLock.
    //
    // After a hit of a player on a player in a pvp world (killed: the
    // target's health is 0 or less after it). Nothing between one player,
    // players with any access or members of one party. The aggressor is
    // locked out of protection zones; an attack marks it white (the target
    // unmarked for it) or yellow towards the target (a white or red target
    // that never attacked it) and keeps its fight and skull times at least
    // at "pzlocked"; a kill of an unmarked player is unjustified: the murder
    // warning, then a white skull, a red one at "redskull" kills and the
    // automatic ban at "redskullban"; a killed white player, or one yellow
    // to its killer, loses its skull. The victim's lists are emptied.
    void onPvP(Creature* attacker, Creature* target, bool killed);
    // Shows the player's skull to the players who see its square on any
    // floor; a yellow skull only to the players it is yellow to.
    void Skull(Player* player);
    // A skulled player's skull time is at least its fight time and, unless
    // the skull is red, its fight time at least its skull time.
    void checkSkullTime(Player* player);
    // Bans the character and kicks it (leaving the world saves the record).
    // The length is the number of days the comment starts with (0 without
    // one; "deletion" marks the character deleted instead), "pkbandays" for
    // the player-killing reason; a character already holding a final warning
    // is marked deleted. The end is clamped to the largest 32-bit time, so a
    // long ban never wraps into the past. With ipBan the player's address (if
    // known) joins bannedIPs. Nothing without a player.
    void banPlayer(Player* player, std::string reason, std::string action, std::string comment, bool ipBan);

    // Start-up loads and saves of the world's own files. The record of
    // players online lives in record.xml: loadRecord is false when the file
    // is missing, malformed or not a record file (the record unchanged);
    // saveRecord writes it with the time of the save and returns once it is
    // written. The writes go through one writer thread in the order they
    // were asked for (a record waiting to be written gives way to a newer
    // one), so an older record never lands over a newer one; loadRecord
    // first waits for a write still queued.
    bool loadRecord();
    bool saveRecord();
    // The premium tiles of premmy.xml with their exits, appended to
    // premiumTiles; false when the file does not parse.
    bool getPremmyArea();

    // ---- Premium days, rule-violation reports and the VIP list by name ----
    // Counts the days since the account was last counted off its premium
    // days and sets the player's premium flag from what is left; the account
    // is saved only when the player's own account was read. Takes xmlmutex
    // itself, across the read and the save (which goes to the stores'
    // writer); the login calls it without the game lock.
    void countPremmy(Player* player);
    // Files a report in the first free slot of the 15 (channel 80 + slot,
    // the reporter its member) and tells the staff online; staff, and
    // everyone while all slots are taken, get 0xB1 and a refusal instead.
    // Takes the game lock.
    void OnPlayerDoReport(Player* player, std::string text);
    // Adds the character of that name (any letter case) to the first free
    // VIP slot under the name its file spells, and sends the entry; refuses
    // an unknown name, a name already listed and a full list with a cancel
    // line. The character's file is read off the game lock, as a file job
    // (filejobs.h); the rest takes the game lock.
    void playerAddVip(Player* player, const std::string& name);
    // The rest of playerAddVip once the file was read: the name the file
    // gives (empty: none), nothing when it does not parse. Takes the game
    // lock.
    void addVipNamed(Player* player, const std::string& name, const std::optional<std::string>& stored);
    // Empties VIP slot id - 1; any id outside 1 to the list's size does
    // nothing. Takes the game lock.
    void playerRemoveVip(Player* player, uint32_t id);

    // ---- Non-player characters of the world ----
    // Reads world/npc.xml (root npclist) and makes and places each npc
    // element's character (name, x, y, z), turned to its dir (0 to 7) after
    // placing when the element has one. False when the file is missing or
    // not an npc list, and at the first character that finds no square
    // ("Could not place " + name + "!"); those placed before it stay.
    bool loadNpcs();
    // Makes the character of npc/<name>.xml and places it there; false, and
    // nothing made, when no square takes it. Takes the game lock.
    bool addNpc(const std::string& name, int x, int y, int z);

    // The full save: every player online, the guilds, the houses and the
    // login queue, with its console lines; takes the game lock.
    void serverSave();
    // The last step of a shutdown: the world closes to everyone below the
    // staff level, every player online is kicked once in list order (which
    // takes it out of the world and writes its character file), the full
    // save runs and its files are written, every monster still in the world
    // leaves it (releaseMonstersAtStop), ":: shutdown..." is printed and a
    // second passes. Takes the game lock; the caller that ends the process
    // keeps it held, so no other world operation runs after the save.
    void shutdownWorld();
    // Takes every monster out of the world and lets the world's references
    // go: those placed outside the spawns (talk commands, raids, summons)
    // are then released, the spawned ones when their spawn gives back its
    // own reference at exit. Caller holds gameLock.
    void releaseMonstersAtStop();
    // The players online below the staff level; true.
    bool playerSave();
    bool houseSave();
    bool guildSave();
    // The periodic saves: each does its save under the game lock and
    // queues its next run after the minutes its key gives then.
    void autoServerSave();
    void autoPlayerSave();
    void autoHouseSave();
    void autoguildSave();

    // ---- Spells said aloud ----
    // Casts the instant spell that a spoken line names, when the speaker may:
    // the words are the text before the first double quote without its last
    // character (the whole text without a quote), lower-cased; the parameter
    // is the text after the quote. "utani hur" needs a premium account.
    // Staff and non-players reach every instant spell, other players only
    // those of their vocation, at their magic level and, with "learnspells"
    // (read once, default "yes"), learned. True once a script was run,
    // whatever it answered. Takes the game lock.
    bool creatureSaySpell(Creature* creature, const std::string& text);

private:
    // "learnspells" as the first spoken spell read it: 1 yes, 0 no, -1
    // not read yet.
    int learnSpellsRule = -1;

public:
    // Speech. A plain line (class 1) is heard on the speaker's floor within
    // 9 by 7 squares, players first, as spoken. A player's line first meets
    // the talk words handled in code, then the command tags, then the words
    // after them and checkSpell; a word that ends the line is heard by
    // nobody.
    void creatureSay(Creature* creature, SpeakClasses type, const std::string& text);
    // Within one square the text, beyond it "pspsps"; 9 by 7, own floor.
    void creatureWhisper(Creature* creature, const std::string& text);
    // Upper-cased, 18 by 14 over the floors in view; exhaustion applies.
    void creatureYell(Creature* creature, std::string& text);
    // A private line to the online player of that name.
    void creatureSpeakTo(Creature* creature, SpeakClasses type, const std::string& receiver,
                         const std::string& text);
    void creatureTalkToChannel(Player* player, SpeakClasses type, std::string& text, unsigned short channelId);
    void creatureMonsterYell(Creature* monster, const std::string& text);
    // Staff only: every player online hears it.
    void creatureBroadcastMessage(Creature* creature, const std::string& text);
    void globalMsg(MessageClasses mclass, const std::string& text);
    void globalMsg(const std::string& text);
    // A raid's announcement: class 19 with a line feed.
    void creatureBroadcastEvent(const std::string& text);
    // An effect for the players who see the square (several floors), or only
    // those on its floor.
    void sendMagicEffect(const Position& pos, unsigned char type);
    void spectatorEffect(const Position& pos, unsigned char type);
    void globalMagicEffect(const Position& pos, unsigned char type);

    // The first characters of the talk commands; a spoken line that begins
    // with one of them is a command.
    void addCommandTag(std::string tag);
    void resetCommandTag();
    const std::vector<std::string>& getCommandTags() const { return commandTags; }

    // ---- Words handled in code (talkwords.cpp, spellwords.cpp, housewords.cpp)
    // Account services, a staff restart, credits, version and voting, spell
    // words with fixed costs, the house words, summoning and finding a player
    // by name. None takes the game lock: creatureSay holds it.
    //
    // The words of a speaking player that reach the end of the speech
    // operation: the house words, `utevo res "` and `exiva "`. The class is
    // not looked at. Caller holds gameLock.
    void checkSpell(Player* player, SpeakClasses type, std::string text);
    // A monster of that kind placed in front of the player (or nearby) as
    // its summon; false, and nothing made, when the kind does not load or no
    // square takes it. Caller holds gameLock.
    bool placeSummon(Player* player, const std::string& name);
    // Where a target lies seen from the finder, dx, dy and dz being the
    // target's coordinates minus the finder's: " is to the north." and the
    // like.
    static std::string exivaPhrase(int dx, int dy, int dz);

private:
    // Steps 1 to 5 of creatureSay: false when a word or a command ended the
    // line, which nobody then hears. Caller holds gameLock.
    bool sayHandledInCode(Creature* creature, SpeakClasses type, const std::string& text);
    // The talk-command dispatch of a line that begins with a command tag:
    // true when a command ran (or refused a staff member), so that nobody
    // hears the line. Caller holds gameLock.
    bool sayCommand(Creature* creature, const std::string& text);
    // The talk words before (first) or after the command tags: false when
    // one of them ended the line. Caller holds gameLock.
    bool sayWords(Player* player, const std::string& lower, const std::string& text, bool beforeCommands);
    // utevo res ", exiva " and the house words (true when the line was
    // one of them); see checkSpell.
    // Caller holds gameLock.
    void summonWords(Player* player, const std::string& name);
    void exivaWords(Player* player, std::string name);
    bool houseWords(Player* player, const std::string& text);
    void buyHouse(Player* player);
    void sendOutOfHouse(Player* player, const std::string& name);

public:
    // ---- End of the words handled in code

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

    // ---- The account manager's dialogues (accountmanager.cpp) -------------
    // They touch only the speaker's own dialogue fields and answer the
    // speaker alone; the files they make are made off the game lock, as
    // file jobs (filejobs.h), and the answer of such a line comes once they
    // are made. Every line first goes back to its speaker as its own
    // speech. They run on the network threads under the game lock, or on a
    // connection's own thread without it.
    // One line said by the manager character: the new-account dialogue.
    void accCreator(Player* player, std::string& text);
    // One line said by a placeholder character: the new-character dialogue.
    void accManager(Player* player, std::string& text);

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
    // The health, mana and soul a sleeper regains for the time away.
    void bedRegain(Player* player);
    // A player's share of its think: mute and trade timers, light, idle
    // kick, boots, ring, light item, skull, chameleon disguise, skull time,
    // food with regeneration, stats.
    // False when the player was kicked meanwhile. Caller holds gameLock.
    bool checkPlayerUpkeep(Player* player, Tile* tile, int interval);
    // The fight timer runs down; the protection-zone lock ends with it.
    // Caller holds gameLock.
    void checkPlayerFightTimer(Player* player, int interval);

    // ---- The creature check's other steps ----
    // Those answering bool answer false when the creature left the world
    // meanwhile (a death by a condition, a drunk step into harm): the check
    // then has nothing more to run for it. All: caller holds gameLock.
    //
    // The invisibility and disguise counters age by one a check; either
    // reaching 0 ends the item look.
    void checkLookCounters(Creature* creature);
    // A chameleon disguise runs down; the spectators are told the outfit at
    // each check while it lasts and once when it ends.
    void checkPlayerChameleon(Player* player, int interval);
    // A drunk player not wearing the steady ring hiccups and staggers a
    // square on most checks.
    bool checkPlayerDrunkenness(Player* player, int interval);
    // Exhaustion, mana shield, haste and the invisibility ring.
    void checkPlayerTimers(Player* player, int interval);
    // The same for creatures other than players.
    void checkCreatureTimers(Creature* creature, int interval);
    // The first condition of each of energy, fire, poison and paralysis;
    // elapsed is the time the think says has passed.
    bool checkConditions(Creature* creature, int elapsed);
    // A damage condition hurts at the creature's square as its owner (or no
    // one, when the owner is gone) and goes once used up.
    bool fireCondition(Creature* creature, attacktype_t type, int elapsed);
    // Paralysis slows to 100 while it fires; its last firing gives the
    // normal speed back.
    void checkParalysis(Creature* creature, int elapsed);
    // What a viewer of a cast is shown of those who gained from a death.
    void showGainers(Player* viewer, Creature* target, const CreatureState& state);
    void scheduleMuteDecay(uint32_t playerId, long delay);
    // The players who see a change in an open container.
    std::vector<Player*> containerAudience(Player* player, const Container* container);
    std::vector<Thing*> toReleaseThings;

    // The indexes kept beside the registries as players enter and leave, so
    // that a login costs the same however many players are online.
    // Files the player in them (its VIP names are read now) and takes it
    // out again. Caller holds gameLock.
    void fileLoginIndexes(Player* player);
    void unfileLoginIndexes(uint32_t id);
    // Players in the world by address, and the address each was counted
    // under.
    std::unordered_map<uint32_t, size_t> playersAtAddress;
    std::unordered_map<uint32_t, uint32_t> addressOfPlayer;
    // A VIP name exactly as listed, to the players in the world who list it
    // by id; and the names each player was filed under there.
    std::unordered_map<std::string, std::map<uint32_t, Player*>> vipListeners;
    std::unordered_map<uint32_t, std::vector<std::string>> vipNamesFiled;
    // Writes record.xml off the game lock.
    RecordFileWriter recordWriter;
    // The beds file's entries in file order, as loaded and as last written,
    // and whether a beds file was read at all. Guarded by gameLock.
    std::vector<BedEntry> beds;
    bool bedsRead = false;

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
    // Every queued task, out of the queue in due order (and every id
    // forgotten with forgetIds), for the drivers without a scheduler thread.
    std::vector<SchedulerTask*> takeQueuedTasks(bool forgetIds);
    // The scheduler thread's wait for the top task to fall due (false once
    // the thread is to stop; due tells whether one now is), and the taking of the top task when it is due
    // (null when none is; run false for a cancelled one).
    bool waitForDueTask(bool& due);
    SchedulerTask* takeDueTask(bool& run);
    // Whether the queued task is still the one recorded under its id (not
    // stopped, nor an id given twice); takes it off the record when it is.
    // Caller holds eventLock.
    bool claimTask(SchedulerTask* task);
    // The last event id handed out.
    uint32_t eventIdCount = 1000;

public:
    // The accounts waiting while the world is full.
    LoginQueue loginQueue;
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
// Address and mask pairs refused at login; appended to under the game lock
// by the ban operations.
extern std::vector<std::pair<uint32_t, uint32_t>> bannedIPs;

#endif

// The in-game requests of clients in the sample world, served as the server
// serves them: each client logs in through the server's login steps on a
// socket pair, and from then on the network layer serves its connection
// (its framing, Protocol76::serveMessage, the steps and throws parked until
// their time, file work answered when done, the end of the socket, a
// takeover by a new client), while the world's timed tasks (walks, creature
// thinks and fights, non-player characters' answers, decay) run as they
// fall due. One thread does it all, round by round: the network layer has
// no thread of its own here, and the scheduler's due tasks run between its
// rounds on a world's clock that stands still but for the time the input
// lets pass, which it then passes at once, so that an input does the same
// however fast it runs.
//
// The input is a byte choosing the world (bit 0: with the non-player
// characters, bit 1: with the spawns' monsters, bit 2: the network layer's
// batches bounded tightly), then operations. Each is a
// byte whose value chooses the operation (value % OPERATION_COUNT) and the
// client slot (value / OPERATION_COUNT % SLOT_COUNT), then its arguments:
//   request   a text (a byte of length, then the body): the body framed by
//             its 16-bit length, sent on the slot's connection
//   raw       a text: sent as it is (frames in pieces, bad lengths)
//   wait      a byte: (byte + 1) * 100 ms of the world pass
//   login     a byte: the slot's client (its old one goes away) logs in as
//             character byte % CHARACTER_COUNT, from a gamemaster's client
//             for a byte of 0x80 or more; one in the world is taken over
//   close     the slot's client goes away
//   login as  an account number (4 bytes), a name and a password (texts):
//             a login as anybody, e.g. an account made in the same input
//   flood     a byte and a text: the text (byte + 1) times, as it is
// A slot that sends before any login logs in as its own character first.
// After each operation OPERATION_MS of the world pass (in the world of
// tight batches, after each but a request, raw bytes or a flood).
//
// Each input starts from the same world: the characters' ids are the same
// in every input (requests name them: trades, parties, attacks, channel
// invitations), the non-player characters and monsters it asks for come
// afresh, the random rolls come in the same order, and the world's shutdown
// and restart leave the process running.
// At its end every client goes away, the characters still in the world
// leave, every creature leaves, what the input left on the map goes and the
// map's own items are put back as they were, the queued tasks are dropped,
// the world's state is put back and the files are restored. The network
// layer (each input has its own), the sockets and the file worker's jobs
// are done with within the input, so that nothing piles up from one input
// to the next and libFuzzer's leak check after each input stays on.
//
// Not put back: the sanitizer build's table of the dynamic types it has
// lately checked (-fsanitize=vptr; 128 entries, chosen by a hash of the
// class's virtual table address). It decides only which of the check's own
// blocks an input reaches (the table's hit, or the call that looks the type
// up), never what the server does; those blocks are half the edges of
// protocol76.cpp. As the addresses change with every process, the corpus
// replayed one input to a process reaches more of those blocks than the
// corpus replayed in one process, and no more of the server's own code;
// with the same addresses in both (setarch -R) the two reach the same.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "accountmanager.h"
#include "filejobs.h"
#include "fuzzinput.h"
#include "game.h"
#include "item.h"
#include "kvsysnet.h"
#include "map.h"
#include "md5.h"
#include "networkmessage.h"
#include "player.h"
#include "sampleworld.h"
#include "spawn.h"
#include "tile.h"
#include "tools.h"

namespace {

struct Character {
    uint32_t account;
    const char* name;
    const char* password;
};
// A placeholder character of an account of its own, made in the world's
// copy: the account manager's character dialogue is its.
constexpr uint32_t PLACEHOLDER_ACCOUNT = 700000;
const char* const PLACEHOLDER_PASSWORD = "placeholder";
// Slot i logs in as character i when it sends first.
const Character CHARACTERS[] = {
    {111111, "Gamemaster Quill", "quellmark1"},
    {222222, "Aldric", "quellmark2"},
    {555555, "Kesh the Acc Manager", "newcomer"},
    {PLACEHOLDER_ACCOUNT, "700000", PLACEHOLDER_PASSWORD},
    {222222, "Mirela", "quellmark2"},
    {333333, "Brann", "quellmark3"},
};
constexpr size_t CHARACTER_COUNT = sizeof CHARACTERS / sizeof CHARACTERS[0];
constexpr size_t SLOT_COUNT = 5;

enum Operation { REQUEST, RAW, WAIT, LOGIN, CLOSE, LOGIN_AS, FLOOD, OPERATION_COUNT };

// World time that passes after each operation, and the most an input may
// let pass in all (its waits beyond are cut short), so that no input runs
// the world for long.
constexpr int64_t OPERATION_MS = 10;
constexpr int64_t INPUT_WORLD_MS = 180000;
// The world time in which the end of an input lets the clients' connections
// end by themselves before the characters still there are made to leave.
constexpr int64_t PARTING_MS = 1000;

// The world an input chooses with its first byte.
constexpr uint8_t WITH_NPCS = 1;
constexpr uint8_t WITH_SPAWNS = 2;
// A batch that serves few messages, and a connection several messages in
// one batch, and what requests (and raw bytes and floods) send reaching the
// server together, several clients' at once, when the next operation of
// another kind (a wait, a login, a close) lets time pass: the server's
// bounds are far above what a few clients send at once, and this way what
// a batch leaves for the next, in front of what became ready meanwhile, is
// served too.
constexpr uint8_t TIGHT_BATCHES = 4;
constexpr int TIGHT_BATCH_MESSAGES = 2;
constexpr int TIGHT_CONNECTION_MESSAGES = 3;

struct Slot {
    // The client's end of its connection (non-blocking); -1 for none.
    int client = -1;
};

// What the loaded world was like, for every input to start from.
struct Start {
    // The last creature number handed out: the characters take the next
    // ones, whoever enters first, then whatever is placed.
    uint32_t autoId = 0;
    enum_world_type worldType = WORLD_TYPE_PVP;
    unsigned char lightLevel = 0;
    int lightState = 0;
    int lightHour = 0;
    std::vector<std::pair<uint32_t, uint32_t>> bannedIPs;
    int maxPlayers = 0;
    // The most players online at once (the record each login may break).
    int playersRecord = 0;
};

Start& start()
{
    static Start value;
    return value;
}

// The network layer of the input under way. Each input has one of its own,
// made with it and gone at its end, so that none of a layer's state (its
// sockets, timers and buffers) outlives the input.
KVSYS_NET_LAYER*& currentLayer()
{
    static KVSYS_NET_LAYER* net = nullptr;
    return net;
}

KVSYS_NET_LAYER& layer()
{
    return *currentLayer();
}

std::unique_ptr<KVSYS_NET_LAYER> makeLayer(uint8_t kind)
{
    KVSYS_NET_LAYER::Options options;
    options.threads = 0;
    options.maxBody = NetworkMessage::MAX_RECEIVED_BODY;
    if (kind & TIGHT_BATCHES) {
        options.maxBatchMessages = TIGHT_BATCH_MESSAGES;
        options.maxConnectionMessages = TIGHT_CONNECTION_MESSAGES;
    }
    options.clockMs = [] { return KVSYS_WORLD_TIME(); };
    return std::make_unique<KVSYS_NET_LAYER>(g_game.gameLock, [] { g_game.flushSendBuffers(); }, options);
}

// The map as it was loaded, square by square: its own items and the kind
// each had, and the kind of its ground (a floor plate stepped on gets a new
// ground of another kind).
struct Square {
    Tile* tile;
    std::vector<std::pair<Item*, uint16_t>> items;
    uint16_t ground = 0;
};

std::vector<Square>& squares()
{
    static std::vector<Square> all;
    return all;
}

// The map's squares are looked for within this many squares of the grid's
// corner on every floor: the sample map lies well inside it.
constexpr int MAP_REACH = 1024;

void recordSquares()
{
    std::vector<const Tile*> tiles;
    for (int z = 0; z < 16; ++z) {
        tiles.clear();
        g_game.getMap()->getTiles(0, 0, static_cast<uint8_t>(z), MAP_REACH, MAP_REACH, tiles);
        for (const Tile* found : tiles) {
            if (!found)
                continue;
            Tile* tile = const_cast<Tile*>(found);
            Square square{tile, {}, tile->ground ? tile->ground->getID() : uint16_t{0}};
            for (int i = 0; i < tile->getThingCount(); ++i)
                if (Thing* thing = tile->getThingByStackPos(i); thing && thing->getItem())
                    square.items.emplace_back(thing->getItem(), thing->getItem()->getID());
            squares().push_back(std::move(square));
        }
    }
}

// What an input left on the map goes, houses included (what it dropped,
// threw or made: corpses, fields, splashes), and the map's own items that
// are still in their place and the grounds get back the kind they had
// (doors, levers and floor plates it switched). Caller holds gameLock.
void restoreSquares()
{
    for (Square& square : squares()) {
        Tile* tile = square.tile;
        if (tile->ground && square.ground != 0 && tile->ground->getID() != square.ground)
            tile->ground->setID(square.ground);
        std::vector<Item*> here;
        for (int i = 0; i < tile->getThingCount(); ++i)
            if (Thing* thing = tile->getThingByStackPos(i); thing && thing->getItem())
                here.push_back(thing->getItem());
        for (Item* item : here) {
            const auto recorded = std::find_if(square.items.begin(), square.items.end(),
                                               [item](const auto& entry) { return entry.first == item; });
            if (recorded == square.items.end()) {
                if (tile->removeThing(item)) {
                    item->isRemoved = true;
                    g_game.FreeThing(item);
                }
            } else if (item->getID() != recorded->second && item != tile->ground && tile->removeThing(item)) {
                item->setID(recorded->second);
                tile->addThing(item);
            }
        }
    }
}

// One input's run of the world.
class Run {
public:
    explicit Run(uint8_t kind) : kind(kind), net(makeLayer(kind))
    {
        currentLayer() = net.get();
        KVSYS_NET_USE(*net);
        populate();
    }

    void perform(FuzzInput& in)
    {
        const uint8_t code = in.integral<uint8_t>();
        Slot& slot = slots[(code / OPERATION_COUNT) % SLOT_COUNT];
        const size_t slotIndex = static_cast<size_t>(&slot - slots);
        switch (code % OPERATION_COUNT) {
        case REQUEST: {
            const std::string body = in.text(255);
            std::string frame;
            frame += static_cast<char>(body.size() & 0xFF);
            frame += static_cast<char>(body.size() >> 8);
            send(slot, slotIndex, frame + body);
            break;
        }
        case RAW:
            send(slot, slotIndex, in.text(255));
            break;
        case WAIT:
            passTime((in.integral<uint8_t>() + 1) * int64_t{100});
            break;
        case LOGIN: {
            const uint8_t choice = in.integral<uint8_t>();
            const size_t index = choice % CHARACTER_COUNT;
            const Character& character = CHARACTERS[index];
            login(slot, character.account, character.name, character.password, index, choice >= 0x80);
            break;
        }
        case CLOSE:
            hangUp(slot);
            break;
        case LOGIN_AS: {
            const uint32_t account = in.integral<uint32_t>();
            const std::string name = in.text(32);
            const std::string password = in.text(32);
            login(slot, account, name, password, CHARACTER_COUNT, false);
            break;
        }
        case FLOOD: {
            const size_t times = in.integral<uint8_t>() + size_t{1};
            const std::string text = in.text(255);
            std::string bytes;
            for (size_t i = 0; i < times; ++i)
                bytes += text;
            send(slot, slotIndex, bytes);
            break;
        }
        }
        const bool sends = code % OPERATION_COUNT == REQUEST || code % OPERATION_COUNT == RAW ||
                           code % OPERATION_COUNT == FLOOD;
        if (!sends || !(kind & TIGHT_BATCHES))
            passTime(OPERATION_MS);
    }

    // Every client goes away and every connection ends; then the world is
    // put back as it was.
    void finish()
    {
        for (Slot& slot : slots)
            hangUp(slot);
        budget = PARTING_MS * 4;
        passTime(PARTING_MS);
        // A character held for its fight, or with a takeover under way,
        // leaves as at a kick.
        {
            KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "fuzz requests");
            std::vector<Player*> online;
            for (const auto& entry : Player::listPlayer.list)
                online.push_back(entry.second);
            for (Player* player : online)
                if (!player->isRemoved)
                    g_game.removeCreature(player);
        }
        passTime(PARTING_MS);
        if (layer().connections() != 0)
            __builtin_trap();
        currentLayer() = nullptr;
        net.reset();
        putBack();
        waitForSockets();
        sampleworld::restoreStores();
        // Last: what the steps before left for later goes too.
        sampleworld::settle();
    }

private:
    // The creatures and timed work of a world just loaded.
    void populate()
    {
        {
            std::lock_guard<std::recursive_mutex> lock(AutoID::autoIDLock);
            AutoID::count = start().autoId + static_cast<uint32_t>(CHARACTER_COUNT + 1);
        }
        g_game.addEvent(makeTask(10000, [](Game* game) { game->checkDecay(10000); }));
        g_game.addEvent(makeTask(10000, [](Game* game) { game->checkLight(10000); }));
        if (kind & WITH_NPCS) {
            KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "fuzz requests");
            g_game.loadNpcs();
        }
        if (kind & WITH_SPAWNS) {
            for (Spawn* spawn : SpawnManager::spawns)
                spawn->startup();
            g_game.addEvent(makeTask(SpawnManager::CHECK_INTERVAL_MS, [](Game* game) {
                game->checkSpawns(SpawnManager::CHECK_INTERVAL_MS);
            }));
        }
    }

    void putBack()
    {
        if (kind & WITH_SPAWNS)
            for (Spawn* spawn : SpawnManager::spawns)
                spawn->releaseMonsters();
        {
            KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "fuzz requests");
            sampleworld::removeCreatures();
            restoreSquares();
            g_game.setGameState(GAME_STATE_NORMAL);
            g_game.setWorldType(start().worldType);
            g_game.restartPending = 0;
            g_game.lightLevel = start().lightLevel;
            g_game.lightState = start().lightState;
            g_game.lightHour = start().lightHour;
            bannedIPs = start().bannedIPs;
            g_game.playersRecord = start().playersRecord;
            // The login queue empty, as the sample's queue.xml has it at
            // start-up (a save rewrites the file): its entries carry the
            // wall clock's times, which differ from one input to the next,
            // and g_game has no other way to empty it.
            g_game.loginQueue.~LoginQueue();
            new (&g_game.loginQueue) LoginQueue();
        }
        g_game.setMaxPlayers(static_cast<unsigned int>(start().maxPlayers));
        waitForFileJobs();
    }

    // A login of the slot's client (its old one goes first), on a new
    // socket, served by the server's login steps; a character that enters
    // takes the number reserved for it.
    void login(Slot& slot, uint32_t account, const std::string& name, const std::string& password, size_t index,
               bool gamemasterClient)
    {
        hangUp(slot);
        sampleworld::SocketPair pair = sampleworld::makeSocketPair();
        NetworkMessage msg;
        msg.AddU16(0x020A);
        msg.AddByte(2);
        msg.AddU16(760);
        msg.AddByte(gamemasterClient ? 1 : 0);
        msg.AddU32(account);
        msg.AddString(name);
        msg.AddString(password);
        const std::string frame = framed(msg);
        if (::send(pair.client, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            __builtin_trap();
        sockets.push_back(pair.server);
        uint32_t before;
        {
            std::lock_guard<std::recursive_mutex> lock(AutoID::autoIDLock);
            before = AutoID::count;
            AutoID::count = start().autoId + static_cast<uint32_t>(index);
        }
        sampleworld::serveConnection(std::move(pair.server));
        {
            std::lock_guard<std::recursive_mutex> lock(AutoID::autoIDLock);
            AutoID::count = std::max(AutoID::count, before);
        }
        slot.client = pair.client;
        passTime(0);
    }

    void send(Slot& slot, size_t slotIndex, const std::string& bytes)
    {
        if (slot.client < 0) {
            const Character& character = CHARACTERS[slotIndex];
            login(slot, character.account, character.name, character.password, slotIndex, false);
        }
        // What the socket pair's buffers do not take at once goes as the
        // server reads; a connection the server ended takes nothing.
        size_t sent = 0;
        for (int round = 0; sent < bytes.size() && slot.client >= 0 && round < 1000; ++round) {
            const ssize_t put = ::send(slot.client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (put > 0)
                sent += static_cast<size_t>(put);
            else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break;
            else
                runDue();
        }
    }

    void hangUp(Slot& slot)
    {
        if (slot.client < 0)
            return;
        ::close(slot.client);
        slot.client = -1;
    }

    static std::string framed(const NetworkMessage& msg)
    {
        const int length = msg.getMessageLength();
        std::string frame;
        frame += static_cast<char>(length & 0xFF);
        frame += static_cast<char>(length >> 8);
        return frame + std::string(reinterpret_cast<const char*>(msg.getBuffer()) + 2, static_cast<size_t>(length));
    }

    // What the clients were sent, read off so that the server's writers
    // always find room.
    void drain()
    {
        char chunk[65536];
        for (Slot& slot : slots)
            while (slot.client >= 0 && ::read(slot.client, chunk, sizeof chunk) > 0) {
            }
    }

    // Runs what is due now until nothing is: the file worker's jobs finish
    // first (it is a thread of its own), then the world's due tasks, then a
    // round of the network layer.
    void runDue()
    {
        for (int round = 0; round < 100000; ++round) {
            waitForFileJobs();
            const bool ran = g_game.runDueTasks() > 0;
            const bool served = layer().runRound();
            drain();
            if (!ran && !served)
                return;
        }
        // A world that never comes to rest at one moment is a fault.
        __builtin_trap();
    }

    // The world's time passes by ms (within the input's budget), the clock
    // moving from one due time to the next.
    void passTime(int64_t ms)
    {
        ms = std::min(ms, budget);
        budget -= ms;
        const int64_t end = KVSYS_WORLD_TIME() + ms;
        runDue();
        for (;;) {
            int64_t next = g_game.nextTaskDue();
            const int64_t parked = layer().nextDueMs();
            if (parked >= 0 && (next < 0 || parked < next))
                next = parked;
            if (next < 0 || next > end)
                break;
            KVSYS_STEP_WORLD_CLOCK(next - KVSYS_WORLD_TIME());
            runDue();
        }
        KVSYS_STEP_WORLD_CLOCK(end - KVSYS_WORLD_TIME());
        runDue();
    }

    // The server's ends of the sockets go within the input: the socket
    // layer's writers let go of them once their client has gone.
    void waitForSockets()
    {
        for (const auto& socket : sockets)
            for (int round = 0; round < 1000000 && !socket.expired(); ++round)
                std::this_thread::yield();
        for (const auto& socket : sockets)
            if (!socket.expired())
                __builtin_trap();
    }

    const uint8_t kind;
    std::unique_ptr<KVSYS_NET_LAYER> net;
    Slot slots[SLOT_COUNT];
    std::vector<std::weak_ptr<KVSYS_SOCKET_OBJECT>> sockets;
    int64_t budget = INPUT_WORLD_MS;
};

void prepare(int* argc, char*** argv)
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    sampleworld::load(argc, argv);
    // A shutdown's or a restart's end leaves the world shut down, and the
    // input goes on; the end of the input opens it again.
    g_game.endProcess = [](int) {};
    // The placeholder's account and character, as the account manager
    // makes them.
    const std::string number = std::to_string(PLACEHOLDER_ACCOUNT);
    sampleworld::addStoredFile("data/accounts/" + number + ".xml",
                               accountmanager::newAccountFile(number, md5Hex(PLACEHOLDER_PASSWORD)));
    sampleworld::addStoredFile("data/players/" + number + ".xml", accountmanager::placeholderFile(number));
    KVSYS_STEP_WORLD_CLOCK(0);
    // The non-player characters and the spawns' monsters come afresh with
    // each input that asks for them.
    for (Spawn* spawn : SpawnManager::spawns)
        spawn->releaseMonsters();
    {
        KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "fuzz requests");
        sampleworld::removeCreatures();
    }
    sampleworld::settle();
    recordSquares();
    Start& s = start();
    s.autoId = AutoID::count;
    s.worldType = g_game.getWorldType();
    s.lightLevel = g_game.lightLevel;
    s.lightState = g_game.lightState;
    s.lightHour = g_game.lightHour;
    s.bannedIPs = bannedIPs;
    s.maxPlayers = g_game.maxPlayers;
    s.playersRecord = g_game.playersRecord;
}

// libFuzzer's entropic schedule keeps a weight for every feature of every
// input it runs; an input here reaches tens of thousands of features (a
// world's minutes), so that bookkeeping took three quarters of the time and
// a 20-second run did a few hundred inputs. This target runs without it
// unless its command line asks for it.
void addOwnOptions(int* argc, char*** argv)
{
    static const char ENTROPIC[] = "-entropic=";
    static char off[] = "-entropic=0";
    static std::vector<char*> args;
    if (!argc || !argv)
        return;
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], ENTROPIC, sizeof ENTROPIC - 1) == 0)
            return;
    args.assign(*argv, *argv + *argc);
    args.push_back(off);
    args.push_back(nullptr);
    *argv = args.data();
    ++*argc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    prepare(argc, argv);
    addOwnOptions(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    prepare(nullptr, nullptr);
    // The same rolls in every run of an input (damage, monsters' choices,
    // loot), so that what it reaches and what it finds come again.
    random_seed(1);
    FuzzInput in(data, size);
    Run run(in.integral<uint8_t>());
    while (!in.empty())
        run.perform(in);
    run.finish();
    return 0;
}

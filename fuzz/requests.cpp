// The in-game request parser on the sample world: three characters logged in
// as the server logs them in (the staff character Gamemaster Quill, Aldric
// for trades and parties, and the account manager for its dialogue), each on
// a connection that writes to one end of a socket pair. The input is a
// sequence of requests, each framed as [character][length][body] (the
// character byte taken modulo three), served one after the other as the
// connections' packet loops serve them, so that sequences (open a container
// and move from it, offer a trade and accept it, a talk command and its
// answer, the account manager's questions) are reached.
//
// Each input starts from the same world: each character logs in from the
// files as they were copied (with its first request, always with the same
// id), and afterwards logs out, every creature that
// came since (summons, placed monsters) leaves, loose items are cleaned
// away, the world's open/closed state, world type and restart flag are put
// back and the files are restored. Timed tasks are never run (there is no
// scheduler thread), and sleeps return at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fuzzinput.h"
#include "game.h"
#include "ioplayer.h"
#include "networkmessage.h"
#include "player.h"
#include "protocol76.h"
#include "sampleworld.h"

namespace {

struct Character {
    uint32_t account;
    const char* name;
};
const Character CHARACTERS[] = {
    {111111, "Gamemaster Quill"},
    {222222, "Aldric"},
    {555555, "Kesh the Acc Manager"},
};
constexpr size_t CHARACTER_COUNT = sizeof CHARACTERS / sizeof CHARACTERS[0];

struct Client {
    sampleworld::SocketPair pair;
    Protocol76* connection = nullptr;
    Player* player = nullptr;
};

// The creatures of the loaded world (its monsters and non-player
// characters), which stay; everything else leaves after an input.
std::set<uint32_t>& residents()
{
    static std::set<uint32_t> ids;
    return ids;
}

// The last creature number handed out when the world was loaded: each
// input's characters get the numbers after it, so that their ids (which
// requests name: trade, party, attack, channel invitations) are the same in
// every input.
uint32_t& startingAutoId()
{
    static uint32_t count = 0;
    return count;
}

enum_world_type& startingWorldType()
{
    static enum_world_type type = WORLD_TYPE_PVP;
    return type;
}

// As a game login enters: the character from its file, placed at its square.
// A character enters with its first request; its id is the same whichever
// enters first.
void enter(Client& client, size_t index)
{
    const Character& character = CHARACTERS[index];
    {
        std::lock_guard<std::recursive_mutex> lock(AutoID::autoIDLock);
        AutoID::count = startingAutoId() + static_cast<uint32_t>(index);
    }
    client.pair = sampleworld::makeSocketPair();
    client.connection = new Protocol76(client.pair.server);
    client.player = new Player(character.name, client.connection);
    client.player->useThing();
    client.player->setID();
    {
        // Creatures that come later take the numbers after the characters'.
        std::lock_guard<std::recursive_mutex> lock(AutoID::autoIDLock);
        AutoID::count = std::max<uint32_t>(AutoID::count, startingAutoId() + CHARACTER_COUNT);
    }
    if (IOPlayer::instance()->loadPlayer(client.player, character.name, character.account) ==
        PlayerLoadResult::Failed)
        __builtin_trap();
    client.player->ip = client.connection->getIP();
    int placeInQueue = -1;
    {
        KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "fuzz requests");
        if (!client.connection->ConnectPlayer(&placeInQueue))
            __builtin_trap();
    }
    g_game.flushSendBuffers();
}

// As the packet loop ends: the character leaves (saved), its thread's
// reference goes.
void leave(Client& client)
{
    {
        KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "fuzz requests");
        if (!client.player->isRemoved)
            g_game.removeCreature(client.player);
    }
    g_game.FreeThing(client.player);
}

void resetWorld()
{
    KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "fuzz requests");
    std::vector<Creature*> newcomers;
    for (const auto& entry : g_game.listCreature.list)
        if (!residents().count(entry.first))
            newcomers.push_back(entry.second);
    for (Creature* creature : newcomers)
        if (!creature->isRemoved)
            g_game.removeCreature(creature);
    g_game.cleanMap();
    g_game.setGameState(GAME_STATE_NORMAL);
    g_game.setWorldType(startingWorldType());
    g_game.restartPending = 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    sampleworld::load(argc, argv);
    static bool recorded = false;
    if (!recorded) {
        recorded = true;
        for (const auto& entry : g_game.listCreature.list)
            residents().insert(entry.first);
        startingWorldType() = g_game.getWorldType();
        startingAutoId() = AutoID::count;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LLVMFuzzerInitialize(nullptr, nullptr);
    Client clients[CHARACTER_COUNT];
    FuzzInput in(data, size);
    while (!in.empty()) {
        const size_t who = in.integral<uint8_t>() % CHARACTER_COUNT;
        Client& client = clients[who];
        if (!client.player)
            enter(client, who);
        const std::string body = in.text(255);
        // An empty message ends a connection's packet loop.
        if (body.empty())
            continue;
        NetworkMessage msg;
        std::copy(body.begin(), body.end(), msg.getBuffer() + 2);
        msg.setLength(static_cast<int>(body.size()) + 2);
        msg.setPosition(2);
        client.connection->parsePacket(msg);
        // Room for the next replies, without waiting for the writer thread.
        sampleworld::drain(client.pair, false);
    }

    for (Client& client : clients)
        if (client.player)
            leave(client);
    resetWorld();
    sampleworld::settle();
    for (Client& client : clients)
        if (client.player) {
            sampleworld::drain(client.pair);
            sampleworld::release(client.pair);
        }
    sampleworld::restoreStores();
    return 0;
}

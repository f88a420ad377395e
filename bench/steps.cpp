// Player step benchmark, run by hand on a Release build from the repository
// root:
//   build/bench_steps [data/items/items.kvb] [ROUNDS] [PLAYERS]
// It builds a world of 300 x 300 grass squares on floor 7 with a wall on
// about one square in forty and puts PLAYERS players (default 5000) on it,
// each with a real 7.6 connection that has no socket: every record the
// world sends is built and buffered as for a client, and the flush finds no
// socket to hand it to. Then, for ROUNDS rounds (default 10), every player
// steps to a random neighbouring square, each step followed by the flush a
// client's packet ends with, as the game lock would see it. It prints the
// mean time of a step (the world's work per step served, all spectators'
// records included) and the records' bytes per step, whose checksum tells
// two builds that send the same bytes apart from two that do not.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchworld.h"
#include "game.h"
#include "item.h"
#include "luascript.h"
#include "map.h"
#include "player.h"
#include "protocol76.h"
#include "tile.h"

namespace {

constexpr int SIDE = 300;
constexpr unsigned short GRASS = 4526;
constexpr unsigned short WALL = 1026;

using bench::Clock;
using bench::micros;
using bench::write;

// A connection without a socket that sums up what it would have sent.
struct CountingProtocol : Protocol76 {
    CountingProtocol() : Protocol76(nullptr) {}
    void flushOutputBuffer() override
    {
        const NetworkMessage& out = pendingOutput();
        const uint8_t* bytes = out.getBuffer() + 2;
        for (int i = 0; i < out.getMessageLength(); ++i)
            checksum = checksum * 1099511628211ull + bytes[i];
        sent += static_cast<uint64_t>(out.getMessageLength());
        Protocol76::flushOutputBuffer();
    }
    static inline uint64_t sent = 0;
    static inline uint64_t checksum = 14695981039346656037ull;
};

} // namespace

int main(int argc, char** argv)
{
    const std::string itemsPath = argc > 1 ? argv[1] : "data/items/items.kvb";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const int count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5000;
    const bench::WorldFolder folder("bench_steps");
    if (folder.dir.empty() ||
        !write(folder.dir + "/config.lua", "datadir = \"" + folder.dir + "/\"\naccessprotect = 3\n") ||
        !write(folder.dir + "/map.xml", "<map width=\"300\" height=\"300\"/>")) {
        std::fprintf(stderr, "cannot write the world files\n");
        return 1;
    }
    if (Item::items.loadFromKvb(itemsPath) != 0) {
        std::fprintf(stderr, "cannot load %s\n", itemsPath.c_str());
        return 1;
    }
    if (!g_config.OpenFile((folder.dir + "/config.lua").c_str()))
        return 1;
    std::freopen("/dev/null", "w", stdout);
    if (g_game.loadMap(folder.dir + "/map.xml", "XML") != 2)
        return 1;

    std::mt19937 random(17);
    bench::fillField(SIDE, GRASS, WALL, random);

    KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "bench");
    std::vector<Player*> players;
    while (players.size() < static_cast<size_t>(count)) {
        auto* player = new Player("Walker " + std::to_string(players.size()), new CountingProtocol);
        player->useThing();
        const Position pos(static_cast<int>(random() % SIDE), static_cast<int>(random() % SIDE), 7);
        if (bench::enter(player, pos))
            players.push_back(player);
        else
            player->releaseThing();
    }
    g_game.flushSendBuffers();
    CountingProtocol::sent = 0;

    const int sides[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    uint64_t steps = 0;
    uint64_t moved = 0;
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (Player* player : players) {
            const auto& side = sides[random() % 4];
            const Position from = player->pos;
            g_game.playerStep(player, Position(from.x + side[0], from.y + side[1], 7));
            g_game.flushSendBuffers();
            ++steps;
            moved += player->pos != from;
        }
    }
    const double total = micros(Clock::now() - start);
    std::fprintf(stderr,
                 "%d players, %d rounds: %llu steps (%llu taken)\n"
                 "a step: %.2f us of world work, %.0f bytes to the clients (checksum %016llx)\n",
                 count, rounds, static_cast<unsigned long long>(steps), static_cast<unsigned long long>(moved),
                 total / static_cast<double>(steps),
                 static_cast<double>(CountingProtocol::sent) / static_cast<double>(steps),
                 static_cast<unsigned long long>(CountingProtocol::checksum));
    folder.remove();
    std::_Exit(0);
}

// Monster hunting benchmark, run by hand on a Release build from the
// repository root:
//   build/bench_monsters [data/items/items.kvb] [ROUNDS]
// It builds a world of 200 x 200 grass squares on floor 7 with a wall on
// about one square in forty, puts 500 players without a client (every one
// stepping to a random neighbouring square once a round) and 2000 monsters
// of one melee kind on it, and then drives the monsters' two timed tasks by
// hand for ROUNDS rounds (default 40): in each round every think step and
// every attack tick that is queued runs once, as if its time had come (the
// step time is taken as passed). It prints the think steps a second of work
// and the mean time of a think step and of an attack tick, and how many
// monsters hunt at the end. The players' steps, which wake and steer the
// monsters through their hooks, are timed apart.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchworld.h"
#include "game.h"
#include "item.h"
#include "luascript.h"
#include "map.h"
#include "monster.h"
#include "player.h"
#include "protocol.h"
#include "tile.h"
#include "tools.h"

namespace {

constexpr int SIDE = 200;
constexpr int PLAYERS = 500;
constexpr int MONSTERS = 2000;
constexpr unsigned short GRASS = 4526;
constexpr unsigned short WALL = 1026;

using bench::Clock;
using bench::micros;
using bench::write;

// The run's data tree lives in a fresh folder of the temporary folder
// ($TMPDIR, else /tmp), removed again however the run ends.

// The data tree of the run: the configuration and the one monster kind.
bool makeWorldFiles(const std::string& dir)
{
    mkdir((dir + "/monster").c_str(), 0755);
    return write(dir + "/config.lua", "datadir = \"" + dir + "/\"\naccessprotect = 3\ndist = \"1000\"\n") &&
           write(dir + "/map.xml", "<map width=\"200\" height=\"200\"/>") &&
           write(dir + "/monster/hunter.xml",
                 "<monster name=\"Hunter\" experience=\"20\" speed=\"220\">"
                 "<health now=\"500\" max=\"500\"/><look type=\"21\" corpse=\"3128\"/>"
                 "<attacks><attack type=\"melee\" mindamage=\"0\" maxdamage=\"8\"/></attacks>"
                 "<voices><voice sentence=\"Grr!\"/></voices></monster>");
}

} // namespace

int main(int argc, char** argv)
{
    const std::string itemsPath = argc > 1 ? argv[1] : "data/items/items.kvb";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    const bench::WorldFolder folder("bench_monsters");
    if (folder.dir.empty() || !makeWorldFiles(folder.dir)) {
        std::fprintf(stderr, "cannot write the world files\n");
        return 1;
    }
    const std::string& dir = folder.dir;
    if (Item::items.loadFromKvb(itemsPath) != 0) {
        std::fprintf(stderr, "cannot load %s\n", itemsPath.c_str());
        return 1;
    }
    if (!g_config.OpenFile((dir + "/config.lua").c_str())) {
        std::fprintf(stderr, "cannot read the configuration\n");
        return 1;
    }
    std::freopen("/dev/null", "w", stdout);
    if (g_game.loadMap(dir + "/map.xml", "XML") != 2)
        return 1;

    std::mt19937 random(17);
    bench::fillField(SIDE, GRASS, WALL, random);
    const auto anywhere = [&] {
        return Position(static_cast<int>(random() % SIDE), static_cast<int>(random() % SIDE), 7);
    };

    KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "bench");
    std::vector<Player*> players;
    while (players.size() < static_cast<size_t>(PLAYERS)) {
        auto* player = new Player("Runner " + std::to_string(players.size()), new Protocol);
        player->useThing();
        player->health = player->healthMax = 1000000000;
        player->level = 20;
        if (bench::enter(player, anywhere()))
            players.push_back(player);
        else
            player->releaseThing();
    }
    int placed = 0;
    while (placed < MONSTERS) {
        auto* monster = new Monster("Hunter", &g_game);
        if (!monster->isLoaded()) {
            std::fprintf(stderr, "the monster kind did not load\n");
            return 1;
        }
        if (bench::enter(monster, anywhere()))
            ++placed;
        else
            delete monster;
    }

    uint64_t thinks = 0;
    uint64_t ticks = 0;
    Clock::duration thinkTime{};
    Clock::duration tickTime{};
    Clock::duration stepTime{};
    uint64_t steps = 0;
    const int sides[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        for (Player* player : players) {
            const auto& side = sides[random() % 4];
            g_game.thingMove(player, player, static_cast<unsigned short>(player->pos.x + side[0]),
                             static_cast<unsigned short>(player->pos.y + side[1]), 7, 1);
            ++steps;
        }
        g_game.flushSendBuffers();
        stepTime += Clock::now() - start;

        // A copy of the ids: a think may take a monster out of the world.
        std::vector<uint32_t> ids;
        ids.reserve(Monster::listMonster.list.size());
        for (const auto& entry : Monster::listMonster.list)
            ids.push_back(entry.first);
        for (uint32_t id : ids) {
            Monster* monster = Monster::listMonster.list.count(id) ? Monster::listMonster.list[id] : nullptr;
            if (!monster || monster->eventCheck == 0)
                continue;
            g_game.stopEvent(monster->eventCheck);
            monster->lastMove = 0;
            start = Clock::now();
            g_game.checkCreature(id);
            thinkTime += Clock::now() - start;
            ++thinks;
        }
        for (uint32_t id : ids) {
            Monster* monster = Monster::listMonster.list.count(id) ? Monster::listMonster.list[id] : nullptr;
            if (!monster || monster->eventCheckAttacking == 0)
                continue;
            g_game.stopEvent(monster->eventCheckAttacking);
            start = Clock::now();
            g_game.checkCreatureAttacking(id);
            tickTime += Clock::now() - start;
            ++ticks;
        }
    }

    int hunting = 0;
    for (const auto& entry : Monster::listMonster.list)
        if (entry.second->getState() != STATE_IDLE)
            ++hunting;
    std::fprintf(stderr,
                 "%d monsters, %d players, %d rounds: %d monsters hunting at the end\n"
                 "think steps:  %llu, %.0f a second of work, %.1f us each (target: at most 50)\n"
                 "attack ticks: %llu, %.1f us each\n"
                 "player steps: %llu, %.1f us each\n",
                 MONSTERS, PLAYERS, rounds, hunting, static_cast<unsigned long long>(thinks),
                 thinks / (micros(thinkTime) / 1e6), micros(thinkTime) / static_cast<double>(thinks),
                 static_cast<unsigned long long>(ticks), micros(tickTime) / static_cast<double>(ticks),
                 static_cast<unsigned long long>(steps), micros(stepTime) / static_cast<double>(steps));
    // The world is left as it is: tearing down thousands of creatures would
    // only cost time. Its folder is not.
    folder.remove();
    std::_Exit(0);
}

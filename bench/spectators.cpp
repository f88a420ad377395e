// Spectator search benchmark, run by hand on a Release build:
//   build/bench_spectators
// It builds a map of 1024 x 1024 squares on floor 7 with two partial floors
// above it (6 and 5, a quarter of the area each), puts 1000 creatures on it,
// and times Map::getSpectators for the range a step asks for: the box of the
// old and the new square with the view margins, every visible floor
// (Range(from, to), eight floors above ground). Two layouts:
//   spread  the creatures anywhere on floor 7 (about one in a thousand squares);
//   town    all of them in a 100 x 100 square, a tenth of them on floor 6
//           (about one on every ten squares: many in every range);
// and for each the cost of the step itself (the creature taken off its tile
// and put on the next), so the upkeep of any index shows beside the search.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <random>
#include <vector>

#include "../tests/creature_fixture.h"
#include "creature.h"
#include "map.h"
#include "tile.h"

namespace {

// A plain creature that only stands on squares, as the tests use it.
using BenchCreature = TestMonster;

constexpr int SIDE = 1024;
constexpr int CREATURES = 1000;
constexpr int SEARCHES = 200000;

double nanosPer(std::chrono::steady_clock::duration d, int count)
{
    return std::chrono::duration<double, std::nano>(d).count() / count;
}

void run(const char* label, int x0, int side, int upperShare)
{
    Map map;
    for (int x = 0; x < SIDE; ++x)
        for (int y = 0; y < SIDE; ++y) {
            map.setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7);
            if (x < SIDE / 2 && y < SIDE / 2)
                map.setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 6);
            if (x >= SIDE / 2 && y >= SIDE / 2)
                map.setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 5);
        }

    std::mt19937 random(15);
    auto coordinate = [&] { return x0 + static_cast<int>(random() % static_cast<uint32_t>(side)); };
    std::vector<std::unique_ptr<BenchCreature>> creatures;
    for (int i = 0; i < CREATURES; ++i) {
        creatures.push_back(std::make_unique<BenchCreature>());
        const int z = static_cast<int>(random() % 100) < upperShare ? 6 : 7;
        Position pos(coordinate(), coordinate(), z);
        // Floor 6 covers only the north-west quarter.
        if (!map.getTile(pos))
            pos.z = 7;
        map.getTile(pos)->addThing(creatures.back().get());
        creatures.back()->pos = pos;
    }

    // The steps: a creature and a neighbouring square, chosen beforehand.
    struct Step {
        BenchCreature* creature;
        int dx, dy;
    };
    std::vector<Step> steps;
    for (int i = 0; i < SEARCHES; ++i) {
        const uint32_t dir = random() % 4;
        steps.push_back({creatures[random() % CREATURES].get(), dir == 0 ? 1 : dir == 1 ? -1 : 0,
                         dir == 2 ? 1 : dir == 3 ? -1 : 0});
    }

    size_t found = 0;
    auto start = std::chrono::steady_clock::now();
    for (const Step& step : steps) {
        const Position& from = step.creature->pos;
        std::list<Creature*> spectators;
        map.getSpectators(Range(from, Position(from.x + step.dx, from.y + step.dy, from.z)), spectators);
        found += spectators.size();
    }
    const double searchNs = nanosPer(std::chrono::steady_clock::now() - start, SEARCHES);

    start = std::chrono::steady_clock::now();
    int moved = 0;
    for (const Step& step : steps) {
        Creature* creature = step.creature;
        Position to(creature->pos.x + step.dx, creature->pos.y + step.dy, creature->pos.z);
        Tile* target = map.getTile(to);
        if (!target)
            continue;
        map.getTile(creature->pos)->removeThing(creature);
        target->addThing(creature);
        creature->pos = to;
        ++moved;
    }
    const double moveNs = nanosPer(std::chrono::steady_clock::now() - start, moved);

    std::printf("%-7s getSpectators(step range): %8.0f ns a call, %.1f spectators a call; step (remove + add): %5.0f ns\n",
                label, searchNs, static_cast<double>(found) / SEARCHES, moveNs);
}

} // namespace

int main()
{
    run("spread", 0, SIDE, 0);
    run("town", 300, 100, 10);
    return 0;
}

// What the in-process benchmarks share: a scratch folder for the run's data
// tree, and putting a creature on the map the way entering the world does,
// without the login around it.
#ifndef QM_BENCH_BENCHWORLD_H
#define QM_BENCH_BENCHWORLD_H

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#include "game.h"
#include "item.h"
#include "map.h"
#include "monster.h"
#include "tile.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Writes a file of the run's data tree; false when it could not be written.
inline bool write(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// A folder made under TMPDIR (or /tmp) and removed with everything in it at
// the end; dir stays empty when it could not be made.
struct WorldFolder {
    explicit WorldFolder(const std::string& prefix)
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "_XXXXXX";
        if (mkdtemp(pattern.data()))
            dir = pattern;
    }
    ~WorldFolder() { remove(); }
    WorldFolder(const WorldFolder&) = delete;
    WorldFolder& operator=(const WorldFolder&) = delete;

    void remove() const
    {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }

    std::string dir;
};

// Grass on every square of a side by side field on floor 7, and a wall on
// about one square in forty.
inline void fillField(int side, unsigned short grass, unsigned short wall, std::mt19937& random)
{
    for (int x = 0; x < side; ++x)
        for (int y = 0; y < side; ++y) {
            Tile* tile = g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, grass);
            if (random() % 40 == 0) {
                Item* block = Item::CreateItem(wall, 0);
                block->pos = Position(x, y, 7);
                tile->addThing(block);
            }
        }
}

// Puts the creature on a free square and tells those around, as entering
// the world does (a monster through the world's own placement); false when
// the square does not take it.
inline bool enter(Creature* creature, const Position& at)
{
    Position pos = at;
    if (dynamic_cast<Monster*>(creature))
        return g_game.placeCreature(pos, creature, nullptr);
    Tile* tile = g_game.getTile(pos);
    if (!tile || tile->isBlocking(BLOCK_SOLID) != RET_NOERROR)
        return false;
    creature->pos = pos;
    tile->addThing(creature);
    creature->useThing();
    creature->setID();
    g_game.listCreature.addList(creature);
    creature->addList();
    creature->isRemoved = false;
    g_game.sendAddThing(nullptr, pos, creature);
    return true;
}

} // namespace bench

#endif

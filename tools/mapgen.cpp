// mapgen: writes a large KVBM map for load and speed trials.
//
//   mapgen WIDTH HEIGHT FLOORS OUT.kvbm [SEED]
//
// Every square from (0, 0) to (WIDTH-1, HEIGHT-1) on each of FLOORS floors
// gets a tile with a ground and, on average, one item; about one item in 250
// is a container with a few things inside. Floors are taken from the ground
// floor 7 downwards to 15, then upwards from 6 to 0 (FLOORS at most 16). The
// same arguments give the same bytes; SEED defaults to 1. The header names
// items version 1.3, that of the sample item set.
//
// The ids come from the sample item set (data/items/items.txt), chosen among
// types that take no count byte, so that no item table is needed here:
//   grounds     4526 grass (the readers vary it), 351 cobblestone, 405 wooden,
//               406 stone and 407 marble floor, 231 sand, 4691 dirt
//   items       walls 1026 and 1030; chairs 1646-1661, tables 1666-1677,
//               cushions and pillows 1694-1709, benches 3813-3820 and
//               furniture kits 3901-3938; fir and oak trees 2700, 2701;
//               bush 2767; iron sword 2413, rope 2120, shovel 2554
//   containers  depot chest 2594 and chest 1740 (capacities 30 and 15),
//               holding 1 to 5 of the sword, rope, shovel, fishing rod 2580,
//               copper key 2087 and spellbook 2175
//
// The map is built in memory and written at the end: a 1000x1000 map of one
// floor takes about 20 MB.

#include "mapsource.h"
#include "nodetree_writer.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// splitmix64: small, fast, and the same on every platform.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}

    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // 0 .. bound-1
    uint32_t below(uint32_t bound) { return static_cast<uint32_t>((next() >> 32) % bound); }

private:
    uint64_t state_;
};

struct Ranged {
    uint16_t first;
    uint16_t count;
};

// Plain items on the ground, each range drawn by its size.
constexpr Ranged GROUND_ITEMS[] = {
    {1026, 1}, {1030, 1}, {1646, 16}, {1666, 12}, {1694, 16}, {3813, 8},
    {3901, 38}, {2700, 2}, {2767, 1}, {2413, 1}, {2120, 1}, {2554, 1},
};

constexpr uint16_t CONTAINERS[] = {2594, 1740};
constexpr uint16_t CONTENTS[] = {2413, 2120, 2554, 2580, 2087, 2175};

// Grounds by weight: grass most of all.
struct WeightedGround {
    uint16_t id;
    uint32_t weight;
};
constexpr WeightedGround GROUNDS[] = {
    {4526, 60}, {351, 12}, {405, 8}, {406, 6}, {407, 4}, {231, 5}, {4691, 5},
};

uint16_t pickGround(Random& random)
{
    uint32_t total = 0;
    for (const WeightedGround& g : GROUNDS) {
        total += g.weight;
    }
    uint32_t roll = random.below(total);
    for (const WeightedGround& g : GROUNDS) {
        if (roll < g.weight) {
            return g.id;
        }
        roll -= g.weight;
    }
    return GROUNDS[0].id;
}

uint16_t pickFrom(const Ranged* ranges, size_t count, Random& random)
{
    uint32_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += ranges[i].count;
    }
    uint32_t roll = random.below(total);
    for (size_t i = 0; i < count; ++i) {
        if (roll < ranges[i].count) {
            return static_cast<uint16_t>(ranges[i].first + roll);
        }
        roll -= ranges[i].count;
    }
    return ranges[0].first;
}

bool parseArg(const char* text, uint64_t min, uint64_t max, uint64_t& value)
{
    const char* end = text + std::char_traits<char>::length(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    return text != end && ec == std::errc() && ptr == end && value >= min && value <= max;
}

// The floors in the order they are filled.
std::vector<uint8_t> floorList(uint32_t floors)
{
    std::vector<uint8_t> list;
    for (int z = 7; z <= 15 && list.size() < floors; ++z) {
        list.push_back(static_cast<uint8_t>(z));
    }
    for (int z = 6; z >= 0 && list.size() < floors; --z) {
        list.push_back(static_cast<uint8_t>(z));
    }
    return list;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::cerr << "usage: mapgen WIDTH HEIGHT FLOORS OUT.kvbm [SEED]\n";
        return 1;
    }
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t floors = 0;
    uint64_t seed = 1;
    if (!parseArg(argv[1], 1, 65536, width) || !parseArg(argv[2], 1, 65536, height)) {
        std::cerr << "mapgen: WIDTH and HEIGHT run from 1 to 65536\n";
        return 1;
    }
    if (!parseArg(argv[3], 1, 16, floors)) {
        std::cerr << "mapgen: FLOORS runs from 1 to 16\n";
        return 1;
    }
    if (argc == 6 && !parseArg(argv[5], 0, UINT64_MAX, seed)) {
        std::cerr << "mapgen: SEED is a number\n";
        return 1;
    }
    const std::string outPath = argv[4];

    auto started = std::chrono::steady_clock::now();
    Random random(seed);

    MapHeader header;
    header.description = "generated map " + std::to_string(width) + "x" + std::to_string(height) + ", " +
                         std::to_string(floors) + " floors, seed " + std::to_string(seed);
    header.itemsMajorVersion = 1;
    header.itemsMinorVersion = 3;

    NodeTreeWriter writer;
    KvbmMapWriter out(writer, header);
    MapTile tile;  // reused, so that its vectors keep their room
    uint64_t tileCount = 0;
    uint64_t itemCount = 0;
    for (uint8_t z : floorList(static_cast<uint32_t>(floors))) {
        // Tile area by tile area, so that each area is written once.
        for (uint64_t areaY = 0; areaY < height; areaY += 256) {
            for (uint64_t areaX = 0; areaX < width; areaX += 256) {
                for (uint64_t y = areaY; y < areaY + 256 && y < height; ++y) {
                    for (uint64_t x = areaX; x < areaX + 256 && x < width; ++x) {
                        tile.pos = MapPosition{static_cast<uint16_t>(x), static_cast<uint16_t>(y), z};
                        tile.ground = pickGround(random);
                        tile.pz = false;
                        tile.items.clear();
                        // 0, 1, 2 or 3 items with odds 30, 45, 20 and 5 in 100: one on average.
                        uint32_t roll = random.below(100);
                        int items = roll < 30 ? 0 : roll < 75 ? 1 : roll < 95 ? 2 : 3;
                        for (int i = 0; i < items; ++i) {
                            MapItem item;
                            if (random.below(250) == 0) {
                                item.id = CONTAINERS[random.below(2)];
                                uint32_t inside = 1 + random.below(5);
                                for (uint32_t k = 0; k < inside; ++k) {
                                    MapItem thing;
                                    thing.id = CONTENTS[random.below(std::size(CONTENTS))];
                                    item.contents.push_back(thing);
                                }
                                itemCount += inside;
                            } else {
                                item.id = pickFrom(GROUND_ITEMS, std::size(GROUND_ITEMS), random);
                                item.onTop = item.id == 1026 || item.id == 1030;  // the walls
                            }
                            tile.items.push_back(std::move(item));
                        }
                        itemCount += tile.items.size();
                        out.addTile(tile);
                        ++tileCount;
                    }
                }
            }
        }
    }
    out.finish();

    if (!writer.writeFile(outPath)) {
        std::cerr << "mapgen: cannot write " << outPath << "\n";
        return 1;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "mapgen: " << tileCount << " tiles, " << itemCount << " items written to " << outPath << " in "
              << seconds << " s\n";
    return 0;
}

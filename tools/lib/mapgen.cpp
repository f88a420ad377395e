// The map generator's work; tools/mapgen.cpp describes the maps.

#include "mapgen.h"

#include "mapsource.h"
#include "nodetree_writer.h"

#include <charconv>
#include <iterator>

namespace {

// splitmix64: small, fast, and the same on every platform.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}

    uint64_t next()
    {
        // The state moves by a fixed step and only the mixed copy is returned, so the sequence
        // depends on the seed and the number of draws alone. An added, dropped or reordered draw
        // changes every map made after it from the same seed.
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

// Stands for the ids first to first + count - 1.
struct Ranged {
    uint16_t first;
    uint16_t count;
};

// Plain items on the ground, each range drawn by its size.
constexpr Ranged GROUND_ITEMS[] = {
    {1026, 1}, {1030, 1}, {1646, 16}, {1666, 12}, {1694, 16}, {3813, 8},
    {3901, 38}, {2700, 2}, {2767, 1}, {2413, 1}, {2120, 1}, {2554, 1},
};

// Generated items are given no count, so the writer puts no count byte after these ids or those of
// GROUND_ITEMS.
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

// Walks the weights until the roll falls inside one. They add up to 100; a roll of 75 passes 60
// and 12, leaves 3, and lands on ground 405.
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
    // Not reached, because the roll is below the sum of the weights.
    return GROUNDS[0].id;
}

// Every single id is equally likely, since a range weighs as much as it has ids. A roll of 20 over
// GROUND_ITEMS passes 1, 1 and 16, leaves 2, and gives 1666 + 2 = 1668. The ranges must hold at
// least one id, or the draw would divide by zero.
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

// Takes digits only: from_chars skips no blanks and reads no minus sign into an unsigned value.
// value may be changed even when the result is false.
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
    // Ten floors give 7 to 15 and then 6; fewer than ten never go above floor 7.
    for (int z = 7; z <= 15 && list.size() < floors; ++z) {
        list.push_back(static_cast<uint8_t>(z));
    }
    // z is signed so that the countdown can pass 0 and end.
    for (int z = 6; z >= 0 && list.size() < floors; --z) {
        list.push_back(static_cast<uint8_t>(z));
    }
    return list;
}

}  // namespace

// The spawn file option may stand anywhere among the positional arguments, and the last one given
// wins. Sizes and path are stored only once everything has been checked, but the spawn file and
// seed may already be changed when a later check fails.
bool parseMapgenArgs(const std::vector<std::string>& args, MapgenOptions& options, std::string& problem)
{
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--spawn-file") {
            positional.push_back(args[i]);
            continue;
        }
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            problem = "mapgen: --spawn-file needs a file name";
            return false;
        }
        // Steps over the name as well, so that it is not taken for a positional argument.
        options.spawnFile = args[++i];
    }
    if (positional.size() != 4 && positional.size() != 5) {
        problem = "usage: mapgen WIDTH HEIGHT FLOORS OUT.kvbm [SEED] [--spawn-file NAME]";
        return false;
    }
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t floors = 0;
    if (!parseArg(positional[0].c_str(), 1, 65536, width) || !parseArg(positional[1].c_str(), 1, 65536, height)) {
        problem = "mapgen: WIDTH and HEIGHT run from 1 to 65536";
        return false;
    }
    if (!parseArg(positional[2].c_str(), 1, 16, floors)) {
        problem = "mapgen: FLOORS runs from 1 to 16";
        return false;
    }
    // Without a fifth argument the seed keeps the value options came with.
    if (positional.size() == 5 && !parseArg(positional[4].c_str(), 0, UINT64_MAX, options.seed)) {
        problem = "mapgen: SEED is a number";
        return false;
    }
    options.width = static_cast<uint32_t>(width);
    options.height = static_cast<uint32_t>(height);
    options.floors = static_cast<uint32_t>(floors);
    options.outPath = positional[3];
    return true;
}

// The draws for a tile come in a fixed order: ground, number of items, then each item with its
// contents.
MapgenCounts generateMap(const MapgenOptions& options, NodeTreeWriter& writer)
{
    Random random(options.seed);
    MapHeader header;
    header.description = "generated map " + std::to_string(options.width) + "x" + std::to_string(options.height) +
                         ", " + std::to_string(options.floors) + " floors, seed " + std::to_string(options.seed);
    header.spawnFile = options.spawnFile;
    header.itemsMajorVersion = 1;
    header.itemsMinorVersion = 3;

    MapgenCounts counts;
    // The constructor writes the header at once, so the header has to be complete here.
    KvbmMapWriter out(writer, header);
    MapTile tile;  // reused, so that its vectors keep their room
    for (uint8_t z : floorList(options.floors)) {
        // Tile area by tile area, so that each area is written once.
        for (uint64_t areaY = 0; areaY < options.height; areaY += 256) {
            for (uint64_t areaX = 0; areaX < options.width; areaX += 256) {
                // The counters are wider than a coordinate, so a size of 65536 can be reached and
                // ends the loop; the largest x or y cast below is 65535.
                for (uint64_t y = areaY; y < areaY + 256 && y < options.height; ++y) {
                    for (uint64_t x = areaX; x < areaX + 256 && x < options.width; ++x) {
                        tile.pos = MapPosition{static_cast<uint16_t>(x), static_cast<uint16_t>(y), z};
                        tile.ground = pickGround(random);
                        // The tile is reused, so each field has to be set or emptied again, or it
                        // would carry over from the square before.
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
                                // Contents are counted here, the container itself with the items
                                // of its tile below.
                                counts.items += inside;
                            } else {
                                item.id = pickFrom(GROUND_ITEMS, std::size(GROUND_ITEMS), random);
                                item.onTop = item.id == 1026 || item.id == 1030;  // the walls
                            }
                            tile.items.push_back(std::move(item));
                        }
                        counts.items += tile.items.size();
                        out.addTile(tile);
                        ++counts.tiles;
                    }
                }
            }
        }
    }
    // Closes the nodes still open; until then the writer holds an incomplete tree.
    out.finish();
    return counts;
}

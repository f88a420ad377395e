// mapgen: writes a large KVBM map for load and speed trials.
//
//   mapgen WIDTH HEIGHT FLOORS OUT.kvbm [SEED] [--spawn-file NAME]
//
// Every square from (0, 0) to (WIDTH-1, HEIGHT-1) on each of FLOORS floors
// gets a tile with a ground and, on average, one item; about one item in 250
// is a container with a few things inside. Floors are taken from the ground
// floor 7 downwards to 15, then upwards from 6 to 0 (FLOORS at most 16). The
// same arguments give the same bytes; SEED defaults to 1. The header names
// items version 1.3, that of the sample item set, and with --spawn-file the
// spawn file NAME, beside the map, whose monsters the server then places.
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

#include "mapgen.h"
#include "nodetree_writer.h"

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    MapgenOptions options;
    std::string problem;
    if (!parseMapgenArgs(std::vector<std::string>(argv + 1, argv + argc), options, problem)) {
        std::cerr << problem << "\n";
        return 1;
    }

    auto started = std::chrono::steady_clock::now();
    NodeTreeWriter writer;
    const MapgenCounts counts = generateMap(options, writer);
    if (!writer.writeFile(options.outPath)) {
        std::cerr << "mapgen: cannot write " << options.outPath << "\n";
        return 1;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "mapgen: " << counts.tiles << " tiles, " << counts.items << " items written to " << options.outPath
              << " in " << seconds << " s\n";
    return 0;
}

// Map load benchmark, run by hand:
//   build/mapgen 1000 1000 1 /tmp/big.kvbm
//   build/bench_mapload /tmp/big.kvbm data/items/items.kvb
// Prints the tiles loaded per second, the resident bytes per tile and the
// ratio of the load time to a bare walk of the same file by the node-tree
// reader (every node visited, every node's props read).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>

#include "fileloader.h"
#include "item.h"
#include "luascript.h"
#include "map.h"

namespace {

long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Visits every node below node, reading its props; counts the tile nodes.
void walk(FileLoader& loader, NODE node, long& tiles)
{
    uint32_t type;
    for (NODE child = loader.getChildNode(node, type); child; child = loader.getNextNode(child, type)) {
        PropStream props;
        loader.getProps(child, props);
        if (type == 5)
            ++tiles;
        walk(loader, child, tiles);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: bench_mapload MAP.kvbm ITEMS.kvb\n";
        return 1;
    }
    g_config.capsystem = true;
    if (Item::items.loadFromKvb(argv[2]) != 0) {
        std::cerr << "cannot load " << argv[2] << "\n";
        return 1;
    }

    long tiles = 0;
    auto walkStart = std::chrono::steady_clock::now();
    {
        FileLoader loader;
        if (!loader.openFile(argv[1], false, true)) {
            std::cerr << "cannot open " << argv[1] << "\n";
            return 1;
        }
        uint32_t type;
        NODE root = loader.getChildNode(0, type);
        PropStream props;
        loader.getProps(root, props);
        walk(loader, root, tiles);
    }
    double walkTime = seconds(std::chrono::steady_clock::now() - walkStart);

    long before = residentBytes();
    auto loadStart = std::chrono::steady_clock::now();
    Map* map = new Map;
    int result = map->loadMap(argv[1], "KVBM");
    double loadTime = seconds(std::chrono::steady_clock::now() - loadStart);
    long after = residentBytes();
    if (result != 2) {
        std::cerr << "the map did not load\n";
        return 1;
    }

    std::printf("tiles:                 %ld\n", tiles);
    std::printf("bare walk:             %.3f s\n", walkTime);
    std::printf("load:                  %.3f s\n", loadTime);
    std::printf("tiles per second:      %.0f\n", tiles / loadTime);
    std::printf("resident bytes / tile: %.1f\n", static_cast<double>(after - before) / tiles);
    std::printf("load / bare walk:      %.2f\n", loadTime / walkTime);
    return 0;
}

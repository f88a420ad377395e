// Map load benchmark, run by hand on a Release build:
//   build/mapgen 2000 2000 1 /tmp/big.kvbm
//   build/bench_mapload /tmp/big.kvbm data/items/items.kvb
// In one run it measures, on the same file:
//   bare read   the whole file read into memory (after a first read, so the
//               file comes from the page cache as it does for the load);
//   bare scan   one pass over those bytes in memory: every node found, every
//               node's props unescaped; the least any reader must do;
//   bare walk   every node visited and every node's props read by the
//               node-tree reader, in file order as the map loader walks;
//   load        Map::loadMap, the tiles and items made and placed;
// and prints the tiles loaded per second, the resident bytes per tile (the
// growth of the process across the load, divided by the tiles) and the load
// time over each of the three bare figures. The checksum covers every tile's
// things in stack order, so two builds that load a map the same way print
// the same checksum.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "fileloader.h"
#include "item.h"
#include "luascript.h"
#include "map.h"
#include "tile.h"

namespace {

constexpr uint32_t TILE_AREA = 4;
constexpr uint32_t TILE = 5;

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

template <typename Work>
double timed(Work&& work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return seconds(std::chrono::steady_clock::now() - start);
}

bool readFile(const char* path, std::vector<uint8_t>& bytes)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    bytes.clear();
    uint8_t chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    return true;
}

// One pass over the file in memory; counts the tile nodes and the props
// bytes. The props are unescaped into a scratch buffer, as every reader must.
long scan(const std::vector<uint8_t>& bytes, uint64_t& propBytes)
{
    long tiles = 0;
    std::vector<uint8_t> props(1 << 16);
    size_t count = 0;
    for (size_t i = 4; i < bytes.size(); ++i) {
        uint8_t byte = bytes[i];
        if (byte == FileLoader::NODE_START && i + 1 < bytes.size()) {
            tiles += bytes[++i] == TILE;
            count = 0;
        } else if (byte == FileLoader::NODE_END) {
            count = 0;
        } else {
            if (byte == FileLoader::ESCAPE_CHAR && i + 1 < bytes.size())
                byte = bytes[++i];
            props[count++ & 0xFFFF] = byte;
            ++propBytes;
        }
    }
    return tiles;
}

// Visits every node below node in file order, reading its props; counts the
// tile nodes and, when positions is given, notes every tile's position.
void walk(FileLoader& loader, NODE node, long& tiles, std::vector<Position>* positions, Position base)
{
    uint32_t type;
    for (NODE child = loader.getChildNode(node, type); child; child = loader.getNextNode(child, type)) {
        PropStream props;
        loader.getProps(child, props);
        Position here = base;
        if (positions && type == TILE_AREA) {
            uint16_t x = 0, y = 0;
            uint8_t z = 0;
            props.GET_USHORT(x);
            props.GET_USHORT(y);
            props.GET_UCHAR(z);
            here = Position(x, y, z);
        }
        if (type == TILE) {
            ++tiles;
            if (positions) {
                uint8_t dx = 0, dy = 0;
                props.GET_UCHAR(dx);
                props.GET_UCHAR(dy);
                positions->push_back(Position(base.x + dx, base.y + dy, base.z));
            }
        }
        walk(loader, child, tiles, positions, here);
    }
}

bool walkFile(const char* path, long& tiles, std::vector<Position>* positions)
{
    FileLoader loader;
    if (!loader.openFile(path, false, true))
        return false;
    uint32_t type;
    NODE root = loader.getChildNode(0, type);
    PropStream props;
    loader.getProps(root, props);
    walk(loader, root, tiles, positions, Position());
    return loader.getError() == FileLoader::ERROR_NONE;
}

// FNV-1a over each tile's things in stack order.
uint64_t checksum(Map& map, const std::vector<Position>& positions)
{
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](uint64_t value) {
        hash ^= value;
        hash *= 1099511628211ull;
    };
    for (const Position& pos : positions) {
        Tile* tile = map.getTile(pos);
        if (!tile) {
            mix(0xFFFF);
            continue;
        }
        for (int i = 0; i < tile->getThingCount(); ++i) {
            Item* item = dynamic_cast<Item*>(tile->getThingByStackPos(i));
            mix(item ? (static_cast<uint64_t>(item->getID()) << 8 | item->getItemCountOrSubtype()) : 1);
        }
        mix(0xFFFE);
    }
    return hash;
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

    std::vector<uint8_t> bytes;
    if (!readFile(argv[1], bytes)) {
        std::cerr << "cannot open " << argv[1] << "\n";
        return 1;
    }
    double readTime = timed([&] { readFile(argv[1], bytes); });

    const size_t fileBytes = bytes.size();
    uint64_t propBytes = 0;
    long scanTiles = 0;
    double scanTime = timed([&] { scanTiles = scan(bytes, propBytes); });
    std::vector<uint8_t>().swap(bytes);

    long tiles = 0;
    bool walked = false;
    double walkTime = timed([&] { walked = walkFile(argv[1], tiles, nullptr); });
    if (!walked || tiles != scanTiles) {
        std::cerr << "the bare walk failed or disagrees with the scan\n";
        return 1;
    }

    long before = residentBytes();
    Map* map = new Map;
    int result = 0;
    double loadTime = timed([&] { result = map->loadMap(argv[1], "KVBM"); });
    long after = residentBytes();
    if (result != 2) {
        std::cerr << "the map did not load\n";
        return 1;
    }

    std::vector<Position> positions;
    long counted = 0;
    walkFile(argv[1], counted, &positions);
    uint64_t check = checksum(*map, positions);

    std::printf("tiles:                 %ld\n", tiles);
    std::printf("file:                  %zu bytes, %llu of them props\n", fileBytes,
                static_cast<unsigned long long>(propBytes));
    std::printf("bare read:             %.3f s\n", readTime);
    std::printf("bare scan:             %.3f s\n", scanTime);
    std::printf("bare walk:             %.3f s\n", walkTime);
    std::printf("load:                  %.3f s\n", loadTime);
    std::printf("tiles per second:      %.0f\n", static_cast<double>(tiles) / loadTime);
    std::printf("resident bytes / tile: %.1f\n", static_cast<double>(after - before) / static_cast<double>(tiles));
    std::printf("load / bare walk:      %.2f\n", loadTime / walkTime);
    std::printf("load / bare scan:      %.2f\n", loadTime / scanTime);
    std::printf("load / bare read:      %.2f\n", loadTime / readTime);
    std::printf("checksum:              %016llx\n", static_cast<unsigned long long>(check));
    return 0;
}

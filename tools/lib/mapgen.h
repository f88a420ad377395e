#ifndef QUELLMARK_MAPGEN_H
#define QUELLMARK_MAPGEN_H

// The generated maps of the map generator (tools/mapgen.cpp describes them
// and its command line): the same options give the same bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class NodeTreeWriter;

struct MapgenOptions {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t floors = 0;
    uint64_t seed = 1;
    std::string outPath;
    // The spawn file the map's header names, relative to the map's folder;
    // none when not given.
    std::optional<std::string> spawnFile;
};

// The command line after the program name; false, with the problem as a
// line for the user, when it does not fit.
bool parseMapgenArgs(const std::vector<std::string>& args, MapgenOptions& options, std::string& problem);

struct MapgenCounts {
    uint64_t tiles = 0;
    uint64_t items = 0;
};

// The whole map into the writer, which then holds a complete KVBM file.
MapgenCounts generateMap(const MapgenOptions& options, NodeTreeWriter& writer);

#endif

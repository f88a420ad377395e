// The node-tree map (KVBM) as the server loads it at start-up, over the
// sample world's item types, into a map of its own that is released after
// each input.

#include <cstdint>
#include <memory>

#include "fuzzfiles.h"
#include "game.h"
#include "iomapkvbm.h"
#include "map.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietConsole();
    return loadSampleItemTypes() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = scratchPath("map.kvbm");
    writeInput(path, data, size);
    auto map = std::make_unique<Map>();
    IOMapKVBM().loadMap(map.get(), path);
    // What the reader replaced (a second ground, say) waits for the world's
    // deferred release.
    g_game.flushSendBuffers();
    return 0;
}

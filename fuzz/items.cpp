// The item-type file (items.kvb) as the server loads it at start-up: the
// node-tree reader under the item-type loader, into a table of its own.

#include <cstdint>
#include <memory>

#include "fuzzfiles.h"
#include "items.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The versions and the client-id index are the process's; each input
    // starts from what they were before any file was read.
    static const uint32_t major = Items::dwMajorVersion;
    static const uint32_t minor = Items::dwMinorVersion;
    static const uint32_t build = Items::dwBuildNumber;
    Items::dwMajorVersion = major;
    Items::dwMinorVersion = minor;
    Items::dwBuildNumber = build;
    Items::revItems.clear();

    static const std::string path = scratchPath("items.kvb");
    writeInput(path, data, size);
    auto types = std::make_unique<Items>();
    types->loadFromKvb(path);
    return 0;
}

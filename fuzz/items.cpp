// The two item-type files as the server loads them at start-up, each into a
// table of its own: the first byte chooses the kind, the rest is the file.
//   0 items.kvb: the node-tree reader under the item-type loader
//   1 items.xml: the types' further properties, over the sample world's
//     items.kvb

#include <cstdint>
#include <memory>
#include <string>

#include "fuzzfiles.h"
#include "fuzzinput.h"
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

    FuzzInput input(data, size);
    const bool xml = input.boolean();
    const std::string file = input.rest();
    auto types = std::make_unique<Items>();
    if (xml) {
        static const std::string path = scratchPath("items.xml");
        writeInput(path, file);
        if (types->loadFromKvb(sourcePath("data/items/items.kvb")) == 0)
            types->loadXMLInfos(path);
    } else {
        static const std::string path = scratchPath("items.kvb");
        writeInput(path, file);
        types->loadFromKvb(path);
    }
    Items::revItems.clear();
    return 0;
}

// The XML map as the server loads it at start-up, over the sample world's
// item types, into a map of its own that is released after each input.

#include <libxml/parser.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzzfiles.h"
#include "game.h"
#include "iomapxml.h"
#include "map.h"

namespace {

// The reader ends the process, as start-up must, on a file that does not
// parse or whose root is not "map"; such inputs are taken no further.
bool isMapDocument(const uint8_t* data, size_t size)
{
    if (size > static_cast<size_t>(INT32_MAX))
        return false;
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(data), static_cast<int>(size), nullptr, nullptr, 0);
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    const bool isMap = root && root->type == XML_ELEMENT_NODE &&
                       std::strcmp(reinterpret_cast<const char*>(root->name), "map") == 0;
    xmlFreeDoc(doc);
    return isMap;
}

void ignoreXmlError(void*, const char*, ...) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietConsole();
    xmlSetGenericErrorFunc(nullptr, ignoreXmlError);
    return loadSampleItemTypes() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!isMapDocument(data, size))
        return 0;
    static const std::string path = scratchPath("map.xml");
    writeInput(path, data, size);
    auto map = std::make_unique<Map>();
    IOMapXML().loadMap(map.get(), path);
    // What the reader replaced (a second ground, say) waits for the world's
    // deferred release.
    g_game.flushSendBuffers();
    return 0;
}

// The reader of XML maps: one document of tile elements with their ground,
// protection-zone flag and items.
#ifndef QM_IOMAPXML_H
#define QM_IOMAPXML_H

#include <libxml/tree.h>

#include <string>

#include "iomap.h"

class Container;

class IOMapXML : public IOMap {
public:
    IOMapXML() = default;
    ~IOMapXML() override = default;

    const char* getSourceDescription() override { return "KVX (XML2-based)"; }
    // True when read. A file that cannot be parsed, or whose root is not
    // "map", ends the process with exit code 1.
    bool loadMap(Map* map, const std::string& identifier) override;

    // Reads the contents of an item element (the items of its "inside"
    // element, at any depth) into container; false when node is null or its
    // first element child is not "inside".
    bool LoadContainer(xmlNodePtr node, Container* container);
    // The ground id to use instead of id: a random variant for the grounds
    // that have them.
    int generateRandom(int id);
};

#endif

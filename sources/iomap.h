// A reader of one kind of map file.
#ifndef QM_IOMAP_H
#define QM_IOMAP_H

#include <string>

class Map;

class IOMap {
public:
    virtual ~IOMap() = default;
    virtual const char* getSourceDescription() = 0;
    virtual bool loadMap(Map* map, const std::string& identifier) = 0;
};

#endif

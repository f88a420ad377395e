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

protected:
    // Why a map file cannot even be opened as a map: "no such file", "the
    // file is empty" or that it cannot be read (with the system's reason);
    // empty when it can be read and holds something.
    static std::string unreadableFile(const std::string& path);
    // The one line of a map that the server will not start on, on standard
    // error: "FATAL: map file ", the path, ": " and the problem.
    static void reportProblem(const std::string& path, const std::string& problem);
};

#endif

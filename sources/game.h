// The world object. For now it holds the map, the world type, the item name
// table and the deferred release of things that left the world.
#ifndef QM_GAME_H
#define QM_GAME_H

#include <map>
#include <string>
#include <vector>

class Map;
class Thing;

enum enum_world_type {
    WORLD_TYPE_NO_PVP = 0,
    WORLD_TYPE_PVP = 1,
    WORLD_TYPE_PVP_ENFORCED = 2
};

class Game {
public:
    Game() = default;
    ~Game();
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    // Loads the map file of the given kind ("XML" or "KVBM"): 2 when it
    // loaded, 0 when it failed; any other kind ends the process.
    int loadMap(std::string fileName, std::string kind);
    // The spawn file that the map names.
    std::string getSpawnFile() const;
    Map* getMap() { return map; }

    void setWorldType(enum_world_type type) { worldType = type; }
    enum_world_type getWorldType() const { return worldType; }

    // Hands a thing that left the world to the deferred release: it stays
    // valid until the end of the current step.
    void FreeThing(Thing* thing);
    // The end of a step: releases every thing handed to FreeThing.
    void flushSendBuffers();

    // Lower-case item name to item id.
    std::map<std::string, unsigned short> itemNames;
    // Farthest distance a free monster may stray from its home square.
    int wanderDistance = 0;
    // The player limit of the login queue.
    int maxPlayers = 0;

private:
    std::vector<Thing*> toReleaseThings;
    enum_world_type worldType = WORLD_TYPE_PVP;
    Map* map = nullptr;
};

extern Game g_game;

#endif

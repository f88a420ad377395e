// Spawns: square areas of the map with the monsters that are to live there,
// read from the spawn file that the map names. Monsters come later; for now
// the definitions are read and kept, and nothing is placed.
#ifndef QM_SPAWN_H
#define QM_SPAWN_H

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "position.h"
#include "tools.h"

class Game;

class Spawn {
public:
    // One monster definition.
    struct spawninfo {
        Position pos;
        std::string name;
        Direction dir = NORTH;
        // Milliseconds.
        int spawntime = 0;
        uint64_t lastspawn = 0;
    };

    Spawn(Game* game, Position centre, int radius) : game(game), centre(centre), radius(radius) {}

    // Adds a definition at centre + (x, y) on the centre's floor; false, with
    // a console line, when that square lies outside the area.
    bool addMonster(const std::string& name, Direction dir, int x, int y, int spawntime);
    // x and y within the radius of the centre, on any floor.
    bool isInSpawnRange(const Position& pos) const;

    const Position& getCentre() const { return centre; }
    int getRadius() const { return radius; }
    // By id, 1, 2, 3 ... in the order they were added.
    const std::map<uint32_t, spawninfo>& getDefinitions() const { return spawnmap; }

private:
    Game* game;
    Position centre;
    int radius;
    std::map<uint32_t, spawninfo> spawnmap;
};

class SpawnManager {
public:
    // Remembers the world and makes the instance; true when it exists.
    static bool initialize(Game* game);
    // Null before initialize.
    static SpawnManager* instance();

    // Appends the spawns of a spawn file; true when the whole file was read.
    // A spawn lacking its centre or radius ends the reading, and the spawns
    // read before it stay.
    bool loadSpawnsXML(std::string file);
    // The first spawning; with no monsters to make yet it places nothing.
    bool startup();
    void addSpawn(Spawn* spawn) { spawns.push_back(spawn); }

    // In file order; the manager owns them for the whole run.
    static OwningList<Spawn> spawns;

private:
    SpawnManager() = default;

    static Game* game;
    static SpawnManager* _instance;
};

#endif

// Spawns: square areas of the map with the monsters that are to live there,
// read from the spawn file that the map names. Every definition is spawned
// once at start-up; afterwards a check every 20 seconds fills each definition
// whose monster died or wandered out of the area, once its respawn time has
// passed and no ordinary player sees its square.
#ifndef QM_SPAWN_H
#define QM_SPAWN_H

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "position.h"
#include "tools.h"

class Game;
class Monster;

class Spawn {
public:
    // One monster definition.
    struct spawninfo {
        Position pos;
        std::string name;
        Direction dir = NORTH;
        // Milliseconds; a negative time never comes round again.
        int spawntime = 0;
        // The world's clock (KVSYS_WORLD_TIME) at the last spawn, at the moment the
        // monster was found gone, or at the last hold-back; 0 when read.
        uint64_t lastspawn = 0;
    };

    Spawn(Game* game, Position centre, int radius) : game(game), centre(centre), radius(radius) {}
    // Gives back the references held on the spawned monsters.
    ~Spawn();
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    // Adds a definition at centre + (x, y) on the centre's floor; false, with
    // a console line, when that square lies outside the area.
    bool addMonster(const std::string& name, Direction dir, int x, int y, int spawntime);
    // x and y within the radius of the centre, on any floor.
    bool isInSpawnRange(const Position& pos) const;

    // Spawns every definition once, in id order, whoever looks on; true.
    // Takes the game lock.
    bool startup();
    // Makes a monster of the kind facing dir and places it on pos or, when
    // that square cannot take it, on the first free one of the 3x3 block
    // around; pos becomes the square used. The spawn takes a reference and
    // files the monster under id, and the definition's lastspawn becomes
    // now. Null, with nothing changed, when the kind does not load or no
    // square fits. Caller holds gameLock.
    Monster* respawn(uint32_t id, Position& pos, const std::string& name, Direction dir);
    // One check: monsters gone from the world are let go (their definition's
    // wait starts now), monsters out of the area are filed under 0 and no
    // longer count (save one still on its definition's square, which a
    // taken square moved out of the area), then every free definition whose time has passed is
    // spawned again unless a player below accessprotect sees its square on
    // any floor in view, which starts its wait again. Caller holds gameLock.
    void idle(int interval);
    // Takes the monsters it holds that are still in the world out of it and
    // gives back every reference it holds. Takes the game lock.
    void releaseMonsters();

    const Position& getCentre() const { return centre; }
    int getRadius() const { return radius; }
    // By id, 1, 2, 3 ... in the order they were added.
    const std::map<uint32_t, spawninfo>& getDefinitions() const { return spawnmap; }
    // The monsters the spawn holds, by the definition that made each; 0 for
    // those that left the area.
    const std::multimap<uint32_t, Monster*>& getSpawned() const { return spawnedmap; }

private:
    Game* game;
    Position centre;
    int radius;
    std::map<uint32_t, spawninfo> spawnmap;
    // One reference held on each.
    std::multimap<uint32_t, Monster*> spawnedmap;
};

class SpawnManager {
public:
    // Remembers the world and makes the instance; true when it exists.
    static bool initialize(Game* game);
    // Null before initialize.
    static SpawnManager* instance();

    // Appends the spawns of a spawn file; true when the whole file was read.
    // A spawn lacking its centre or radius ends the reading, and the spawns
    // read before it stay. A spawn time beyond what milliseconds in 32 bits
    // hold saturates.
    bool loadSpawnsXML(std::string file);
    // The first spawning of every spawn in list order; with at least one
    // spawn the world's spawn check is queued 20000 ms later and repeats at
    // that interval. True.
    bool startup();
    // Checks every spawn in list order. Caller holds gameLock.
    void checkSpawns(int interval);
    static constexpr int CHECK_INTERVAL_MS = 20000;
    void addSpawn(Spawn* spawn) { spawns.push_back(spawn); }

    // In file order; the manager owns them for the whole run.
    static OwningList<Spawn> spawns;

private:
    SpawnManager() = default;
    // The world never gives back the references of the creatures still in
    // it when the process ends; registered at the first initialize, this
    // runs before the world is destroyed and lets the spawned monsters go.
    static void releaseAtExit();

    static Game* game;
    static SpawnManager* _instance;
};

#endif

// The world's own data files that an operator edits, each read by its own
// loader as the server reads it: the first byte chooses the kind, the rest
// is the file.
//   0 spells.xml, into a registry of its own (the sample spell scripts
//     beside it)
//   1 actions.xml, the same with the sample action scripts
//   2 commands.xml, into a command table of its own
//   3 raids.xml (read from the working directory), running its raid "Rat
//     Plague" in the process's world: a small patch of floor on the sample
//     town's cave and ground floors, with the sample monster kinds; the
//     monsters it placed leave the world again
//   4 config.lua, into a configuration state of its own
//   5 world/spawn.xml, read as the start-up reads the spawn file the map
//     names, then its spawns started and checked once
//   6 world/npc.xml, its non-player characters made (the sample NPC files
//     and scripts beside it) and placed
//   7 world/beds.xml (read from the working directory), its beds made
//   8 summons.xml, into the table of summonable monsters, emptied first
// Kinds 5 to 7 place what they read in a world of their own, made for the
// input: floor under the squares the sample files name, on the cave and
// ground floors.
// Registries and those worlds are made fresh for each input, and the tasks
// an input queued are dropped (no scheduler runs them), so nothing one file
// defined reaches the next and each input frees what it took.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "actions.h"
#include "commands.h"
#include "fuzzfiles.h"
#include "fuzzinput.h"
#include "game.h"
#include "luascript.h"
#include "map.h"
#include "monster.h"
#include "npc.h"
#include "spawn.h"
#include "spells.h"
#include "summons.h"

namespace {

constexpr int KINDS = 9;
constexpr uint16_t DIRT = 4691;

std::string dataDir()
{
    static const std::string dir = scratchPath("data/");
    return dir;
}

const std::string& emptyMap()
{
    static const std::string path = [] {
        const std::string file = scratchPath("empty.xml");
        writeInput(file, std::string("<map width=\"200\" height=\"200\"/>"));
        return file;
    }();
    return path;
}

void layFloor(Game& world, uint16_t fromX, uint16_t toX, uint16_t fromY, uint16_t toY)
{
    for (uint8_t z = 7; z <= 8; ++z)
        for (uint16_t x = fromX; x <= toX; ++x)
            for (uint16_t y = fromY; y <= toY; ++y)
                world.getMap()->setTile(x, y, z, DIRT);
}

// Floor around the sample raid's squares.
void makeRaidFloor()
{
    g_game.loadMap(emptyMap(), "XML");
    layFloor(g_game, 150, 170, 50, 66);
}

void runRaid(const std::string& file)
{
    writeInput(scratchPath("data/world/raids.xml"), file);
    {
        WorkIn here(scratchDir());
        g_game.loadRaid("Rat Plague");
    }
    std::vector<Monster*> placed;
    for (const auto& entry : Monster::listMonster.list)
        placed.push_back(entry.second);
    for (Monster* monster : placed)
        g_game.removeCreature(monster);
    g_game.flushSendBuffers();
}

// The squares the sample files name, with one more around each: the spawns'
// areas, the non-player characters' squares and the bed's two halves.
std::unique_ptr<Game> placementWorld()
{
    static const struct {
        uint16_t fromX, toX, fromY, toY;
    } FLOOR[] = {
        {163, 169, 42, 48}, {140, 146, 31, 37}, {126, 136, 45, 55},
        {155, 157, 39, 41}, {173, 175, 46, 48}, {162, 164, 37, 39},
        {155, 157, 48, 51},
    };
    auto world = std::make_unique<Game>();
    world->loadMap(emptyMap(), "XML");
    for (const auto& box : FLOOR)
        layFloor(*world, box.fromX, box.toX, box.fromY, box.toY);
    return world;
}

// What the world's creatures were made of goes with them: taken out of the
// world, then released by its flush.
void clearCreatures(Game& world)
{
    std::vector<Creature*> placed;
    for (const auto& entry : Monster::listMonster.list)
        placed.push_back(entry.second);
    for (const auto& entry : Npc::listNpc.list)
        placed.push_back(entry.second);
    for (Creature* creature : placed)
        world.removeCreature(creature);
    world.flushSendBuffers();
}

void loadSpawns(Game& world)
{
    SpawnManager::initialize(&world);
    SpawnManager& manager = *SpawnManager::instance();
    manager.loadSpawnsXML(dataDir() + "world/spawn.xml");
    manager.startup();
    manager.checkSpawns(SpawnManager::CHECK_INTERVAL_MS);
    for (Spawn* spawn : SpawnManager::spawns) {
        spawn->releaseMonsters();
        delete spawn;
    }
    SpawnManager::spawns.clear();
    SpawnManager::initialize(&g_game);
}

void placeInOwnWorld(int kind, const std::string& file)
{
    static const char* const FILES[] = {"world/spawn.xml", "world/npc.xml", "world/beds.xml"};
    writeInput(dataDir() + FILES[kind - 5], file);
    std::unique_ptr<Game> world = placementWorld();
    {
        KVSYS_THREAD_LOCK_CLASS lock(world->gameLock, "fuzz worldfiles");
        WorkIn here(scratchDir());
        if (kind == 5)
            loadSpawns(*world);
        else if (kind == 6)
            world->loadNpcs();
        else
            world->loadBeds("data/world/beds.xml");
        clearCreatures(*world);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietConsole();
    if (!loadSampleItemTypes())
        return 1;
    copySourceTree("data/spells", dataDir() + "spells");
    copySourceTree("data/actions", dataDir() + "actions");
    copySourceTree("data/monster", dataDir() + "monster");
    copySourceTree("data/npc", dataDir() + "npc");
    if (!configureDataDir(dataDir()))
        return 1;
    makeRaidFloor();
    // Monster files name the registry's spells and runes.
    KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "fuzz worldfiles");
    return spells.loadFromXml(dataDir()) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const int kind = static_cast<int>(input.integral<uint8_t>() % KINDS);
    const std::string file = input.rest();
    KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "fuzz worldfiles");
    switch (kind) {
    case 0: {
        writeInput(dataDir() + "spells/spells.xml", file);
        Spells(&g_game).loadFromXml(dataDir());
        break;
    }
    case 1:
        writeInput(dataDir() + "actions/actions.xml", file);
        Actions(&g_game).loadFromXml(dataDir());
        break;
    case 2:
        writeInput(dataDir() + "commands.xml", file);
        Commands(&g_game).loadXml(dataDir());
        break;
    case 3:
        runRaid(file);
        break;
    case 4: {
        const std::string path = scratchPath("fuzz.lua");
        writeInput(path, file);
        LuaScript().OpenFile(path.c_str());
        break;
    }
    case 8:
        writeInput(dataDir() + "summons.xml", file);
        Summons::summons.clear();
        Summons::Load();
        Summons::summons.clear();
        break;
    default:
        placeInOwnWorld(kind, file);
        break;
    }
    // The placed creatures' checks and the raid's would wait for ever.
    g_game.discardTasks();
    g_config.collectGarbage();
    return 0;
}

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
// Registries are made fresh for each input, so nothing one file defined
// reaches the next.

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
#include "spells.h"

namespace {

std::string dataDir()
{
    static const std::string dir = scratchPath("data/");
    return dir;
}

// Floor around the sample raid's squares.
void makeRaidFloor()
{
    const std::string emptyMap = scratchPath("empty.xml");
    writeInput(emptyMap, std::string("<map width=\"200\" height=\"200\"/>"));
    g_game.loadMap(emptyMap, "XML");
    for (uint8_t z = 7; z <= 8; ++z)
        for (uint16_t x = 150; x <= 170; ++x)
            for (uint16_t y = 50; y <= 66; ++y)
                g_game.getMap()->setTile(x, y, z, 4691);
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

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietConsole();
    if (!loadSampleItemTypes())
        return 1;
    copySourceTree("data/spells", dataDir() + "spells");
    copySourceTree("data/actions", dataDir() + "actions");
    copySourceTree("data/monster", dataDir() + "monster");
    if (!configureDataDir(dataDir()))
        return 1;
    makeRaidFloor();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const int kind = static_cast<int>(input.integral<uint8_t>() % 5);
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
    default: {
        const std::string path = scratchPath("fuzz.lua");
        writeInput(path, file);
        LuaScript().OpenFile(path.c_str());
        break;
    }
    }
    g_config.collectGarbage();
    return 0;
}

// The files that describe creatures, each read as the server reads it when a
// creature of that kind is made: the first byte chooses the kind, the rest
// is the file.
//   0 a monster file (monster/<kind>.xml), over the sample world's spells
//   1 an NPC file (npc/<name>.xml); its script path is read from the
//     working directory, which holds the sample world's NPC scripts
// Each creature is made and released again; none enters the world. A
// monster is described and its loot (rolled when the kind is read) goes into
// its corpse, as when it dies.

#include <cstdint>
#include <string>

#include "container.h"
#include "fuzzfiles.h"
#include "luascript.h"
#include "fuzzinput.h"
#include "game.h"
#include "item.h"
#include "monster.h"
#include "npc.h"
#include "spells.h"

namespace {

std::string dataDir()
{
    static const std::string dir = scratchPath("data/");
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietConsole();
    if (!loadSampleItemTypes())
        return 1;
    copySourceTree("data/npc/scripts", dataDir() + "npc/scripts");
    copySourceTree("data/spells", dataDir() + "spells");
    if (!configureDataDir(dataDir()))
        return 1;
    // Monster files name the registry's spells and runes.
    KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "fuzz creaturefiles");
    return spells.loadFromXml(dataDir()) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const bool npc = input.boolean();
    const std::string file = input.rest();
    KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "fuzz creaturefiles");
    if (npc) {
        writeInput(dataDir() + "npc/fuzz.xml", file);
        WorkIn here(scratchDir());
        Npc* creature = new Npc("fuzz", &g_game);
        creature->useThing();
        creature->releaseThing();
    } else {
        writeInput(dataDir() + "monster/fuzz.xml", file);
        Monster* monster = new Monster("fuzz", &g_game);
        monster->useThing();
        monster->getDescription(false);
        Item* corpse = Item::CreateItem(static_cast<unsigned short>(monster->getLookCorpse()), 0);
        if (Container* container = corpse->getContainer())
            monster->dropLoot(container);
        corpse->releaseThing();
        monster->releaseThing();
    }
    g_game.flushSendBuffers();
    g_config.collectGarbage();
    return 0;
}

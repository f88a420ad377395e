// Talk commands that save, stop, clean and reload the server.
#include "commands.h"

#include <iostream>

#include "actions.h"
#include "commandnumbers.h"
#include "game.h"
#include "luascript.h"
#include "npc.h"
#include "player.h"
#include "spells.h"
#include "tools.h"

namespace {

// One of the partial saves: the answer goes out first, whatever the outcome,
// then the label, the work and its duration on the console.
void timedSave(Creature* speaker, const char* done, const char* label, const char* failed, bool (Game::*save)(),
               Game* game)
{
    timer();
    Commands::answer(speaker, MSG_INFO, done);
    std::cout << label << std::flush;
    if ((game->*save)())
        std::cout << "[Done.] Took " << timer() << " seconds." << std::endl;
    else {
        // The stopwatch still runs: read it so that the next user starts it.
        timer();
        std::cout << failed << std::endl;
    }
}

} // namespace

bool Commands::forceServerSave(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    if (!dynamic_cast<Player*>(speaker))
        return false;
    game->serverSave();
    answer(speaker, MSG_INFO, "Server save completed.");
    return true;
}

bool Commands::forcePlayerSave(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    timedSave(speaker, "Players have been saved.", ":: Saving characters...    ", "Failed. Could not save characters.",
              &Game::playerSave, game);
    return true;
}

bool Commands::forceHouseSave(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    timedSave(speaker, "Houses have been saved.", ":: Saving houses...           ",
              "Failed. Could not save the houses.", &Game::houseSave, game);
    return true;
}

bool Commands::forceguildSave(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    timedSave(speaker, "Guilds have been saved.", ":: Saving guilds...           ",
              "Failed. Could not save the guilds.", &Game::guildSave, game);
    return true;
}

bool Commands::shutdown(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    if (!dynamic_cast<Player*>(speaker) || param.empty())
        return false;
    // The countdown announces itself; 0 or fewer minutes do nothing.
    game->sheduleShutdown(commandnumbers::leadingInt(param));
    return true;
}

bool Commands::setMaxPlayers(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    if (param.empty())
        return false;
    const int count = commandnumbers::leadingInt(param);
    if (count <= 0)
        return false;
    game->setMaxPlayers(static_cast<unsigned int>(count));
    // The limit is repeated as typed.
    answer(speaker, MSG_INFO, "Max number of players is now " + param);
    return true;
}

bool Commands::setWorldType(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    if (!dynamic_cast<Player*>(speaker) || param.empty())
        return false;
    static const struct {
        enum_world_type type;
        const char* text;
    } TYPES[] = {
        {WORLD_TYPE_NO_PVP, "World type set to no-pvp."},
        {WORLD_TYPE_PVP, "World type set to pvp."},
        {WORLD_TYPE_PVP_ENFORCED, "World type set to pvp-enforced."},
    };
    const int chosen = commandnumbers::leadingInt(param);
    for (const auto& row : TYPES) {
        if (row.type != chosen)
            continue;
        game->setWorldType(row.type);
        answer(speaker, MSG_INFO, row.text);
        return true;
    }
    return false;
}

bool Commands::cleanMap(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    if (!dynamic_cast<Player*>(speaker))
        return false;
    std::cout << ":: cleanup... " << std::flush;
    timer();
    const int count = game->cleanMap();
    const double took = timer();
    answer(speaker, MSG_INFO,
           "Clean completed. Collected " + std::to_string(count) + (count == 1 ? " item." : " items."));
    std::cout << "ok (" << took << " s)" << std::endl;
    return true;
}

bool Commands::reloadInfo(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    if (param == "actions") {
        // From inside an action script the registry waits for the
        // outermost script call to return.
        actions.reload();
    } else if (param == "commands") {
        reload();
    } else if (param == "config") {
        g_config.OpenFile("config.lua");
    } else if (param == "spells") {
        // From the data directory this registry was loaded with.
        spells.reload(datadir);
    } else if (param == "npcs") {
        // From inside a character's script call the new states are built
        // when the outermost call has returned; the count is the same.
        const int count = Npc::reloadScripts();
        answer(speaker, MSG_EVENT,
               count == 0 ? std::string("No npcs found!")
                          : "Number of successfully reloaded npcs: " + std::to_string(count) + ".");
    } else {
        speaker->sendCancel("Option not found.");
        return false;
    }
    return true;
}

// Talk commands against players, and closing the server to them.
//
// "/kick", "/ban" and "/namelock" reach only players whose access is below
// the speaker's (Commands::outranks): a target at or above it, the speaker
// itself included, is treated like an unknown name, so that staff cannot
// throw out or lock their seniors (or each other).
#include "commands.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "game.h"
#include "kvsys.h"
#include "luascript.h"
#include "magic.h"
#include "player.h"

namespace {

// The player found, when the speaker may act on it.
Player* reachable(Player* target, const Creature* speaker)
{
    return target && Commands::outranks(speaker, target) ? target : nullptr;
}

} // namespace

bool Commands::banPlayer(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Player* target = game->getPlayerByName(param);
    if (!target)
        return false;
    if (Player* banner = dynamic_cast<Player*>(speaker); banner && banner->access <= target->access) {
        banner->sendTextMessage(MSG_INFO, "You cannot ban this player.");
        return false;
    }
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Commands::banPlayer()");
    // Read before the strike: the address is the one the player logged in
    // from, whatever its death does to the connection.
    const uint32_t address = target->getIP();

    // More than everything the target has, dealt as magic without a caster,
    // so that the death is resolved like any other.
    MagicEffectClass strike;
    strike.offensive = true;
    const int64_t damage = (int64_t{target->health} + target->mana) * 10;
    strike.minDamage = strike.maxDamage = static_cast<int>(std::clamp<int64_t>(damage, 0, INT_MAX));
    strike.animationColor = 180;
    strike.damageEffect = 13;
    game->creatureMakeMagic(nullptr, target->pos, &strike);

    target->sendTextMessage(MSG_STATUS, "You have been banned.");
    // Every later connection from exactly that address is refused; the
    // current one stays until it ends.
    if (address != 0)
        bannedIPs.emplace_back(address, 0xFFFFFFFF);
    return true;
}

bool Commands::banCharacter(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Player* target = reachable(dynamic_cast<Player*>(game->getCreatureByName(param)), speaker);
    if (!target)
        return false;
    // Takes effect at the next login once the character has been saved.
    target->banned = 1;
    return true;
}

bool Commands::kickPlayer(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Player* target = reachable(dynamic_cast<Player*>(game->getCreatureByName(param)), speaker);
    if (!target)
        return false;
    target->kickPlayer();
    return true;
}

bool Commands::namelockPlayer(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    // Logged before anything is looked up, so the attempt is on record
    // whether or not it finds its target.
    logAction(dynamic_cast<Player*>(speaker), 3, "namelocks.txt", speaker->getName() + " namelock to: " + param);
    Player* target = reachable(game->getPlayerByName(param), speaker);
    if (!target)
        return false;
    target->namelock = true;
    target->kickPlayer();
    return true;
}

bool Commands::closeServer(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    game->setGameState(GAME_STATE_CLOSED);
    // Each kick takes its player off the list, so the list is copied first;
    // the speaker is kicked too when it is below the staff level.
    std::vector<Player*> kicked;
    for (const auto& entry : Player::listPlayer.list)
        if (entry.second->access < g_config.accessprotect)
            kicked.push_back(entry.second);
    for (Player* player : kicked)
        player->kickPlayer();
    return true;
}

bool Commands::openServer(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    game->setGameState(GAME_STATE_NORMAL);
    return true;
}

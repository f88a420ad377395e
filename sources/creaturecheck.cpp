// The steps of a creature's periodic check that age its counters and timers,
// make a drunk player stagger and fire its timed conditions. The check
// itself (Game::checkCreature) runs them in order under the game lock.
#include <algorithm>
#include <array>

#include "creature.h"
#include "game.h"
#include "player.h"
#include "protocol.h"
#include "tools.h"

namespace {

// The attack types whose conditions the check fires, in the order it fires
// them; the damage ones are cast at the creature, paralysis slows it.
constexpr std::array<attacktype_t, 4> CONDITION_TYPES = {ATTACK_ENERGY, ATTACK_FIRE, ATTACK_POISON,
                                                         ATTACK_PARALYZE};
constexpr unsigned short PARALYZED_SPEED = 100;

// A timer in milliseconds ages only while it has a second or more left;
// true when it ran out now.
bool ageTimer(int32_t& timer, int interval)
{
    if (timer <= 999)
        return false;
    timer -= interval;
    return timer <= 999;
}

} // namespace

void Game::checkLookCounters(Creature* creature)
{
    for (int32_t* counter : {&creature->invisTicks, &creature->outfitTicks}) {
        if (*counter == 0)
            continue;
        if (--*counter == 0)
            creatureReturnToNormalOutfit(creature);
    }
}

void Game::checkPlayerChameleon(Player* player, int interval)
{
    if (player->chameleonTime <= 999)
        return;
    player->chameleonTime -= interval;
    // An invisible player keeps its disguise for when it shows again.
    if (player->chameleonTime <= 999 && player->itemId != 0)
        player->chameleonItemId = 0;
    creatureChangeOutfit(player);
}

bool Game::checkPlayerDrunkenness(Player* player, int interval)
{
    if (player->drunkTicks <= 999 || !player->drunkWalk)
        return true;
    if (random_range(1, 40) > 25)
        return true;
    creatureSay(player, SPEAK_SAY, "Hicks!");
    if (player->isRemoved)
        return false;
    Position to = player->pos;
    switch (random_range(1, 4)) {
    case 1:
        ++to.x;
        break;
    case 2:
        --to.x;
        break;
    case 3:
        ++to.y;
        break;
    default:
        --to.y;
        break;
    }
    thingMove(player, player, static_cast<unsigned short>(to.x), static_cast<unsigned short>(to.y),
              static_cast<unsigned char>(to.z), 1);
    if (player->isRemoved)
        return false;
    player->drunkTicks -= interval;
    player->sendIcons();
    return true;
}

void Game::checkPlayerTimers(Player* player, int interval)
{
    if (player->exhaustedTicks > 999)
        player->exhaustedTicks = std::max(0, player->exhaustedTicks - interval);
    if (ageTimer(player->manaShieldTicks, interval))
        player->sendIcons();
    ageTimer(player->hasteTicks, interval);
    // The ring keeps its wearer unseen however the look was changed.
    if (player->invisibleTicks > 0)
        creatureChangeItemId(player, 0);
}

void Game::checkCreatureTimers(Creature* creature, int interval)
{
    ageTimer(creature->manaShieldTicks, interval);
    ageTimer(creature->hasteTicks, interval);
    creature->invisibleTicks = 0;
}

bool Game::checkConditions(Creature* creature, int elapsed)
{
    for (attacktype_t type : CONDITION_TYPES) {
        auto list = creature->conditions.find(type);
        if (list == creature->conditions.end() || list->second.empty())
            continue;
        if (type == ATTACK_PARALYZE)
            checkParalysis(creature, elapsed);
        else if (!fireCondition(creature, type, elapsed))
            return false;
    }
    return true;
}

bool Game::fireCondition(Creature* creature, attacktype_t type, int elapsed)
{
    CreatureCondition& first = creature->conditions[type].front();
    if (first.onTick(elapsed)) {
        // A copy: the cast may queue conditions of its own, which moves the
        // list.
        const MagicEffectTargetCreatureCondition effect = first.getCondition();
        // Whoever laid the condition may have left; it then hurts on its own.
        Creature* owner = getCreatureByID(effect.getOwnerID());
        creatureMakeMagic(owner, creature->pos, &effect);
        if (creature->isRemoved)
            return false;
    }
    // A spent one goes, so that the next of its kind gets its turn.
    ConditionVec& list = creature->conditions[type];
    if (!list.empty() && list.front().getCount() < 1) {
        list.erase(list.begin());
        if (Player* player = dynamic_cast<Player*>(creature))
            player->sendIcons();
    }
    return true;
}

void Game::checkParalysis(Creature* creature, int elapsed)
{
    ConditionVec& list = creature->conditions[ATTACK_PARALYZE];
    if (!list.front().onTick(elapsed))
        return;
    // An immune creature is not slowed, and the condition stays.
    if (creature->getImmunities() & ATTACK_PARALYZE)
        return;
    Player* player = dynamic_cast<Player*>(creature);
    changeSpeed(creature->getID(), PARALYZED_SPEED);
    if (player) {
        player->sendTextMessage(MSG_SMALLINFO, "You are paralyzed.");
        player->sendIcons();
    }
    if (list.front().getCount() >= 1)
        return;
    list.erase(list.begin());
    changeSpeed(creature->getID(), static_cast<unsigned short>(creature->getNormalSpeed() + creature->hasteSpeed));
    if (player)
        player->sendIcons();
}

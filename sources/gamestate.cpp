/*
 * Resolves melee blows and area effects against the creatures on a tile: it works out the damage,
 * applies it through the game object and carries out what follows, such as corpses, loot, blood,
 * experience and arena exits. Both kinds of attack record a hit in a per-tile list before its
 * consequences run, because experience sharing looks that entry up and does nothing without it.
 * The list of spectators starts with those in range at construction and grows when experience is
 * shared. Arena losers are gathered while damage is applied and moved out only as the last step.
 */
#include "gamestate.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "container.h"
#include "game.h"
#include "item.h"
#include "luascript.h"
#include "magiceffectitem.h"
#include "networkmessage.h"
#include "player.h"
#include "pvparena.h"
#include "tile.h"
#include "tools.h"

namespace {

constexpr unsigned short ITEM_SHATTERING_WEAPON = 2396;
constexpr unsigned short ITEM_SPEAR_DROPPED = 2389;
constexpr unsigned short ITEM_BLUE_ROBE = 2656;
constexpr unsigned short ITEM_BLOOD_POOL = 2016;
constexpr unsigned short ITEM_BLOOD_SPLASH = 2019;

// The threshold comes from the configuration and is inclusive. The creature is dereferenced
// unchecked, so callers must not pass null.
bool isStaff(const Creature* creature)
{
    return creature->access >= g_config.accessprotect;
}

// Both stand on arena squares.
bool inArena(const Creature* attacker, const Creature* target)
{
    return GameState::isPvpArena(attacker) && GameState::isPvpArena(target);
}

// The spectators of the square over the floors it is seen from, players
// first, as every appearance is told.
void tellAppearance(Game* game, const Position& pos, const Item* item)
{
    std::list<Creature*> viewers;
    game->getSpectators(Range(pos, true), viewers);
    for (Creature* viewer : viewers)
        if (dynamic_cast<Player*>(viewer))
            viewer->onThingAppear(item);
    for (Creature* viewer : viewers)
        if (!dynamic_cast<Player*>(viewer))
            viewer->onThingAppear(item);
}

// The item may already have left the tile or moved within it, so the caller must read stackPos
// beforehand and pass it in.
void tellDisappearance(Game* game, const Position& pos, const Item* item, unsigned char stackPos)
{
    std::list<Creature*> viewers;
    game->getSpectators(Range(pos, true), viewers);
    for (Creature* viewer : viewers)
        if (dynamic_cast<Player*>(viewer))
            viewer->onThingDisappear(item, stackPos);
    for (Creature* viewer : viewers)
        if (!dynamic_cast<Player*>(viewer))
            viewer->onThingDisappear(item, stackPos);
}

} // namespace

// Spectators are gathered once, before any attack runs; shareExperience later adds those who stand
// around a rewarded creature elsewhere.
GameState::GameState(Game* game, const Range& range) : game(game)
{
    game->getSpectators(range, spectators);
}

// Works without an instance, so it asks the global game rather than the member. A null creature or
// a position without a tile counts as outside the arena.
bool GameState::isPvpArena(const Creature* creature)
{
    if (!creature)
        return false;
    const Tile* tile = g_game.getTile(creature->pos);
    return tile && tile->isPvpArena();
}

// Appends without merging: a creature recorded twice on one tile gets two entries, and
// shareExperience uses the first.
void GameState::addCreatureState(Tile* tile, Creature* target, int damage, int manaDamage, bool drawBlood)
{
    CreatureState state;
    state.damage = damage;
    state.manaDamage = manaDamage;
    state.drawBlood = drawBlood;
    creatureStates[tile].emplace_back(target, state);
}

// One melee blow: roll for a block, subtract armor, adjust for players and staff, apply, record,
// then run the consequences. A thrown spear lands on the target's square depending on
// spearlosechance: at 5000, rolls 5001 to 100000 drop it, 95 in 100.
void GameState::onAttack(Creature* attacker, const Position& pos, Creature* target, fight_t /*fightType*/)
{
    Player* attackerPlayer = dynamic_cast<Player*>(attacker);
    Player* targetPlayer = dynamic_cast<Player*>(target);
    const bool arena = inArena(attacker, target);

    int damage = attacker->getWeaponDamage();
    const int armor = target->getArmor();
    const int defense = target->getDefense();
    // The shield try is counted before the block roll, so it is earned whether or not the blow
    // gets through.
    if (targetPlayer)
        targetPlayer->addSkillShieldTry(1);

    // The chance to block grows with defense and shrinks with damage. With damage 50 and defense
    // 20 the limit is 20000, so rolls below 400 block the blow entirely. The products are taken in
    // 64 bits because a roll near 10000 times a large damage would overflow an int.
    const int blockRoll = random_value() % 10000;
    if (static_cast<int64_t>(blockRoll) * damage < static_cast<int64_t>(defense) * 1000)
        damage = 0;
    else
        damage -= armor + static_cast<int>(random_value() / 32768.0 * damage * armor / 100);

    // Between players the blow is halved, rounding in the attacker's favour: 37 loses 18 and
    // leaves 19.
    if (attackerPlayer && targetPlayer)
        damage -= damage / 2;
    // Added after the block roll, so a blocked blow from staff still deals 1337.
    if (isStaff(attacker))
        damage += 1337;
    // Armor can push the result below zero, which would otherwise be applied as negative damage.
    // Staff targets end at 0 whatever came before, the staff bonus included.
    if (damage < 0 || isStaff(target))
        damage = 0;

    Tile* tile = game->getTile(pos);
    std::vector<Creature*> arenaLosers;
    int manaDamage = 0;
    bool drawBlood = false;
    if (damage != 0) {
        if (attackerPlayer)
            attackerPlayer->shatterHeldItems(ITEM_SHATTERING_WEAPON);
        damage = game->applyAmulets(targetPlayer, damage, ATTACK_PHYSICAL, false, false);
        // The list of losers is handed over only when both fighters stand on arena squares; null
        // means an ordinary fight.
        game->creatureApplyDamage(target, damage, damage, manaDamage, arena ? &arenaLosers : nullptr);
        if (game->getWorldType() == WORLD_TYPE_PVP)
            game->onPvP(attacker, target, target->health <= 0);
        drawBlood = true;
    }
    addCreatureState(tile, target, damage, manaDamage, drawBlood);
    // Blood is always allowed here, since the callee also asks for damage above 0 or a death, and
    // so a blocked blow leaves no splash.
    onAttackedCreature(tile, attacker, target, damage, true);

    // Read at the first hit and kept for the run.
    static const int spearLoseChance = g_config.getGlobalNumber("spearlosechance", 0);
    // The spear lands only when the blow throws one: with a wand in the
    // other hand the wand shoots and no spear leaves the hand.
    if (attackerPlayer && attackerPlayer->isUsingSpears() && attackerPlayer->throwsSpear() &&
        random_range(1, 100000) > spearLoseChance)
        game->addThing(attackerPlayer, target->pos, Item::CreateItem(ITEM_SPEAR_DROPPED, 1));

    // Comes last because the consequences and the spear read the target's position, which the
    // teleport changes.
    leaveArena(arenaLosers);
}

// Applies one effect to one tile in two passes. The first damages and records every creature, then
// the field is placed, and the second handles deaths and blood, so corpses and splashes are added
// after the field.
void GameState::onAttack(Creature* attacker, const Position& pos, const MagicEffectClass* me)
{
    Tile* tile = game->getTile(pos);
    if (!tile)
        return;
    Player* attackerPlayer = dynamic_cast<Player*>(attacker);
    const enum_world_type worldType = game->getWorldType();
    std::vector<Creature*> arenaLosers;

    // Copied: a ban among the consequences may take a creature away.
    const std::vector<Creature*> targets(tile->creatures.begin(), tile->creatures.end());
    for (Creature* target : targets) {
        if (target->isRemoved)
            continue;
        Player* targetPlayer = dynamic_cast<Player*>(target);
        // Every helpful effect cures paralysis and brings the player back to
        // its normal speed, a haste included; worn haste items still count.
        if (targetPlayer && !me->offensive) {
            targetPlayer->removeCondition(ATTACK_PARALYZE);
            game->changeSpeed(targetPlayer->getID(), static_cast<unsigned short>(targetPlayer->getNormalSpeed()));
            targetPlayer->sendIcons();
        }

        // The amount may be negative; it then skips the fight marks and the no-PvP rules below but
        // is still applied.
        int damage = me->getDamage(target, attacker);
        int manaDamage = 0;
        damage = game->applyAmulets(targetPlayer, damage, me->attackType, false, false);

        bool arena = false;
        if (damage > 0) {
            // Only harm done to another player locks the attacker; hurting oneself does not.
            if (attackerPlayer && !isStaff(attackerPlayer) && targetPlayer && targetPlayer != attackerPlayer &&
                worldType != WORLD_TYPE_NO_PVP)
                attackerPlayer->pzLocked = 1;
            if (!isStaff(target) && targetPlayer && worldType != WORLD_TYPE_NO_PVP) {
                targetPlayer->inFightTicks = g_config.getGlobalNumber("pzlocked", 0);
                targetPlayer->sendIcons();
            }
            if (attackerPlayer && targetPlayer && attackerPlayer != targetPlayer) {
                NetworkMessage msg;
                msg.AddPlayerAttacked(attackerPlayer);
                targetPlayer->sendNetworkMessage(&msg);
            }
            arena = inArena(attacker, target);
            // In a world without PvP, outside the arena, a player's summon cannot hurt players,
            // and a player who is not staff can hurt neither players nor their summons. A player's
            // summon may still hurt another summon.
            if (worldType == WORLD_TYPE_NO_PVP && !arena) {
                if (attacker && attacker->isPlayersSummon() && targetPlayer)
                    damage = 0;
                else if (attackerPlayer && !isStaff(attackerPlayer) && (targetPlayer || target->isPlayersSummon()))
                    damage = 0;
            }
        }

        if (damage != 0)
            game->creatureApplyDamage(target, damage, damage, manaDamage, arena ? &arenaLosers : nullptr);
        // Reported for each target of an offensive effect, even at 0 damage, whereas a melee blow
        // is reported only when it has damage to apply.
        if (me->offensive && worldType == WORLD_TYPE_PVP)
            game->onPvP(attacker, target, target->health <= 0);

        if (attackerPlayer) {
            const Item* robe = attackerPlayer->getItem(SLOT_ARMOR);
            if (robe && robe->getID() == ITEM_BLUE_ROBE)
                damage += static_cast<int>(static_cast<double>(g_config.bluerobe) * damage / 100);
        }
        // A target that is not a player has its invisibility reset and its outfit sent again, even
        // if the damage came to 0.
        if (!targetPlayer) {
            target->setInvisible(0);
            game->creatureChangeOutfit(target);
        }
        addCreatureState(tile, target, damage, manaDamage, me->drawBlood);
    }

    // Runs even when nobody stands on the tile, so an effect can leave a field on an empty square.
    placeField(attacker, pos, tile, me);

    // Copied: a death below may add nothing here, but keep the walk simple.
    const CreatureStateVec hits = creatureStates[tile];
    for (const auto& [creature, state] : hits)
        onAttackedCreature(tile, attacker, creature, state.damage, state.drawBlood);

    // The exhaustedheal time applies only to helpful effects with a nonzero minDamage; a helpful
    // effect whose minDamage is 0 gets the ordinary exhausted time. An offensive effect renews the
    // fight timer even if it hit nobody.
    if (attackerPlayer && !isStaff(attackerPlayer)) {
        if (me->causeExhaustion(true))
            attackerPlayer->exhaustedTicks = !me->offensive && me->minDamage != 0
                                                 ? g_config.getGlobalNumber("exhaustedheal", 0)
                                                 : g_config.getGlobalNumber("exhausted", 0);
        if (me->offensive)
            attackerPlayer->inFightTicks = g_config.getGlobalNumber("pzlocked", 0);
    }

    leaveArena(arenaLosers);
}

// Leaves the effect's field on the tile, changing a field already there instead of stacking a
// second one. The effect decides from the protection zone and blocking flags whether there is a
// field at all; null means none.
void GameState::placeField(Creature* attacker, const Position& pos, Tile* tile, const MagicEffectClass* me)
{
    MagicEffectItem* field = me->getMagicItem(attacker, tile->isPz(), tile->isBlocking(BLOCK_SOLID, true, false) != 0);
    if (!field)
        return;
    if (MagicEffectItem* existing = dynamic_cast<MagicEffectItem*>(tile->getFieldItem())) {
        // Read before the field changes and moves, because viewers must be told the place it had
        // until now.
        const unsigned char oldStackPos = static_cast<unsigned char>(tile->getThingStackPos(existing));
        existing->transform(field);
        // Taken off and put back, to stand where its new kind belongs; the
        // tile holds no reference of its own, so no count changes (another
        // hold here would keep the field alive after it ends).
        tile->removeThing(existing);
        tile->addThing(existing);
        tellDisappearance(game, pos, existing, oldStackPos);
        tellAppearance(game, pos, existing);
        return;
    }
    // The effect's own item serves as a pattern: each tile gets its own copy, with its own
    // position, reference and decay.
    MagicEffectItem* fresh = new MagicEffectItem(*field);
    fresh->useThing();
    fresh->pos = pos;
    tile->addThing(fresh);
    tellAppearance(game, pos, fresh);
    fresh->isRemoved = false;
    game->startDecay(fresh);
}

void GameState::leaveArena(const std::vector<Creature*>& losers)
{
    for (Creature* loser : losers)
        game->teleport(loser, PvpArena::GetExit());
}

// Credits the damage and, if health has run out, carries the death through: corpse and loot,
// removal, announcements, experience, then blood. The hit must already be recorded and applied, as
// this reads the resulting health.
void GameState::onAttackedCreature(Tile* tile, Creature* attacker, Creature* target, int damage, bool drawBlood)
{
    // Kept because the steps of a death can change the creature's position, while the corpse and
    // blood belong where it fell.
    const Position deathPos = target->pos;

    Creature* master = attacker ? attacker->getMaster() : nullptr;
    // A player's summon shares credit evenly with its master. Integer division drops the odd
    // point: 15 damage gives 7 to each.
    if (master && dynamic_cast<Player*>(master)) {
        target->addInflictedDamage(attacker, damage / 2);
        target->addInflictedDamage(master, damage / 2);
    } else {
        target->addInflictedDamage(attacker, damage);
    }

    Player* targetPlayer = dynamic_cast<Player*>(target);
    if (targetPlayer)
        targetPlayer->sendStats();

    bool died = false;
    // The isRemoved check keeps a creature already taken out of the game from dying a second time.
    if (target->health <= 0 && !target->isRemoved && tile) {
        died = true;
        if (targetPlayer && attacker)
            targetPlayer->addDeath(attacker->getName(), targetPlayer->level);

        // Must be read while the creature is still on the tile and before the corpse joins it.
        const unsigned char stackPos = static_cast<unsigned char>(tile->getThingStackPos(target));
        Item* corpse = Item::CreateItem(static_cast<unsigned short>(target->getLookCorpse()), 0);
        corpse->pos = deathPos;
        // Held until the end of this death: the decay list and the deferred
        // release each take their own.
        corpse->useThing();
        tile->addThing(corpse);
        // Loot is dropped only when the corpse can hold things.
        if (Container* container = corpse->getContainer())
            target->dropLoot(container);

        if (targetPlayer) {
            targetPlayer->onThingDisappear(targetPlayer, stackPos);
            targetPlayer->die();
        }
        game->removeCreature(target);
        // The position is put back after removal, so later steps still find the creature where it
        // died.
        target->pos = deathPos;
        game->sendAddThing(nullptr, deathPos, corpse);

        if (targetPlayer) {
            // For example, a player of sex 0 killed by a creature named Rat gets "She was killed
            // by a rat." A killer who is a player is named without article or lower case, and with
            // no attacker that sentence is left out.
            std::string text = corpse->getDescription(false) + "You recognize " + targetPlayer->getName() + ". ";
            if (attacker) {
                text += targetPlayer->getSex() == 0 ? "She" : "He";
                text += " was killed by ";
                if (dynamic_cast<Player*>(attacker))
                    text += attacker->getName();
                else
                    text += "a " + lowerCase(attacker->getName());
            }
            corpse->setSpecialDescription(text);
            targetPlayer->onThingAppear(corpse);
        }
        game->startDecay(corpse);

        // Creatures other than players always yield experience; players do so only in an enforced
        // PvP world.
        if (!targetPlayer || game->getWorldType() == WORLD_TYPE_PVP_ENFORCED)
            shareExperience(tile, target);

        if (Player* attackerPlayer = dynamic_cast<Player*>(attacker))
            attackerPlayer->sendStats();
        if (Creature* targetMaster = target->getMaster())
            targetMaster->removeSummon(target);
        // Pairs with the useThing call above; the corpse must not be touched after this.
        corpse->releaseThing();
    }

    // A dead player's save has refilled its health already: the death itself
    // counts.
    if (damage > 0 && (drawBlood || died || target->health <= 0) && target->bloodSplash != 255 &&
        game->getTile(deathPos)) {
        // A death leaves a pool, a mere wound a splash. A bloodSplash of 255 marks a creature that
        // leaves neither.
        Item* splash = Item::CreateItem(died ? ITEM_BLOOD_POOL : ITEM_BLOOD_SPLASH, target->bloodSplash);
        game->addThing(nullptr, deathPos, splash);
        game->startDecay(splash);
    }
}

// Rewards those on the target's damage list who can still be found in the game, and notes them in
// the hit recorded for this death.
void GameState::shareExperience(Tile* tile, Creature* target)
{
    // Held by reference so the gainers land in the stored entry; the copy being walked in onAttack
    // does not receive them.
    CreatureStateVec& states = creatureStates[tile];
    auto state = std::find_if(states.begin(), states.end(), [target](const auto& pair) { return pair.first == target; });
    if (state == states.end())
        return;
    for (int32_t id : target->getInflicatedDamageCreatureList()) {
        Creature* gainer = game->getCreatureByID(static_cast<unsigned long>(id));
        if (!gainer)
            continue;
        const int gained = target->getGainedExperience(gainer);
        if (gained <= 0)
            continue;
        if (Player* player = dynamic_cast<Player*>(gainer)) {
            player->addExp(static_cast<unsigned long>(gained));
            // Soul grows only when one reward is at least the player's level, read after the
            // experience was added: at level 20 a gain of 20 counts and 19 does not.
            const int soulCap = player->promoted ? 200 : 100;
            if (gained >= player->level && player->soul < soulCap)
                player->soul += g_config.getGlobalNumber("soulup", 1);
        }
        // A gainer may stand far from the fight, so its own onlookers join the spectators, each
        // once.
        std::list<Creature*> around;
        game->getSpectators(Range(gainer->pos, true), around);
        for (Creature* viewer : around)
            if (std::find(spectators.begin(), spectators.end(), viewer) == spectators.end())
                spectators.push_back(viewer);
        state->second.gainers.push_back(gainer);
    }
}

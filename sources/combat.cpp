// Players fight: who may attack whom, the attack tick with its chase, one
// melee or distance blow with what every viewer sees, and the attacks a
// weapon adds on top (burst and poison arrows, wand and rod bolts), with the
// drains that monsters cast.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>

#include "game.h"
#include "gamestate.h"
#include "item.h"
#include "luascript.h"
#include "magic.h"
#include "map.h"
#include "monster.h"
#include "networkmessage.h"
#include "player.h"
#include "tile.h"
#include "tools.h"

namespace {

// The threshold itself counts as staff: access equal to accessprotect is enough.
bool isStaff(const Creature* creature)
{
    return creature->access >= g_config.accessprotect;
}

// A range test over the enumerators, so it depends on their order: a fight type inserted between
// these two counts as melee and loses its shot and its ammunition cost.
bool isMelee(fight_t type)
{
    return type >= FIGHT_MELEE && type <= FIGHT_ENERGY_MELEE;
}

// The 3 by 3 grid around the target: all of it, or only its centre.
const std::vector<std::vector<uint8_t>> WHOLE_GRID = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
const std::vector<std::vector<uint8_t>> CENTRE_GRID = {{0, 0, 0}, {0, 1, 0}, {0, 0, 0}};

// A no-exhaustion area bolt as wands and special ammunition cast it.
MagicEffectAreaNoExhaustionClass bolt(attacktype_t type, uint8_t colour, uint8_t distance, uint8_t hit, uint8_t area,
                                      const std::vector<std::vector<uint8_t>>& grid)
{
    // The damage bounds are left to the caller. burstArrow and useWand fill them in, while
    // poisonArrow keeps the defaults of the class.
    MagicEffectAreaNoExhaustionClass effect;
    effect.attackType = type;
    effect.offensive = true;
    effect.drawBlood = true;
    effect.animationColor = colour;
    effect.distanceEffect = distance;
    effect.hitEffect = hit;
    effect.areaEffect = area;
    effect.cellValue = 1;
    effect.areaGrid = grid;
    return effect;
}

// A burst-arrow damage factor: the entry as a decimal number, 0 when it is
// none.
double readFactor(int index, const char* fallback)
{
    const std::string text = g_config.getGlobalStringField("burstarrowdmg", index, fallback);
    double value = 0.0;
    const char* begin = text.data();
    // std::from_chars does not skip leading blanks, so an entry such as " 2.5" would otherwise
    // read as 0.
    while (begin != text.data() + text.size() && *begin == ' ')
        ++begin;
    // Reading stops at the first character that does not fit, so "2.5x" gives 2.5 and "3,5" gives
    // 3. A leading plus sign or a value out of range gives 0.
    if (std::from_chars(begin, text.data() + text.size(), value).ec != std::errc())
        return 0.0;
    return value;
}

constexpr playervoc_t SORCERER = static_cast<playervoc_t>(1);
constexpr playervoc_t DRUID = static_cast<playervoc_t>(2);

// One wand or rod: who may use it, what it costs and how far it reaches
// (entries of the cached rod or wand tables) and the bolt it casts.
struct WandRow {
    unsigned short id;
    playervoc_t vocation;
    // Exclusive bound: 6 means that level 7 is the first that may use it.
    int levelAbove;
    bool rod;
    // Index into the mana and range tables of g_config; rod decides whether the rod pair or the
    // wand pair is read.
    int entry;
    attacktype_t type;
    int minDamage;
    int maxDamage;
    uint8_t colour;
    uint8_t distance;
    uint8_t hit;
    uint8_t area;
};

// Looked up by id from the front, so the order is free but an id may stand here once. The entry
// rises with the level bound: 6, 12, 18, 25 and 32 go with entries 0 to 4.
constexpr WandRow WANDS[] = {
    {2181, DRUID, 25, true, 3, ATTACK_POISON, 40, 50, 96, 14, 8, 8},
    {2182, DRUID, 6, true, 0, ATTACK_POISON, 8, 18, 96, 14, 8, 8},
    {2183, DRUID, 32, true, 4, ATTACK_ENERGY, 60, 70, 73, 4, 11, 10},
    {2185, DRUID, 18, true, 2, ATTACK_FIRE, 25, 35, 199, 3, 6, 6},
    {2186, DRUID, 12, true, 1, ATTACK_ENERGY, 14, 24, 71, 4, 11, 10},
    {2187, SORCERER, 32, false, 4, ATTACK_FIRE, 60, 70, 199, 3, 6, 6},
    {2188, SORCERER, 18, false, 2, ATTACK_POISON, 25, 35, 96, 14, 8, 8},
    {2189, SORCERER, 25, false, 3, ATTACK_ENERGY, 40, 50, 71, 4, 11, 10},
    {2190, SORCERER, 6, false, 0, ATTACK_ENERGY, 8, 18, 71, 4, 11, 10},
    {2191, SORCERER, 12, false, 1, ATTACK_FIRE, 14, 24, 199, 3, 6, 6},
};

} // namespace

// ---- Who may attack whom ----------------------------------------------------

bool Game::playerMayAttack(const Player* player, const Creature* target)
{
    // Comes first so that it holds in every world type and in the arena, and for staff attackers
    // too.
    if (isStaff(target))
        return false;
    const Player* targetPlayer = dynamic_cast<const Player*>(target);
    // Two rookies are held to the rules of a world without PvP wherever they are, so in a PvP
    // world they fall through to the tests below.
    const bool bothRookies = player->isRookie() && targetPlayer && targetPlayer->isRookie();
    if (getWorldType() != WORLD_TYPE_NO_PVP && !bothRookies)
        return true;
    // Both have to stand in the arena; one fighter inside and one outside does not qualify.
    if (GameState::isPvpArena(player) && GameState::isPvpArena(target))
        return true;
    if (isStaff(player))
        return true;
    if (targetPlayer)
        return false;
    // With players ruled out, what remains is monsters and the like. A player's summon may be
    // attacked by its own master alone.
    return !target->isPlayersSummon() || target->master == player;
}

// ---- One blow ---------------------------------------------------------------

bool Game::inBlowReach(const Creature* attacker, const Position& targetPos, fight_t fightType)
{
    const int dx = std::abs(attacker->pos.x - targetPos.x);
    const int dy = std::abs(attacker->pos.y - targetPos.y);
    if (attacker->pos.z != targetPos.z)
        return false;
    // The eight neighbouring squares and the attacker's own square: an offset of (1, 1) reaches,
    // (2, 0) does not.
    if (isMelee(fightType))
        return dx <= 1 && dy <= 1;
    // Eight squares sideways and five up or down, with a clear line of fire, for which
    // canThrowObjectTo returns 0. An offset of (8, 5) is still in reach, (3, 6) is not. The cheap
    // distance tests spare the map walk for far targets.
    if (fightType == FIGHT_DIST || fightType == FIGHT_MAGICDIST)
        return dx <= 8 && dy <= 5 && map->canThrowObjectTo(attacker->pos, targetPos, BLOCK_PROJECTILE) == 0;
    return false;
}

// The ordinary blow: it takes the shot picture from what the attacker uses now and pays for the
// ammunition. The poison arrow calls makeBlow directly because it has already done both.
void Game::creatureMakeDamage(Creature* attacker, Creature* target, fight_t fightType, attacktype_t /*unused*/)
{
    if (!attacker || !target)
        return;
    makeBlow(attacker, target, fightType, attacker->getSubFightType(), true);
}

// Order matters here: permission, then the fight lock, then reach, then the damage, and last what
// the viewers see. spendAmmo is false when the caller has already taken the arrow.
void Game::makeBlow(Creature* attacker, Creature* target, fight_t fightType, int shotKind, bool spendAmmo)
{
    if (!creatureOnPrepareAttack(attacker, target->pos))
        return;
    // The attack tick already holds gameLock when it gets here, so the lock has to allow the same
    // thread to enter again.
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureMakeDamage()");
    Player* attackerPlayer = dynamic_cast<Player*>(attacker);
    Player* targetPlayer = dynamic_cast<Player*>(target);
    if (attackerPlayer && targetPlayer && !mayBlowAt(attackerPlayer, targetPlayer))
        return;

    // A copy, because the blow may kill or move the target while the viewers still need the square
    // that was hit.
    const Position targetPos = target->pos;
    const bool inReach = inBlowReach(attacker, targetPos, fightType);
    // Set before the reach test takes effect, so an attack from too far away still renews the
    // fight ticks of both players.
    fightLock(attackerPlayer, targetPlayer);
    if (!inReach)
        return;

    GameState state(this, Range(attacker->pos, targetPos));
    state.onAttack(attacker, targetPos, target, FIGHT_MELEE);
    Tile* tile = getTile(targetPos);
    CreatureStateVec& hits = state.getCreatureStateList(tile);
    // The first entry for the target's square is what viewers are shown. With no entry a default
    // state stands in for it.
    const CreatureState result = hits.empty() ? CreatureState() : hits.front().second;

    // Earned by a blow within reach, whatever damage it did.
    if (attackerPlayer)
        attackerPlayer->addSkillTry(1);
    if (targetPlayer) {
        NetworkMessage msg;
        msg.AddPlayerAttacked(attacker);
        targetPlayer->sendNetworkMessage(&msg);
    }
    for (Creature* spectator : state.getSpectators())
        if (Player* viewer = dynamic_cast<Player*>(spectator))
            showBlow(viewer, attacker, target, targetPos, fightType, shotKind, result);

    // Taken after the damage and the display, so both still ran with the arrow in place.
    if (attackerPlayer && spendAmmo && !isMelee(fightType))
        attackerPlayer->removeDistItem();
}

// Refusals between two players. Each one tells the client to stop attacking and gives the reason;
// returning false ends the blow before any fight lock is set.
bool Game::mayBlowAt(Player* attacker, const Player* target)
{
    if (attacker->secureMode && target->skullKills == 0) {
        attacker->sendCancelAttacking();
        attacker->sendTextMessage(MSG_SMALLINFO, "Turn secure mode off if you really want to attack unmarked players.");
        return false;
    }
    // An absent setting counts as "yes". The comparison is exact, so any other text, "Yes"
    // included, lifts the ban.
    if (isStaff(attacker) && !isStaff(target) && g_config.getGlobalString("gmprotected", "yes") == "yes") {
        attacker->sendCancelAttacking();
        attacker->sendTextMessage(MSG_SMALLINFO, "Gms cant attack players.");
        return false;
    }
    return true;
}

// Either pointer may be null, as makeBlow passes null for a fighter that is no player. Staff are
// exempt one by one: a staff member's opponent still gets the ticks.
void Game::fightLock(Player* attacker, Player* target)
{
    const int32_t locked = g_config.getGlobalNumber("pzlocked", 0);
    if (attacker && !isStaff(attacker)) {
        attacker->inFightTicks = locked;
        attacker->sendIcons();
        // Only the attacking side gets this mark, and only against another player; the one
        // attacked gets fight ticks alone.
        if (target)
            attacker->pzLocked = 1;
    }
    if (target && !isStaff(target)) {
        target->inFightTicks = locked;
        target->sendIcons();
    }
}

// Sends one viewer the picture of a blow. A blow without effect ends early with a single effect,
// so the target's own damage messages at the end are skipped for it.
void Game::showBlow(Player* viewer, const Creature* attacker, Creature* target, const Position& targetPos,
                    fight_t fightType, int shotKind, const CreatureState& result)
{
    // Sent before the visibility test, so a viewer who sees the shooter's side but not the target
    // still gets the flying shot.
    if (!isMelee(fightType))
        viewer->sendDistanceShoot(attacker->pos, targetPos, static_cast<unsigned char>(shotKind));
    const bool seesTarget = viewer->CanSee(targetPos.x, targetPos.y, targetPos.z);
    // Less than 1000 left counts as no shield. While the shield is up, zero damage is no miss,
    // since the blow may have gone to mana, and the two early exits must not hide that.
    const bool shieldDown = target->manaShieldTicks < 1000;
    if (shieldDown && result.damage == 0 && seesTarget) {
        viewer->sendMagicEffect(targetPos, 2);
        return;
    }
    if (shieldDown && result.damage < 0 && seesTarget) {
        viewer->sendMagicEffect(targetPos, 3);
        return;
    }
    // Stands before the visibility test, so it also runs for viewers who cannot see the target's
    // square.
    showGainers(viewer, target, result);
    if (!seesTarget)
        return;
    if (result.damage > 0) {
        viewer->sendAnimatedText(targetPos, static_cast<unsigned char>(target->bloodColor),
                                 std::to_string(result.damage));
        viewer->sendMagicEffect(targetPos, target->bloodEffect);
    }
    if (result.manaDamage > 0) {
        viewer->sendMagicEffect(targetPos, 1);
        viewer->sendAnimatedText(targetPos, 2, std::to_string(result.manaDamage));
    }
    // A target without health left gets no health update here.
    if (target->health > 0)
        viewer->sendCreatureHealth(target);
    if (viewer == target) {
        CreateManaDamageUpdate(target, attacker, result.manaDamage);
        CreateDamageUpdate(target, attacker, result.damage);
    }
}

// ---- The attack tick --------------------------------------------------------

void Game::checkCreatureAttacking(uint32_t id)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::checkCreatureAttacking()");
    Creature* creature = getCreatureByID(id);
    if (!creature || creature->isRemoved)
        return;
    // This event has just fired, so its number is stale. It stays 0 on each path below that does
    // not arm a new tick.
    creature->eventCheckAttacking = 0;
    // A monster's attack tick is its own: it re-arms itself at its own pace.
    if (Monster* monster = dynamic_cast<Monster*>(creature)) {
        monster->onAttack();
        flushSendBuffers();
        return;
    }
    // Looked up afresh at each tick; when it finds nobody, no new tick is armed and the attack
    // ends here.
    Creature* target = getCreatureByID(creature->attackedCreature);
    if (target) {
        Player* player = dynamic_cast<Player*>(creature);
        const Tile* tile = getTile(creature->pos);
        if (!tile)
            std::cout << "checkCreatureAttacking NULL tile: " << creature->getName() << std::endl;
        // The square tested is the attacker's own. Returning here arms no further tick.
        if (target->isAttackable() && tile && tile->isPz() && !isStaff(creature)) {
            if (player) {
                player->sendTextMessage(MSG_SMALLINFO, "You may not attack a person in a protection zone.");
                playerSetAttackedCreature(player, 0);
            }
            return;
        }
        if (!target->isRemoved)
            attackOnce(creature, target);
        // A kick or a ban ended the attacker's stay; a refusal on the way
        // (a protection zone, "Target lost.") ended the attack.
        if (creature->isRemoved || creature->attackedCreature != target->getID()) {
            flushSendBuffers();
            return;
        }
        if (player)
            chaseStep(player, target);
        // The task keeps the id and not the pointer, because the creature may be gone when it
        // fires; the lookup at the top then ends the chain.
        creature->eventCheckAttacking = addEvent(makeTask(ATTACK_TICK_MS, [id](Game* game) {
            game->checkCreatureAttacking(id);
        }));
    }
    flushSendBuffers();
}

// One round of a fighter. Burst arrows and wands come on top of the ordinary blow, whereas the
// poison arrow replaces it with a blow that costs no second arrow.
void Game::attackOnce(Creature* attacker, Creature* target)
{
    Player* player = dynamic_cast<Player*>(attacker);
    if (!player) {
        creatureMakeDamage(attacker, target, attacker->getFightType(), ATTACK_NONE);
        return;
    }
    // What the weapon adds may take either fighter out of the world.
    const auto gone = [&] { return player->isRemoved || target->isRemoved; };
    // Takes no arrow itself; the ordinary blow that follows pays for it.
    if (player->isUsingBurstArrows())
        burstArrow(player, target->pos);
    if (gone())
        return;
    // useWand reports nothing back, so the ordinary blow follows even when the wand refused for
    // want of mana, level or range.
    if (const int wand = player->getWandId(); wand > 0) {
        useWand(player, target, wand);
    } else if (player->isUsingPoisonArrows()) {
        // The poison arrow is the blow's own shot: one arrow for both.
        const fight_t fightType = player->getFightType();
        // Type and picture are read before the arrow is removed, since taking the last one could
        // change what the player is using.
        const int shotKind = player->getSubFightType();
        player->removeDistItem();
        poisonArrow(player, target->pos);
        if (!gone())
            makeBlow(player, target, fightType, shotKind, false);
        return;
    }
    if (!gone())
        creatureMakeDamage(player, target, player->getFightType(), ATTACK_NONE);
}

// Runs after each attack round and asks for a new pursuit only when the target has changed, so an
// ongoing one is not restarted at every tick.
void Game::chaseStep(Player* player, const Creature* target)
{
    if (player->isRemoved)
        return;
    if (player->chaseMode == 0) {
        player->chaseTarget = 0;
        playerSetFollowCreature(player, 0);
        return;
    }
    const uint32_t targetId = target->getID();
    if (static_cast<uint32_t>(player->chaseTarget) == targetId)
        return;
    player->chaseTarget = static_cast<int32_t>(targetId);
    playerSetFollowCreature(player, targetId);
}

// ---- What a weapon adds -----------------------------------------------------

void Game::burstArrow(Creature* attacker, const Position& pos)
{
    // Read at the first burst shot and kept for the run.
    static const std::array<double, 4> factors = {readFactor(1, "2.0"), readFactor(2, "3.0"),
                                                  readFactor(3, "0.24"), readFactor(4, "0.55")};
    // With the fallback factors, level 50 and magic level 10 give a base of 50 * 2 + 10 * 3 = 130,
    // hence damage from 31 (31.2 cut) to 71 (71.5 cut).
    MagicEffectAreaNoExhaustionClass effect = bolt(ATTACK_PHYSICAL, 198, 6, 5, 4, WHOLE_GRID);
    const double base = attacker->level * factors[0] + attacker->maglevel * factors[1];
    effect.minDamage = static_cast<int>(base * factors[2]);
    effect.maxDamage = static_cast<int>(base * factors[3]);
    creatureThrowRune(attacker, pos, &effect);
}

void Game::poisonArrow(Creature* attacker, const Position& pos)
{
    MagicEffectAreaNoExhaustionClass effect = bolt(ATTACK_POISON, 19, 14, 8, 8, {});
    creatureThrowRune(attacker, pos, &effect);
    const int roll = random_range(1, 100);
    // Looked up after the bolt, which may have killed or moved whoever stood there; the poison
    // goes to the creature found on the square now.
    Creature* victim = getCreatureByPosition(pos.x, pos.y, pos.z);
    // Rolls 1 to 59 of 100 poison the victim, a chance of 59 percent.
    if (!dynamic_cast<Player*>(attacker) || !victim || (victim->getImmunities() & ATTACK_POISON) != 0 || roll > 59)
        return;
    const int damage = g_config.getGlobalNumber("poisonarrowdamage", 10);
    PoisonMelee(victim, attacker, 19, 8, 8, ATTACK_POISON, true, damage, damage,
                g_config.getGlobalNumber("exhausted", 1500), g_config.getGlobalNumber("poisonarrowhits", 5));
}

// Casts the bolt of a wand or rod if the player meets its row in the table. Each unmet condition,
// an unknown id included, returns without a message and without cost.
void Game::useWand(Creature* attacker, Creature* target, int wandId)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::useWand()");
    Player* player = dynamic_cast<Player*>(attacker);
    if (!player || !target || player->pos.z != target->pos.z)
        return;
    const WandRow* row = std::find_if(std::begin(WANDS), std::end(WANDS),
                                      [wandId](const WandRow& r) { return r.id == wandId; });
    if (row == std::end(WANDS))
        return;
    const int mana = row->rod ? g_config.rodmana[row->entry] : g_config.wandmana[row->entry];
    const int range = row->rod ? g_config.rodrange[row->entry] : g_config.wandrange[row->entry];
    if (player->getVocation() != row->vocation || player->mana < mana || player->level <= row->levelAbove)
        return;
    // Each axis is tested by itself, so the reach is a square: with range 3 an offset of (3, 3) is
    // allowed.
    if (std::abs(player->pos.x - target->pos.x) > range || std::abs(player->pos.y - target->pos.y) > range)
        return;
    MagicEffectAreaNoExhaustionClass effect =
        bolt(row->type, row->colour, row->distance, row->hit, row->area, CENTRE_GRID);
    effect.minDamage = row->minDamage;
    effect.maxDamage = row->maxDamage;
    // A cost of zero or less in the configuration switches the weapon's bolt off. It also keeps a
    // negative cost from turning into a huge unsigned number below.
    if (mana <= 0)
        return;
    // Paid whether or not the bolt got through.
    creatureThrowRune(player, target->pos, &effect);
    player->addManaSpent(static_cast<unsigned long>(mana));
    player->mana -= mana;
}

// Drains a player outside protection zones and returns whether it took place. Type 2 is cast as a
// magic effect on the victim's square; type 1 takes mana directly. Other types are refused.
bool Game::drain(int type, Creature* target, Creature* attacker, unsigned int min, unsigned int max)
{
    Player* victim = dynamic_cast<Player*>(target);
    if (!victim || victim->isRemoved)
        return false;
    const Tile* tile = getTile(victim->pos);
    if (!tile || tile->isPz() || (type != 1 && type != 2))
        return false;
    // The bounds arrive unsigned, and a large one would turn negative in an int: 3000000000 is
    // held at 2147483647.
    const int low = static_cast<int>(std::min<unsigned int>(min, INT32_MAX));
    const int high = static_cast<int>(std::min<unsigned int>(max, INT32_MAX));
    if (type == 2) {
        MagicEffectClass effect;
        effect.animationColor = 180;
        effect.hitEffect = 13;
        effect.offensive = true;
        effect.attackType = ATTACK_NONE;
        // Amulets act on both bounds before the damage is rolled, not on the rolled result.
        effect.minDamage = applyAmulets(victim, low, ATTACK_NONE, false, true);
        effect.maxDamage = applyAmulets(victim, high, ATTACK_NONE, false, true);
        return creatureMakeMagic(attacker, victim->pos, &effect);
    }
    if (victim->mana <= 0)
        return false;
    const int lowest = applyAmulets(victim, low, ATTACK_NONE, true, false);
    const int highest = applyAmulets(victim, high, ATTACK_NONE, true, false);
    // Capped by what the victim has, so mana stops at zero: a roll of 50 against 30 mana takes 30,
    // and 30 is also the number shown.
    const int amount = std::min(random_range(lowest, highest), static_cast<int>(victim->mana));
    victim->mana -= amount;
    CreateManaDamageUpdate(victim, nullptr, amount);
    victim->sendStats();
    std::list<Creature*> spectators;
    getSpectators(Range(victim->pos, false), spectators);
    for (Creature* spectator : spectators)
        if (Player* viewer = dynamic_cast<Player*>(spectator)) {
            viewer->sendMagicEffect(victim->pos, 13);
            viewer->sendAnimatedText(victim->pos, 2, std::to_string(amount));
        }
    // The attacker may be null on this path; the drain then still counts, but nobody is recorded
    // for it.
    if (attacker)
        victim->onBlackBox(attacker);
    return true;
}

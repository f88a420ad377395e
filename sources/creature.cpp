/*
 * Implements what players and other creatures share: identity numbers, summons, health and mana,
 * damage records, experience, speed and conditions. Damage is recorded per attacker id, and on
 * that record rests the share of the lost experience each attacker gains. Speed feeds the step
 * duration, which in turn tells how long a creature must still wait after its last move. Summons
 * are held by counted reference and follow their master's target, while the target itself is kept
 * as an id.
 */
#include "creature.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include "game.h"
#include "item.h"
#include "kvsys.h"
#include "luascript.h"
#include "player.h"
#include "tile.h"
#include "tools.h"

uint32_t AutoID::count = 1000;
std::set<uint32_t> AutoID::list;
// One lock covers both the counter and the set of held numbers, so choosing a number and entering
// it cannot interleave with another thread.
constinit std::recursive_mutex AutoID::autoIDLock;

AutoID::AutoID()
{
    // The lock is held until the number is in the set; released earlier, two objects could settle
    // on the same one. With 1001 and 1002 held and the counter at 1000, the new object gets 1003.
    std::lock_guard<std::recursive_mutex> lock(autoIDLock);
    ++count;
    if (count > MAX_AUTO_ID)
        count = 1000;
    // Skip the numbers still held; the wrap starts again at 1000.
    while (list.count(count) != 0) {
        if (count > MAX_AUTO_ID)
            count = 1000;
        else
            ++count;
    }
    list.insert(count);
    autoId = count;
}

AutoID::~AutoID()
{
    std::lock_guard<std::recursive_mutex> lock(autoIDLock);
    list.erase(autoId);
}

CreatureCondition::CreatureCondition(long interval, long count, const MagicEffectTargetCreatureCondition& condition)
    : interval(static_cast<int32_t>(interval)), count(static_cast<int32_t>(count)),
      ticksLeft(static_cast<int32_t>(interval)), condition(condition)
{
}

bool CreatureCondition::onTick(long tick)
{
    // Time past the interval is not carried over: with an interval of 1000, a tick of 1100 leaves
    // -100, and the next round starts at 1000 again, not 900.
    ticksLeft -= static_cast<int32_t>(tick);
    if (ticksLeft > 0)
        return false;
    // True means one round is due. False means either that the interval still runs or that no
    // rounds are left, so a count of 2 answers true twice and then no more.
    if (count > 0) {
        ticksLeft = interval;
        --count;
        return true;
    }
    return false;
}

bool Conditions::hasCondition(attacktype_t type) const
{
    // An entry with an empty queue counts as no condition, because removeCondition empties the
    // queue but keeps the key.
    auto it = find(type);
    return it != end() && !it->second.empty();
}

std::string foldedName(const std::string& name)
{
    std::string folded = name;
    std::transform(folded.begin(), folded.end(), folded.begin(), upchar);
    return folded;
}

Creature::Creature(const std::string& name) : name(name) {}

Creature::~Creature()
{
    // Each summon loses its target and master before the release, which may free it and so must
    // come last.
    for (Creature* summon : summons) {
        summon->setAttackedCreature(nullptr);
        summon->setMaster(nullptr);
        summon->releaseThing();
    }
    summons.clear();
}

int Creature::getImmunities() const
{
    // Access at or above the protected level overrides the creature's own immunity bits with the
    // full set listed here.
    if (access >= g_config.accessprotect)
        return ATTACK_ENERGY | ATTACK_BURST | ATTACK_FIRE | ATTACK_PHYSICAL | ATTACK_POISON | ATTACK_PARALYZE |
               ATTACK_DRUNK | ATTACK_INVISIBLE;
    return static_cast<int>(immunities);
}

void Creature::drainHealth(int damage, std::vector<Creature*>* arenaList)
{
    // In an arena a hit that would kill restores full health and puts the creature on the list
    // instead, so the caller learns of the defeat from the list and not from the health.
    if (arenaList && damage >= health) {
        health = healthMax;
        arenaList->push_back(this);
        return;
    }
    // Takes no more than what is left, so a hit of 50 on 30 health ends at 0. drainMana limits its
    // loss in the same way.
    health -= std::min(health, damage);
}

void Creature::drainMana(int damage)
{
    mana -= std::min(mana, damage);
}

std::string Creature::getDescription(bool) const
{
    return "a " + name + ".";
}

void Creature::setAttackedCreature(const Creature* creature)
{
    // Summons are retargeted first, and each passes the order on to its own. Null clears the
    // target everywhere by storing id 0.
    for (Creature* summon : summons)
        summon->setAttackedCreature(creature);
    attackedCreature = creature ? creature->getID() : 0;
}

void Creature::addSummon(Creature* creature)
{
    creature->setMaster(this);
    // This reference belongs to the summon list; removeSummon or the destructor gives it back.
    creature->useThing();
    summons.push_back(creature);
}

void Creature::removeSummon(Creature* creature)
{
    auto it = std::find(summons.begin(), summons.end(), creature);
    // A creature not on the list is left untouched, so a reference this master does not hold is
    // not released.
    if (it == summons.end())
        return;
    creature->setMaster(nullptr);
    summons.erase(it);
    creature->releaseThing();
}

int Creature::getWeaponDamage() const
{
    // A random value of 0 gives 1, and one of 32767 gives 10, as 9.99 is cut to 9 before the 1 is
    // added.
    return static_cast<int>(random_value() * 10.0 / 32768) + 1;
}

bool Creature::canMovedTo(const Tile* tile) const
{
    return tile && tile->isBlocking(BLOCK_SOLID, false, false) == 0;
}

void Creature::addInflictedDamage(Creature* attacker, int damage)
{
    if (damage <= 0)
        return;
    // Damage without an attacker is kept under id 0. It still counts in the total and so lowers
    // every attacker's share.
    int32_t attackerId = attacker ? static_cast<int32_t>(attacker->getID()) : 0;
    // Only the sum of each attacker's damage is ever read, so the record
    // holds one entry per attacker (the time of the latest hit, the sum so
    // far) rather than one per hit: a character that is hit for hours
    // without dying would otherwise grow by every hit for as long as it
    // stays in the world. The sum stops at the largest int instead of
    // wrapping to a negative share.
    auto& hits = damageMap[attackerId];
    const auto now = static_cast<uint64_t>(KVSYS_WORLD_TIME());
    if (hits.empty()) {
        hits.emplace_back(now, damage);
        return;
    }
    hits.front().first = now;
    hits.front().second = static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(hits.front().second) + damage, std::numeric_limits<int32_t>::max()));
}

int Creature::getGainedExperience(Creature* attacker)
{
    // Read once for the life of the process.
    static const int expmul = g_config.getGlobalNumber("expmul", 1);
    static const int expmulpvp = g_config.getGlobalNumber("expmulpvp", 1);

    int lost = getLostExperience();
    int dealt = getInflicatedDamage(attacker);
    int total = getTotalInflictedDamage();
    int gained = 0;
    // An attacker who dealt 30 of 90 damage to a victim losing 100 experience gets 33, rounded
    // down before the multiplier. The test on the total also keeps the division from zero.
    if (dealt > 0 && total > 0)
        gained = static_cast<int>(std::floor(static_cast<double>(dealt) / total * lost));
    // The victim decides the multiplier: a player uses the PvP one, anything else the general one.
    return gained * (dynamic_cast<const Player*>(this) ? expmulpvp : expmul);
}

std::vector<int32_t> Creature::getInflicatedDamageCreatureList()
{
    std::vector<int32_t> ids;
    ids.reserve(damageMap.size());
    for (const auto& entry : damageMap)
        ids.push_back(entry.first);
    return ids;
}

int Creature::getLostExperience()
{
    const Player* player = dynamic_cast<const Player*>(this);
    bool promoted = player && player->promoted;
    const LuaScript& c = g_config;
    // This value stands when the number of blessings is outside 0 to 5, even for a promoted
    // player.
    int percent = c.diebless0;
    switch (blessings) {
    case 0: percent = promoted ? c.diebless0promo : c.diebless0; break;
    case 1: percent = promoted ? c.diebless1promo : c.diebless1; break;
    case 2: percent = promoted ? c.diebless2promo : c.diebless2; break;
    case 3: percent = promoted ? c.diebless3promo : c.diebless3; break;
    case 4: percent = promoted ? c.diebless4promo : c.diebless4; break;
    case 5: percent = promoted ? c.diebless5promo : c.diebless5; break;
    default: break;
    }
    // Kept within 0 and 100: no death takes more than everything.
    percent = std::clamp(percent, 0, 100);
    return static_cast<int>(std::floor(static_cast<double>(experience) * percent / 100.0));
}

int Creature::getInflicatedDamage(Creature* attacker)
{
    return attacker ? getInflicatedDamage(static_cast<unsigned long>(attacker->getID())) : 0;
}

int Creature::getTotalInflictedDamage()
{
    // Summed in 64 bits, since several attackers' sums, each up to the largest int, can exceed an
    // int together.
    int64_t total = 0;
    for (const auto& entry : damageMap)
        total += getInflicatedDamage(static_cast<unsigned long>(static_cast<uint32_t>(entry.first)));
    return static_cast<int>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

int Creature::getInflicatedDamage(unsigned long id)
{
    auto it = damageMap.find(static_cast<int32_t>(id));
    if (it == damageMap.end())
        return 0;
    int64_t sum = 0;
    for (const auto& hit : it->second)
        sum += hit.second;
    return static_cast<int>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
}

int Creature::onThink(int& newThinkTicks)
{
    newThinkTicks = 300;
    return 300;
}

int Creature::getNormalSpeed() const
{
    if (access >= g_config.accessprotect)
        return 1000;
    // Worked out wide: a level from a data file may be any number, and the
    // speed stays the largest one then.
    const int64_t speed = 2 * (static_cast<int64_t>(level) + 30 * (hasteBoots + hasteRing)) + 218;
    return static_cast<int>(std::clamp<int64_t>(speed, INT_MIN, INT_MAX));
}

int Creature::getStepDuration() const
{
    return getStepDuration(g_game.getTile(static_cast<unsigned short>(pos.x), static_cast<unsigned short>(pos.y),
                                          static_cast<unsigned char>(pos.z)));
}

int Creature::getStepDuration(const Tile* tile) const
{
    // Without a tile, ground or ground speed a step takes a fixed 500.
    if (!tile || !tile->ground)
        return 500;
    int groundSpeed = Item::items[tile->ground->getID()].speed;
    if (groundSpeed == 0)
        return 500;
    int stepSpeed = getSpeed();
    // Replaces a zero speed, which would divide by zero below. Ground speed 150 at speed 220 gives
    // 681.
    if (stepSpeed == 0)
        stepSpeed = 220;
    return groundSpeed * 1000 / stepSpeed;
}

int64_t Creature::getSleepTicks() const
{
    if (lastMove == 0)
        return 0;
    // With the last move at 10000, a step of 500 and the time now 10200, 300 remain. The result is
    // zero or negative once the step is over, so the sum must stay signed.
    return static_cast<int64_t>(getStepDuration()) + static_cast<int64_t>(lastMove) - KVSYS_WORLD_TIME();
}

int64_t Creature::getExpForLv(const int& level)
{
    // Widened before multiplying, because the cubic term passes the 32-bit range at level 400 (3.2
    // billion).
    const int64_t l = level;
    return (l * l * l * 50) / 3 - l * l * 100 + (l * 850) / 3 - 200;
}

bool Creature::isPlayersSummon() const
{
    return master && dynamic_cast<const Player*>(master) != nullptr;
}

void Creature::addCondition(const CreatureCondition& condition, bool refresh)
{
    attacktype_t type = condition.getCondition().attackType;
    if (type == ATTACK_NONE)
        return;
    ConditionVec& queue = conditions[type];
    // A refresh replaces everything queued for this type; otherwise the new condition waits behind
    // those already there.
    if (refresh)
        queue.clear();
    queue.push_back(condition);
}

void Creature::removeCondition(attacktype_t type)
{
    if (type == ATTACK_NONE)
        return;
    auto it = conditions.find(type);
    if (it != conditions.end())
        it->second.clear();
}

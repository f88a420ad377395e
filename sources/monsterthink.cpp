// What a monster does: the attack tick and its rounds, whom it takes as
// target and when it drops, changes or flees from it, how summons follow and
// assist their master, when it calls summons of its own, its voices, the
// think step that ties these together with the route and the step, and the
// observer hooks that wake it. All of it runs under the game lock.
#include <algorithm>
#include <array>
#include <list>
#include <string>
#include <typeinfo>
#include <vector>

#include "game.h"
#include "item.h"
#include "luascript.h"
#include "map.h"
#include "monster.h"
#include "player.h"
#include "spells.h"
#include "spellscript.h"
#include "tile.h"
#include "tools.h"

namespace {

// This is both the delay before the next attack tick and the time each tick charges to the attack
// timings and to exhaustedTicks. The two uses must share one value, or attack intervals would no
// longer match real time.
constexpr long long ATTACK_TICK_MS = 500;
// Only the first think after a start waits this long; later delays are the intervals onThink
// writes.
constexpr long long FIRST_THINK_MS = 500;
// Thinks an "invis" attack keeps the monster unseen.
constexpr int32_t INVISIBLE_THINKS = 300;
// The look-as item ids of the normal look and of an invisible creature.
constexpr uint16_t NORMAL_LOOK = 99;
constexpr uint16_t NO_LOOK = 0;

// Kinds that never move: every think step of theirs ends like an idle one.
constexpr std::array<const char*, 4> IMMOBILE = {"Spit Nettle", "Magicthrower", "Deathslicer", "Plaguethrower"};

// The condition an elemental melee hit leaves.
struct ElementalMelee {
    fight_t kind;
    attacktype_t type;
    unsigned char animationColor;
    unsigned char effect;
};
// The plain melee kind has no row, so such a hit leaves no condition. A row's type also serves as
// the immunity bit that blocks it.
constexpr ElementalMelee ELEMENTAL_MELEE[] = {
    {FIGHT_POISON_MELEE, ATTACK_POISON, 19, 8},
    {FIGHT_FIRE_MELEE, ATTACK_FIRE, 199, 15},
    {FIGHT_ENERGY_MELEE, ATTACK_ENERGY, 71, 11},
};

// The range test depends on the order of the fight_t enumerators: a kind inserted between these
// two bounds would count as melee.
bool isMeleeKind(fight_t kind)
{
    return kind >= FIGHT_MELEE && kind <= FIGHT_ENERGY_MELEE;
}

// A timing fires when its own tick says so, or by the mode's bonus chance.
bool fires(TimeProbabilityClass& timing, monstermode_t mode)
{
    // onTick comes first so that the timing's counter advances in every mode; the mode only
    // matters once the tick has said no.
    if (timing.onTick(static_cast<int>(ATTACK_TICK_MS)))
        return true;
    return mode == MODE_AGGRESSIVE && random_range(1, 100) <= 50;
}

} // namespace

// ---- The attack tick --------------------------------------------------------------

void Monster::onAttack()
{
    // This path schedules nothing, so the chain of attack ticks ends here.
    if (!attackedCreature || (master && masterOutOfView))
        return;
    // The task carries the id instead of a pointer, because the monster may be gone when the task
    // runs.
    const uint32_t self = getID();
    // The next tick is booked before any attack is made, so that a stopThink caused by this tick
    // finds its event id and can cancel it.
    eventCheckAttacking = game->addEvent(makeTask(ATTACK_TICK_MS, [self](Game* world) {
        world->checkCreatureAttacking(self);
    }));
    // An exhaustion of 1500 goes to 1000, 500 and 0 over three ticks, and spells stay blocked
    // until it is below 1.
    exhaustedTicks = std::max(0, exhaustedTicks - static_cast<int32_t>(ATTACK_TICK_MS));
    Creature* target = game->getCreatureByID(attackedCreature);
    if (!target || !target->isAttackable()) {
        // Clearing the target goes through stopThink, which also cancels the tick booked just
        // above.
        setAttackedCreature(nullptr);
        return;
    }
    if (validateDistanceAttack(target))
        doAttacks(target, MODE_NORMAL);
}

// Runs one round in a fixed order: physical attacks, custom attacks, spells. A helper that returns
// true ends the round. The result is true only when a custom attack or a spell succeeded; physical
// hits do not count towards it.
bool Monster::doAttacks(Creature* target, monstermode_t mode)
{
    bool result = false;
    if (doPhysicalAttacks(target, mode))
        return result;
    if (doCustomAttacks(target, mode, result))
        return result;
    // Tested once: a custom attack of this round may have exhausted it.
    if (exhaustedTicks < 1)
        doSpellAttacks(target, mode, result);
    return result;
}

// Returns true only when a hit removed the monster or its target, which tells doAttacks to touch
// neither again. Distance is measured to targetPos, so that field must be current before a round
// starts.
bool Monster::doPhysicalAttacks(Creature* target, monstermode_t mode)
{
    const bool adjacent = getCurrentDistanceToTarget(targetPos) <= 1;
    // Decided once for the whole round: next to the target, a monster with at least one melee
    // attack gives up its distance attacks. One that has only distance attacks keeps shooting at
    // close range.
    const bool meleeOnly = adjacent && std::any_of(physicalAttacks.begin(), physicalAttacks.end(), [](const auto& a) {
                               return isMeleeKind(a.first->kind);
                           });
    for (auto& [attack, timing] : physicalAttacks) {
        if (!fires(timing, mode))
            continue;
        // Tested after the timing has ticked, so a suppressed distance attack still keeps its
        // rhythm.
        if (meleeOnly && attack->kind == FIGHT_DIST)
            continue;
        currentPhysicalAttack = attack.get();
        game->creatureMakeDamage(this, target, attack->kind, ATTACK_NONE);
        // The damage call can remove either side, so this is checked before the loop goes on to
        // use them.
        if (isRemoved || target->isRemoved)
            return true;
        if (!meleeOnly)
            continue;
        for (const ElementalMelee& element : ELEMENTAL_MELEE) {
            // An immune target skips both the condition and the icon update.
            if (element.kind != attack->kind || (target->getImmunities() & element.type))
                continue;
            // Rolls 46 to 100 pass, so the condition is applied in 55 of 100 elemental hits.
            if (random_range(1, 100) > 45)
                game->PoisonMelee(target, this, element.animationColor, element.effect, element.effect, element.type,
                                  true, attack->maxHitsDamage, attack->maxHitsDamage,
                                  g_config.getGlobalNumber("exhausted", 1500), attack->maxHits);
            if (Player* player = dynamic_cast<Player*>(target))
                player->sendIcons();
        }
    }
    return false;
}

// Returns true when the round must end: someone was removed, or an attack succeeded and has an
// exhaustion. An attack that succeeds with zero exhaustion sets result and lets the round go on.
// exhaustedTicks is not consulted here, so custom attacks may fire while spells are still blocked.
bool Monster::doCustomAttacks(Creature* target, monstermode_t mode, bool& result)
{
    for (auto& [attack, timings] : customAttacks) {
        for (TimeProbabilityClass& timing : timings) {
            if (!fires(timing, mode))
                continue;
            bool done = false;
            if (attack->name == "manadrain") {
                done = isInRange(target->pos) &&
                       game->drain(1, target, this, static_cast<unsigned>(attack->minDamage),
                                   static_cast<unsigned>(attack->maxDamage));
            } else if (attack->name == "lifedrain") {
                done = game->drain(2, target, this, static_cast<unsigned>(attack->minDamage),
                                   static_cast<unsigned>(attack->maxDamage));
            } else if (attack->name == "invis") {
                done = game->creatureChangeItemId(this, NO_LOOK);
                // The countdown is set only when none is running, so turning invisible again does
                // not prolong it.
                if (done && invisTicks == 0)
                    invisTicks = INVISIBLE_THINKS;
            }
            if (isRemoved || target->isRemoved)
                return true;
            // A failed attack, or a name not handled above, costs no exhaustion.
            if (!done)
                continue;
            result = true;
            exhaustedTicks = timing.getExhaustion();
            if (timing.getExhaustion() > 0)
                return true;
        }
    }
    return false;
}

// Runes are tried before instants. Runes are cast at the target's square, instants at the
// monster's own. As with custom attacks, true ends the round, and a successful cast without
// exhaustion leaves room for the next one.
bool Monster::doSpellAttacks(Creature* target, monstermode_t mode, bool& result)
{
    // A spell that a reload took from the registry is skipped.
    const auto cast = [&](TimeProbabilityClass& timing, Spell* spell, const Position& at) {
        // The timing is asked before the null check, so its counter keeps running while the spell
        // is absent.
        if (!fires(timing, mode) || !spell)
            return false;
        if (!spell->getSpellScript()->castSpell(this, at, ""))
            return false;
        result = true;
        exhaustedTicks = timing.getExhaustion();
        return timing.getExhaustion() > 0;
    };
    const auto& runes = spells.getAllRuneSpells();
    for (auto& [runeId, timings] : runeSpells) {
        for (TimeProbabilityClass& timing : timings) {
            auto spell = runes.find(runeId);
            // The target's square is read at every cast: a spell may move it.
            if (cast(timing, spell == runes.end() ? nullptr : spell->second, target->pos))
                return true;
            // A cast that reports failure or has no exhaustion gets here too, so removal is
            // checked before the next timing.
            if (isRemoved || target->isRemoved)
                return true;
        }
    }
    const auto& instants = spells.getAllSpells();
    for (auto& [words, timings] : instantSpells) {
        for (TimeProbabilityClass& timing : timings) {
            auto spell = instants.find(words);
            if (cast(timing, spell == instants.end() ? nullptr : spell->second, pos))
                return true;
            if (isRemoved || target->isRemoved)
                return true;
        }
    }
    return false;
}

// ---- Choosing a target ----------------------------------------------------------------

bool Monster::isCreatureAttackable(const Creature* creature) const
{
    // Creatures whose access reaches the configured protection level are left alone.
    if (!creature || creature->access >= g_config.accessprotect)
        return false;
    // Without a master, only a player qualifies.
    if (!creature->master) {
        // Most creatures a monster sees are other monsters: the exact type
        // answers for them without the slower cast.
        if (typeid(*creature) == typeid(Monster))
            return false;
        return dynamic_cast<const Player*>(creature) != nullptr;
    }
    // The top of the master chain decides; a chain that loops has no top.
    const Creature* top = creature;
    // With A owned by B and B owned by a player, two steps reach the player. The limit of 64 steps
    // stops a loop, and a chain still unfinished then counts as not attackable.
    for (int depth = 0; top->master && depth < 64; ++depth)
        top = top->master;
    if (top->master)
        return false;
    // A summon is fair game only if its topmost master is a player below the protection level, so
    // the summons of free monsters are spared.
    const Player* player = dynamic_cast<const Player*>(top);
    return player && player->access < g_config.accessprotect;
}

// Compares ids, with 0 meaning no target, so no pointer to a possibly removed creature has to be
// kept.
bool Monster::isTarget(const Creature* creature) const
{
    return creature && attackedCreature != 0 && creature->getID() == attackedCreature;
}

// Picks at random among the attackable creatures that can be reached, and falls back to the
// unreachable ones only if there are none. With two reachable and five unreachable candidates, the
// choice is between the two. When nothing is found it returns null and reachable is false.
Creature* Monster::findTarget(long range, bool& reachable, const Creature* ignore)
{
    // Range 0 means the whole view, 9 squares to each side and 7 up and down; another range gives
    // a square area.
    const int side = range == 0 ? 9 : static_cast<int>(range);
    const int rows = range == 0 ? 7 : static_cast<int>(range);
    std::list<Creature*> spectators;
    game->getSpectators(Range(pos, side, side, rows, rows, false), spectators);
    std::vector<Creature*> near;
    std::vector<Creature*> far;
    for (Creature* spectator : spectators) {
        if (spectator == ignore || !isCreatureAttackable(spectator))
            continue;
        (isCreatureReachable(spectator) ? near : far).push_back(spectator);
    }
    reachable = !near.empty();
    const std::vector<Creature*>& from = reachable ? near : far;
    if (from.empty())
        return nullptr;
    return from[static_cast<size_t>(random_range(0, static_cast<int>(from.size()) - 1))];
}

// Takes a non-null target, settles the state and makes sure the tasks run. Low health wins over
// reachability, but only for a monster without a master, since summons do not flee.
void Monster::selectTarget(const Creature* creature, bool reachable)
{
    // The base version is named explicitly: the override calls selectTarget and would recurse
    // without end.
    Creature::setAttackedCreature(creature);
    // Must be set before the round below, which measures its distance from targetPos.
    targetPos = creature->pos;
    if (!master && runOnHealth > 0 && runOnHealth >= health) {
        state = STATE_FLEEING;
    } else if (reachable) {
        state = STATE_ATTACKING;
        updateLookDirection();
        // The first round happens at once instead of waiting for the first attack tick.
        if (validateDistanceAttack(creature))
            doAttacks(const_cast<Creature*>(creature), MODE_NORMAL);
    } else {
        state = STATE_SEARCHING;
    }
    // That round may have removed the monster, and a removed one must not book new tasks.
    if (!isRemoved)
        startThink();
}

void Monster::setAttackedCreature(const Creature* creature)
{
    if (!creature || creature == this)
        stopThink();
    else
        selectTarget(creature, isCreatureReachable(creature));
}

// A new summon joins its master's current fight if there is one, otherwise it follows. Losing the
// master leaves the monster idle until a hook wakes it.
void Monster::setMaster(Creature* creature)
{
    Creature::setMaster(creature);
    if (!creature) {
        state = STATE_IDLE;
        return;
    }
    if (Creature* target = game->getCreatureByID(creature->attackedCreature)) {
        selectTarget(target, isCreatureReachable(target));
    } else {
        state = STATE_FOLLOWING_MASTER;
        startThink();
    }
}

// ---- The two tasks ---------------------------------------------------------------------

void Monster::startThink()
{
    // May be called repeatedly: a nonzero event id means the task is already booked, so only
    // missing tasks are added. The route is marked for recalculation each time.
    setUpdateMovePos();
    const uint32_t self = getID();
    if (eventCheck == 0)
        eventCheck = game->addEvent(makeTask(FIRST_THINK_MS, [self](Game* world) { world->checkCreature(self); }));
    // Attack ticks need a target and, for a summon, a master in view.
    if (attackedCreature != 0 && !(master && masterOutOfView) && eventCheckAttacking == 0)
        eventCheckAttacking = game->addEvent(makeTask(ATTACK_TICK_MS, [self](Game* world) {
            world->checkCreatureAttacking(self);
        }));
}

// Drops the target and cancels the attack tick, for the monster and through setAttackedCreature
// for its summons. A free monster also loses its think task, while a summon keeps it so that it
// can go on following its master.
void Monster::stopThink()
{
    state = master ? STATE_FOLLOWING_MASTER : STATE_IDLE;
    // A copy: a summon's own stop must not disturb the walk.
    const std::list<Creature*> mine = summons;
    for (Creature* summon : mine)
        summon->setAttackedCreature(nullptr);
    setUpdateMovePos();
    attackedCreature = 0;
    targetPos = Position(0, 0, 0);
    if (state == STATE_IDLE) {
        game->stopEvent(eventCheck);
        eventCheck = 0;
    }
    game->stopEvent(eventCheckAttacking);
    eventCheckAttacking = 0;
}

// ---- Looking at the situation again --------------------------------------------------------

void Monster::reThink(bool fromHook)
{
    if (master)
        reThinkSummon(fromHook);
    else
        reThinkFree(fromHook);
}

// Summons do not choose targets here; they only switch between attacking and searching for the
// target they were given, and ask for a new route when they have fallen too far behind.
void Monster::reThinkSummon(bool fromHook)
{
    if (state == STATE_SEARCHING) {
        // A hook only marks the route; working out a position is left to the think step.
        if (fromHook) {
            setUpdateMovePos();
        } else if (calcMovePosition()) {
            state = STATE_ATTACKING;
            return;
        }
    }
    if (state == STATE_ATTACKING) {
        const Creature* target = game->getCreatureByID(attackedCreature);
        if (!target || !isCreatureReachable(target)) {
            state = STATE_SEARCHING;
            route.clear();
        }
    }
    // A route that still has steps is walked to its end, and one already marked stale needs no
    // second mark.
    if (routeStale || !route.empty())
        return;
    if (state == STATE_FOLLOWING_MASTER) {
        if (getCurrentDistanceToTarget(master->pos) > 1)
            setUpdateMovePos();
    } else if (targetDistance < getCurrentDistanceToTarget(targetPos)) {
        setUpdateMovePos();
    }
}

// The blocks run in order and each reads the state the one before may have changed, so a monster
// can lose its target's path and choose a new target within a single call.
void Monster::reThinkFree(bool)
{
    bool reachable = false;
    // The random value is scaled to ten thousandths: 1000 gives 305 and passes a chance of 500,
    // while 2000 gives 610 and does not.
    if (state != STATE_IDLE && (random_value() * 10000) / 32768 < changeTargetChance) {
        const Creature* other = findTarget(3, reachable);
        // An unreachable candidate is accepted only while searching, so a working fight is not
        // given up for one.
        if (other && (reachable || state == STATE_SEARCHING) && !isTarget(other))
            selectTarget(other, reachable);
    }
    // Flight ends once health is above the threshold or the pursuer is out of range. If health is
    // still low, selectTarget puts the monster straight back into flight from the new target.
    if (state == STATE_FLEEING && (health > runOnHealth || !isInRange(targetPos))) {
        if (const Creature* other = findTarget(0, reachable))
            selectTarget(other, reachable);
        else
            setAttackedCreature(nullptr);
    }
    // Health equal to the threshold already counts as low, the same comparison selectTarget makes.
    // A threshold of 0 turns fleeing off.
    if (state == STATE_ATTACKING && runOnHealth > 0 && health <= runOnHealth) {
        state = STATE_FLEEING;
        setUpdateMovePos();
    }
    if (state == STATE_ATTACKING) {
        const Creature* target = game->getCreatureByID(attackedCreature);
        if (!target || !isCreatureReachable(target)) {
            state = STATE_SEARCHING;
            route.clear();
        }
    }
    if (state == STATE_ATTACKING) {
        callSummons();
        // Placing summons can have consequences for the monster itself, so removal is checked
        // before going on.
        if (isRemoved)
            return;
        Position side;
        if (targetDistance <= 1 && getCurrentDistanceToTarget(targetPos) == 1) {
            // One chance in staticAttack, which must not be zero: with 20, random values divisible
            // by 20 pass.
            if (random_value() % static_cast<int>(staticAttack) == 0 && getRandomPosition(targetPos, side))
                moveToPos = side;
        } else if (route.empty() && targetDistance < getCurrentDistanceToTarget(targetPos)) {
            setUpdateMovePos();
        }
    }
    if (state == STATE_SEARCHING) {
        const Creature* other = findTarget(0, reachable);
        if (!other)
            setAttackedCreature(nullptr);
        else if (reachable || !isTarget(other))
            selectTarget(other, reachable);
    }
}

void Monster::callSummons()
{
    // Compared once, so one step may pass the limit.
    if (static_cast<int>(summons.size()) >= maxSummons)
        return;
    for (const summonBlock& block : summonBlocks) {
        // Each block rolls on its own, so one call may bring several summons.
        if (getRandom() >= block.chance)
            continue;
        Monster* summon = new Monster(block.name, game);
        const int dx = random_range(-4, 4);
        const int dy = random_range(-4, 4);
        Position at(pos.x + dx, pos.y + dy, pos.z);
        // Until addSummon takes it, the new monster belongs to this function, so one that failed
        // to load or found no place is deleted here.
        if (summon->isLoaded() && game->placeCreature(at, summon, nullptr))
            addSummon(summon);
        else
            delete summon;
    }
}

// ---- The think step ----------------------------------------------------------------------

int Monster::onThink(int& interval)
{
    // Saved first, because lastThinkInterval is overwritten below before the return.
    const int previous = lastThinkInterval;
    bool spoken = false;
    for (auto& [sentence, timing] : voices) {
        // Every voice's timer runs; only the first that fires is heard.
        if (timing.onTick(lastThinkInterval) && !spoken) {
            spoken = true;
            game->creatureMonsterYell(this, sentence);
        }
    }

    // A monster with something to do sleeps out its remaining ticks first; the think is repeated
    // after exactly that time.
    if (state == STATE_SEARCHING || attackedCreature != 0) {
        const int64_t sleep = getSleepTicks();
        if (sleep > 0) {
            interval = static_cast<int>(sleep);
            lastThinkInterval = interval;
            return previous;
        }
        lastMove = static_cast<uint64_t>(KVSYS_WORLD_TIME());
    }

    reThink(false);
    if (!isRemoved)
        updateRoute();
    if (!isRemoved && takeStep()) {
        interval = isRemoved ? 0 : getStepDuration();
        lastThinkInterval = interval;
        return previous;
    }
    if (!isRemoved) {
        // The running task is the one this id names. A summon's stopThink leaves the id alone, so
        // without this line startThink would take the task as booked and the summon would stay
        // still.
        eventCheck = 0;
        stopThink();
    }
    interval = 0;
    return previous;
}

void Monster::updateRoute()
{
    if (state == STATE_IDLE || state == STATE_SEARCHING || (master && masterOutOfView))
        return;
    const int checked = canPushItemsFlag ? 1 : 0;
    if (!routeStale && game->getMap()->isPathValid(this, route, checked, false) != RET_NOERROR)
        return;
    routeStale = false;
    if (calcMovePosition())
        route = game->getMap()->getPathTo(this, pos, moveToPos, true, canPushItemsFlag, 100);
    // Without a way to the target the monster starts searching, unless it can hit from where it
    // stands. A summon that merely follows its master is left in its state.
    if (route.empty() && state != STATE_FOLLOWING_MASTER &&
        (!hasDistanceAttackFlag || !validateDistanceAttack(targetPos)))
        state = STATE_SEARCHING;
    // A leading entry for the monster's own square would waste a step on a move of zero.
    if (!route.empty() && route.front() == pos)
        route.pop_front();
}

// True means the think cycle goes on, even if the monster only turned on the spot; false makes
// onThink end it.
bool Monster::takeStep()
{
    if (state == STATE_IDLE || (state == STATE_FOLLOWING_MASTER && masterOutOfView))
        return false;
    if (std::find(IMMOBILE.begin(), IMMOBILE.end(), name) != IMMOBILE.end())
        return false;
    // While searching, the monster wanders by way of a random position obtained for the target's
    // square.
    if (state == STATE_SEARCHING) {
        Position side;
        if (getRandomPosition(targetPos, side))
            doMoveTo(side.x - pos.x, side.y - pos.y);
        else
            updateLookDirection();
    } else if (route.empty()) {
        updateLookDirection();
    } else {
        const Position next = route.front();
        // Taken off before the move, because moving can trigger hooks that clear or replace the
        // route.
        route.pop_front();
        doMoveTo(next.x - pos.x, next.y - pos.y);
    }
    return true;
}

// ---- The hooks ------------------------------------------------------------------------------

void Monster::onCreatureAppear(const Creature* creature)
{
    if (creature == this)
        return;
    if (isInRange(creature->pos))
        onCreatureEnter(creature, isCreatureReachable(creature));
}

void Monster::onCreatureDisappear(const Creature* creature, unsigned char, bool)
{
    if (creature == this)
        stopThink();
    else
        onCreatureLeave(creature);
}

// An item that vanishes may open or close a way, so the situation is looked at again.
void Monster::onThingDisappear(const Thing* thing, unsigned char)
{
    if (thing == this) {
        stopThink();
        return;
    }
    if (const Creature* creature = thing->getCreature())
        onCreatureLeave(creature);
    else
        reThink(true);
}

void Monster::onThingTransform(const Thing* thing, int)
{
    const Item* item = thing->getItem();
    if (!item || !item->isSplash())
        reThink(true);
}

// Anything that is not a creature in range may block the current path, hence the new look and the
// route mark.
void Monster::onThingAppear(const Thing* thing)
{
    const Creature* creature = thing->getCreature();
    if (creature && isInRange(creature->pos)) {
        onCreatureEnter(creature, isCreatureReachable(creature));
        return;
    }
    reThink(true);
    setUpdateMovePos();
}

void Monster::onThingMove(const Creature*, const Thing* thing, const Position* oldPos, unsigned char, unsigned char,
                          unsigned char)
{
    const Creature* creature = thing->getCreature();
    if (creature && creature != this && oldPos)
        onCreatureMove(creature, *oldPos);
    else
        reThink(true);
}

void Monster::onTeleport(const Creature* creature, const Position* oldPos, unsigned char)
{
    if (creature != this) {
        if (oldPos)
            onCreatureMove(creature, *oldPos);
        return;
    }
    // After its own jump the monster may have lost its target. A free one then searches its whole
    // view in reThink and goes idle if it finds nobody.
    const Creature* target = game->getCreatureByID(attackedCreature);
    if (!target || !isCreatureReachable(target))
        state = STATE_SEARCHING;
    reThink(true);
}

// Becoming visible is treated like entering the view and becoming invisible like leaving it,
// except for monsters immune to invisibility.
void Monster::onCreatureChangeOutfit(const Creature* creature)
{
    if (creature->itemId == NORMAL_LOOK)
        onCreatureEnter(creature, true);
    else if (creature->itemId == NO_LOOK && !(immunities & ATTACK_INVISIBLE))
        onCreatureLeave(creature);
}

// Both squares are judged from where the monster stands now. Crossing the edge of view becomes an
// enter or a leave, a move wholly outside is ignored, and only moves inside the view get past the
// first checks.
void Monster::onCreatureMove(const Creature* creature, const Position& oldPos)
{
    const bool nowInView = isInRange(creature->pos);
    const bool wasInView = isInRange(oldPos);
    if (nowInView && !wasInView) {
        onCreatureEnter(creature, isCreatureReachable(creature));
        return;
    }
    if (!nowInView) {
        if (wasInView)
            onCreatureLeave(creature);
        return;
    }
    if (isTarget(creature)) {
        // targetPos follows the target as long as it can be reached, or when the monster is not
        // attacking anyway.
        if (state != STATE_ATTACKING || isCreatureReachable(creature)) {
            targetPos = creature->pos;
            setUpdateMovePos();
        } else {
            state = STATE_SEARCHING;
            route.clear();
            // A free monster looks for a replacement at once; a summon waits for its next think.
            if (!master)
                reThink(true);
        }
        return;
    }
    if (master) {
        if (state == STATE_FOLLOWING_MASTER && creature == master)
            startThink();
        else
            reThink(true);
        return;
    }
    if ((state == STATE_IDLE || state == STATE_SEARCHING) && isCreatureAttackable(creature)) {
        const bool reachable = isCreatureReachable(creature);
        // An idle monster wakes even for someone it cannot reach, while a searching one changes
        // only to a creature it can.
        if (reachable || state == STATE_IDLE)
            selectTarget(creature, reachable);
    }
}

void Monster::onCreatureEnter(const Creature* creature, bool reachable)
{
    if (master) {
        if (creature == master) {
            // Cleared before startThink, which refuses to book attack ticks while the master is
            // out of view.
            masterOutOfView = false;
            startThink();
        } else if (isTarget(creature)) {
            startThink();
        } else {
            reThink(true);
        }
        return;
    }
    if ((state == STATE_IDLE || (state == STATE_SEARCHING && reachable)) && isCreatureAttackable(creature))
        selectTarget(creature, reachable);
}

// A summon stops when its master or its target leaves. A free monster that loses its target first
// tries to replace it from the whole view and stops only if that fails.
void Monster::onCreatureLeave(const Creature* creature)
{
    if (creature == this) {
        stopThink();
        return;
    }
    if (master) {
        if (creature == master) {
            masterOutOfView = true;
            stopThink();
        } else if (isTarget(creature)) {
            stopThink();
        } else {
            reThink(true);
        }
        return;
    }
    if (!isTarget(creature)) {
        reThink(true);
        return;
    }
    bool reachable = false;
    // The leaving creature is passed as the one to ignore, so that it cannot be chosen again if it
    // is still listed nearby.
    if (const Creature* other = findTarget(0, reachable, creature))
        selectTarget(other, reachable);
    else
        stopThink();
}

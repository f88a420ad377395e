/*
 * Works out what a magic attack, heal or field does to the creatures and squares it reaches, and
 * what a given viewer sees of it. The base class holds the plain rules; the target, ground, area
 * and condition variants override the answers that differ and share the helpers showHit,
 * drawProjectile, conditionsDamage and fieldFor. Damage travels as one signed number, where 0
 * covers both a spared creature and a roll of nothing. In the variants that carry conditions,
 * asking for the damage also lays those conditions, so it must be asked once per hit.
 */
#include "magic.h"

#include "creature.h"
#include "game.h"
#include "luascript.h"
#include "magiceffectitem.h"
#include "monster.h"
#include "player.h"
#include "tools.h"

namespace {

// The effect shown at the caster's square when a cast misses.
constexpr uint8_t EFFECT_PUFF = 2;
// Matches the 255 defaults of hitEffect, damageEffect and areaEffect in the header, so an effect
// left unset draws nothing; the values must change together.
constexpr uint8_t NO_EFFECT = 255;

bool isStaff(const Creature* creature)
{
    // A missing creature counts as not staff, so callers may pass an absent attacker untested.
    return creature && creature->access >= g_config.accessprotect;
}

bool canSee(const Player* viewer, const Position& pos)
{
    return viewer->CanSee(pos.x, pos.y, pos.z);
}

// Lays the conditions of the list from `first` on: each whose type the
// target is not fully immune to; the first laid replaces the target's
// conditions of its type, the later ones queue behind theirs.
void layConditions(Creature* target, const std::vector<CreatureCondition>& conditions, size_t first)
{
    bool refresh = true;
    for (size_t i = first; i < conditions.size(); ++i) {
        const attacktype_t type = conditions[i].getCondition().attackType;
        if (type == ATTACK_NONE || isFullyImmune(target, type))
            continue;
        target->addCondition(conditions[i], refresh);
        // Cleared only once a condition is really laid, so a skipped entry hands the refresh on.
        // With three entries and a target immune to the first, the second is laid with true and
        // the third with false.
        refresh = false;
    }
}

// The condition-carrying rules: immune or staff targets take nothing, and a
// caster is spared unless the effect hits its own square too.
int conditionsDamage(const MagicEffectClass& effect, Creature* target, const Creature* attacker,
                     const std::vector<CreatureCondition>& conditions, bool sparesCaster, size_t first)
{
    // The ATTACK_NONE test has to come first: type 0 has no bits, so isFullyImmune would answer
    // true and an untyped effect would do nothing to anyone.
    if (effect.attackType != ATTACK_NONE && isFullyImmune(target, effect.attackType))
        return 0;
    if (sparesCaster && effect.offensive && target == attacker)
        return 0;
    if (isStaff(target))
        return 0;
    // Conditions go on before the roll and whatever it gives, so even a roll of 0 leaves them
    // behind; the returns above keep them off spared creatures. Unlike in the base getDamage, the
    // roll is not halved for a player target.
    layConditions(target, conditions, first);
    const int d = random_range(effect.minDamage, effect.maxDamage);
    return effect.offensive ? d : -d;
}

// A field's template is left only on a free square, and in a protection zone
// only by staff.
MagicEffectItem* fieldFor(MagicEffectItem* fieldItem, const Creature* attacker, bool isPz, bool isBlocking)
{
    // An absent attacker is not staff, so it leaves no field in a protection zone. The pointer
    // returned is the effect's own template, not a copy: its use count is 0, so a caller that
    // released it would delete it while the effect still holds it.
    if (isBlocking || (isPz && !isStaff(attacker)))
        return nullptr;
    return fieldItem;
}

} // namespace

bool isFullyImmune(const Creature* creature, attacktype_t type)
{
    const int bits = static_cast<int>(type);
    // A type made of several bits needs all of them: immunities 40 (8 + 32) cover type 8, but not
    // type 24 (8 + 16), since 40 & 24 is only 8.
    return (creature->getImmunities() & bits) == bits;
}

// ---------------------------------------------------------------------------
// The base effect.

int MagicEffectClass::getDamage(Creature* target, const Creature* attacker) const
{
    // Decided before any look at the target, so with the setting at yes a staff caster's offensive
    // effect gives 0 whoever is hit. Heals pass on to the tests below.
    if (isStaff(attacker) && offensive && g_config.getGlobalString("gmprotected", "yes") == "yes") {
        attacker->sendCancel("Gms cant attack players");
        return 0;
    }
    if (attackType != ATTACK_NONE && isFullyImmune(target, attackType))
        return 0;
    if (offensive && target == attacker)
        return 0;
    if (isStaff(target))
        return 0;
    const int d = random_range(minDamage, maxDamage);
    if (!offensive) {
        const Monster* monster = dynamic_cast<const Monster*>(target);
        // A heal reaches the caster, any target that is not a monster, and monsters that count as
        // a player's summon; other monsters get 0. The sign is flipped here, so a roll of 40
        // returns -40.
        if (target == attacker || !monster || monster->isPlayersSummon())
            return -d;
        return 0;
    }
    // Staff and monsters deal the full roll. Any other attacker, an absent one included because
    // dynamic_cast of null gives null, deals half to a player: a roll of 75 becomes 37 by integer
    // division, but stays 75 against a monster.
    if (isStaff(attacker) || dynamic_cast<const Monster*>(attacker))
        return d;
    if (dynamic_cast<const Player*>(target))
        return d / 2;
    return d;
}

void MagicEffectClass::showHit(Player* viewer, const Creature* attacker, const Creature* target,
                               const Position& pos, bool isBlocking) const
{
    if (isBlocking || !target || !canSee(viewer, pos))
        return;
    if (damageEffect != NO_EFFECT) {
        // False for an absent attacker, so a hit without a known cause is not taken for a fight
        // between players and keeps its damage effect.
        const bool bothPlayers = dynamic_cast<const Player*>(attacker) && dynamic_cast<const Player*>(target) &&
                                 !isStaff(attacker) && !isStaff(target);
        if (offensive && g_game.getWorldType() == WORLD_TYPE_NO_PVP && bothPlayers) {
            // No damage effect between players in a world without fights.
        } else if (offensive && isFullyImmune(target, attackType)) {
            viewer->sendMagicEffect(pos, target->bloodEffect);
        } else {
            viewer->sendMagicEffect(pos, damageEffect);
        }
    }
    // Independent of the choice above: the hit effect is drawn even where the damage effect was
    // held back or replaced by blood.
    if (hitEffect != NO_EFFECT)
        viewer->sendMagicEffect(pos, hitEffect);
}

void MagicEffectClass::getMagicEffect(Player* viewer, const Creature* attacker, const Creature* target,
                                      const Position& pos, int /*damage*/, bool /*isPz*/, bool isBlocking) const
{
    showHit(viewer, attacker, target, pos, isBlocking);
}

void MagicEffectClass::drawProjectile(Player* viewer, const Creature* attacker, const Position& to) const
{
    if (!attacker || distanceEffect == 0)
        return;
    if (canSee(viewer, attacker->pos) || canSee(viewer, to))
        viewer->sendDistanceShoot(attacker->pos, to, distanceEffect);
}

void MagicEffectClass::getDistanceShoot(Player* viewer, const Creature* attacker, const Position& to,
                                        bool /*hasTarget*/) const
{
    drawProjectile(viewer, attacker, to);
}

void MagicEffectClass::getArea(const Position& centre, std::vector<Position>& list) const
{
    // Appends without clearing, as the area version does, so a caller that wants only these
    // squares must pass an empty list.
    list.push_back(centre);
}

MagicEffectItem* MagicEffectClass::getMagicItem(const Creature* /*attacker*/, bool /*isPz*/,
                                                bool /*isBlocking*/) const
{
    return nullptr;
}

bool MagicEffectClass::canCast(bool isBlocking, bool /*hasCreature*/) const
{
    return !isBlocking;
}

void MagicEffectClass::FailedToCast(Player* viewer, const Creature* attacker, bool /*isBlocking*/,
                                    bool hasCreature) const
{
    if (hasCreature || !attacker)
        return;
    // The text is for the caster alone, while the puff goes to whichever viewer was passed in.
    if (viewer == attacker)
        viewer->sendTextMessage(MSG_SMALLINFO, "You can only use this rune on creatures.");
    viewer->sendMagicEffect(attacker->pos, EFFECT_PUFF);
}

// ---------------------------------------------------------------------------
// Single-target effects.

void MagicEffectTargetClass::getMagicEffect(Player* viewer, const Creature* attacker, const Creature* target,
                                            const Position& pos, int /*damage*/, bool /*isPz*/,
                                            bool isBlocking) const
{
    // A miss puffs at the caster's square, not at the target square, so visibility is tested
    // there; without an attacker a miss shows nothing.
    if (target)
        showHit(viewer, attacker, target, pos, isBlocking);
    else if (attacker && canSee(viewer, attacker->pos))
        viewer->sendMagicEffect(attacker->pos, EFFECT_PUFF);
}

void MagicEffectTargetClass::getDistanceShoot(Player* viewer, const Creature* attacker, const Position& to,
                                              bool hasTarget) const
{
    if (hasTarget)
        drawProjectile(viewer, attacker, to);
}

bool MagicEffectTargetClass::canCast(bool isBlocking, bool hasCreature) const
{
    return !isBlocking && hasCreature;
}

MagicEffectTargetExClass::MagicEffectTargetExClass(const std::vector<CreatureCondition>& conditions)
    : conditions(conditions)
{
}

MagicEffectTargetExClass::~MagicEffectTargetExClass() = default;

int MagicEffectTargetExClass::getDamage(Creature* target, const Creature* attacker) const
{
    // Spares the caster and starts at index 0, so the whole list is laid; the area version passes
    // false and 1 instead.
    return conditionsDamage(*this, target, attacker, conditions, true, 0);
}

// The attacker plays no part, so a condition also harms the creature that caused it, and a player
// target takes the full roll. Nothing is laid here, so a firing condition does not add further
// ones.
int MagicEffectTargetCreatureCondition::getDamage(Creature* target, const Creature* /*attacker*/) const
{
    if (attackType != ATTACK_NONE && isFullyImmune(target, attackType))
        return 0;
    if (isStaff(target))
        return 0;
    const int d = random_range(minDamage, maxDamage);
    return offensive ? d : -d;
}

void MagicEffectTargetCreatureCondition::getMagicEffect(Player* viewer, const Creature* attacker,
                                                        const Creature* target, const Position& pos,
                                                        int /*damage*/, bool /*isPz*/, bool isBlocking) const
{
    if (target)
        showHit(viewer, attacker, target, pos, isBlocking);
    else if (canSee(viewer, pos))
        viewer->sendMagicEffect(pos, EFFECT_PUFF);
}

MagicEffectTargetGroundClass::~MagicEffectTargetGroundClass()
{
    // The template was never referenced, so the release takes its count from 0 to -1, which is
    // below 1, and the item deletes itself. A copied effect would release the same item twice,
    // which is why the header forbids copying.
    if (fieldItem)
        fieldItem->releaseThing();
    fieldItem = nullptr;
}

void MagicEffectTargetGroundClass::getDistanceShoot(Player* viewer, const Creature* attacker, const Position& to,
                                                    bool hasTarget) const
{
    if (!hasTarget)
        drawProjectile(viewer, attacker, to);
}

MagicEffectItem* MagicEffectTargetGroundClass::getMagicItem(const Creature* attacker, bool isPz,
                                                            bool isBlocking) const
{
    return fieldFor(fieldItem, attacker, isPz, isBlocking);
}

// A field that does not block may be cast at a blocked square, but getMagicItem answers null
// there, so the cast passes and leaves no field.
bool MagicEffectTargetGroundClass::canCast(bool isBlocking, bool hasCreature) const
{
    // Only a field that blocks the way needs a free square.
    return !(fieldItem && fieldItem->isBlocking() && (isBlocking || hasCreature));
}

void MagicEffectTargetGroundClass::FailedToCast(Player* viewer, const Creature* attacker, bool isBlocking,
                                                bool hasCreature) const
{
    if (!attacker || (!isBlocking && !hasCreature))
        return;
    // The creature is tested first, so a square both occupied and blocked gives the message about
    // room and the puff; a merely blocked one gives the caster a text and no puff.
    if (hasCreature) {
        if (viewer == attacker)
            viewer->sendTextMessage(MSG_SMALLINFO, "There is not enough room.");
        viewer->sendMagicEffect(attacker->pos, EFFECT_PUFF);
    } else if (viewer == attacker) {
        viewer->sendTextMessage(MSG_SMALLINFO, "You cannot throw there.");
    }
}

// ---------------------------------------------------------------------------
// Area effects.

void MagicEffectAreaClass::getMagicEffect(Player* viewer, const Creature* attacker, const Creature* target,
                                          const Position& pos, int /*damage*/, bool isPz, bool isBlocking) const
{
    if (target) {
        showHit(viewer, attacker, target, pos, isBlocking);
        return;
    }
    if (isBlocking || areaEffect == NO_EFFECT || !canSee(viewer, pos))
        return;
    // The same rule as in fieldFor, so an empty square in a protection zone shows the area effect
    // only where a field could be left.
    if (isPz && !isStaff(attacker))
        return;
    viewer->sendMagicEffect(pos, areaEffect);
}

void MagicEffectAreaClass::getArea(const Position& centre, std::vector<Position>& list) const
{
    const int rows = static_cast<int>(areaGrid.size());
    // The row count is tested first because front() must not be called on an empty grid.
    const int cols = rows == 0 ? 0 : static_cast<int>(areaGrid.front().size());
    if (rows < 3 || cols < 3)
        return;
    // An odd grid is centred: 3 columns around x = 100 start at 99 and end at 101. An even one
    // reaches one square further right and down: 4 columns also start at 99 but end at 102.
    const int left = centre.x - (cols - 1) / 2;
    const int top = centre.y - (rows - 1) / 2;
    for (int i = 0; i < rows; ++i) {
        const std::vector<uint8_t>& row = areaGrid[static_cast<size_t>(i)];
        // A row shorter than the first matches nothing beyond its end.
        const int width = std::min(cols, static_cast<int>(row.size()));
        for (int j = 0; j < width; ++j)
            if (row[static_cast<size_t>(j)] == cellValue)
                list.emplace_back(left + j, top + i, centre.z);
    }
}

MagicEffectAreaExClass::MagicEffectAreaExClass(const std::vector<CreatureCondition>& conditions)
    : conditions(conditions)
{
}

MagicEffectAreaExClass::~MagicEffectAreaExClass() = default;

int MagicEffectAreaExClass::getDamage(Creature* target, const Creature* attacker) const
{
    // The first condition is the area's own hit; the caster on a hit square
    // is hit too.
    return conditionsDamage(*this, target, attacker, conditions, false, 1);
}

MagicEffectAreaGroundClass::~MagicEffectAreaGroundClass()
{
    if (fieldItem)
        fieldItem->releaseThing();
    fieldItem = nullptr;
}

int MagicEffectAreaGroundClass::getDamage(Creature* target, const Creature* attacker) const
{
    if (attackType != ATTACK_NONE && isFullyImmune(target, attackType))
        return 0;
    if (isStaff(target) || !fieldItem)
        return 0;
    // The roll comes from the field's first condition, not from this effect's minDamage and
    // maxDamage. The call also lays the field's later conditions, so the tests above must stay
    // ahead of it.
    return fieldItem->getDamage(target, attacker);
}

MagicEffectItem* MagicEffectAreaGroundClass::getMagicItem(const Creature* attacker, bool isPz,
                                                          bool isBlocking) const
{
    return fieldFor(fieldItem, attacker, isPz, isBlocking);
}

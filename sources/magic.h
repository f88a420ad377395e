// Magic effects: the description of one magic attack, heal or visual effect.
// The world's magic routine never asks which class an effect is: it asks the
// virtual questions below (which squares, may the cast happen, how much
// damage for this creature, which field to leave, what does this viewer
// see), and each class answers a few of them its own way.
#ifndef QM_MAGIC_H
#define QM_MAGIC_H

#include <cstdint>
#include <vector>

#include "position.h"

class Creature;
class CreatureCondition;
class MagicEffectItem;
class Player;

// Attack types are bit values; the same bits form a creature's immunities.
enum attacktype_t : int32_t {
    ATTACK_NONE = 0,
    ATTACK_ENERGY = 1,
    ATTACK_BURST = 2,
    ATTACK_FIRE = 8,
    ATTACK_PHYSICAL = 16,
    ATTACK_POISON = 32,
    ATTACK_PARALYZE = 64,
    ATTACK_DRUNK = 128,
    ATTACK_INVISIBLE = 256
};

// True when the creature's immunities hold every bit of the type; so every
// creature counts as fully immune to type 0.
bool isFullyImmune(const Creature* creature, attacktype_t type);

// Every answer is const: casting never changes the effect. A staff creature
// is one whose access is at least accessprotect.
class MagicEffectClass {
public:
    MagicEffectClass() = default;
    virtual ~MagicEffectClass() = default;
    MagicEffectClass(const MagicEffectClass&) = default;
    MagicEffectClass& operator=(const MagicEffectClass&) = default;

    // An indirect effect skips the throw line, floor and protection-zone
    // tests of the caster.
    virtual bool isIndirect() const { return false; }
    // Whether casting exhausts the caster; callers pass true.
    virtual bool causeExhaustion(bool hasExhaustion) const { return hasExhaustion; }
    // The damage for one creature: positive harms, negative heals. The
    // attacker may be absent (a field with no caster, an owner gone).
    virtual int getDamage(Creature* target, const Creature* attacker = nullptr) const;
    // What one viewer sees on one square: with a target a creature hit there,
    // without one an empty hit square. The damage is not shown here.
    virtual void getMagicEffect(Player* viewer, const Creature* attacker, const Creature* target,
                                const Position& pos, int damage, bool isPz, bool isBlocking) const;
    // The projectile from the attacker's square to the target square.
    virtual void getDistanceShoot(Player* viewer, const Creature* attacker, const Position& to,
                                  bool hasTarget) const;
    // Appends the squares the effect covers around the centre.
    virtual void getArea(const Position& centre, std::vector<Position>& list) const;
    // The field template to leave on a square, or null.
    virtual MagicEffectItem* getMagicItem(const Creature* attacker, bool isPz, bool isBlocking) const;
    virtual bool canCast(bool isBlocking, bool hasCreature) const;
    // What one viewer is shown when canCast said no.
    virtual void FailedToCast(Player* viewer, const Creature* attacker, bool isBlocking, bool hasCreature) const;

    // The roll is uniform between the two bounds, whichever is larger.
    int minDamage = 0;
    int maxDamage = 0;
    // False: a heal, the roll is applied as negative damage.
    bool offensive = false;
    // Whether a damaged creature leaves a blood splash.
    bool drawBlood = false;
    // Mana a player caster pays; with manaCostFromMax 80 % of his maximum.
    int manaCost = 0;
    bool manaCostFromMax = false;
    attacktype_t attackType = ATTACK_NONE;
    // Colour of the damage number over a creature hit by a non-physical effect.
    uint8_t animationColor = 0;
    // Projectile from caster to target; 0 draws nothing.
    uint8_t distanceEffect = 0;
    // 255 shows nothing.
    uint8_t hitEffect = 255;
    uint8_t damageEffect = 255;

protected:
    // The base per-square effect for a creature hit: the damage effect (or
    // the target's blood when it is immune) and the hit effect.
    void showHit(Player* viewer, const Creature* attacker, const Creature* target, const Position& pos,
                 bool isBlocking) const;
    // The projectile, drawn when there is one and the viewer sees either end.
    void drawProjectile(Player* viewer, const Creature* attacker, const Position& to) const;
};

// A single-target effect: it needs a creature on its square.
class MagicEffectTargetClass : public MagicEffectClass {
public:
    void getMagicEffect(Player* viewer, const Creature* attacker, const Creature* target, const Position& pos,
                        int damage, bool isPz, bool isBlocking) const override;
    void getDistanceShoot(Player* viewer, const Creature* attacker, const Position& to,
                          bool hasTarget) const override;
    bool canCast(bool isBlocking, bool hasCreature) const override;
};

// A single-target effect that also lays timed conditions on its target.
class MagicEffectTargetExClass : public MagicEffectTargetClass {
public:
    explicit MagicEffectTargetExClass(const std::vector<CreatureCondition>& conditions);
    ~MagicEffectTargetExClass() override;

    int getDamage(Creature* target, const Creature* attacker = nullptr) const override;

    std::vector<CreatureCondition> conditions;
};

// The effect a timed condition casts each time it fires: one target, one
// attack type, and the id of the creature that caused it (0 for none), so
// that the damage is credited to a creature that may have left meanwhile.
class MagicEffectTargetCreatureCondition : public MagicEffectTargetClass {
public:
    explicit MagicEffectTargetCreatureCondition(uint32_t ownerId = 0) : ownerId(ownerId) {}

    uint32_t getOwnerID() const { return ownerId; }

    bool isIndirect() const override { return true; }
    bool causeExhaustion(bool) const override { return false; }
    int getDamage(Creature* target, const Creature* attacker = nullptr) const override;
    void getMagicEffect(Player* viewer, const Creature* attacker, const Creature* target, const Position& pos,
                        int damage, bool isPz, bool isBlocking) const override;
    void getDistanceShoot(Player*, const Creature*, const Position&, bool) const override {}

private:
    uint32_t ownerId;
};

// A single-target effect that leaves a field on its square. It owns its
// template: it takes the pointer without a reference and releases it when
// destroyed, so it is not copied.
class MagicEffectTargetGroundClass : public MagicEffectTargetClass {
public:
    explicit MagicEffectTargetGroundClass(MagicEffectItem* fieldItem) : fieldItem(fieldItem) {}
    ~MagicEffectTargetGroundClass() override;
    MagicEffectTargetGroundClass(const MagicEffectTargetGroundClass&) = delete;
    MagicEffectTargetGroundClass& operator=(const MagicEffectTargetGroundClass&) = delete;

    bool causeExhaustion(bool) const override { return true; }
    int getDamage(Creature*, const Creature* = nullptr) const override { return 0; }
    void getMagicEffect(Player*, const Creature*, const Creature*, const Position&, int, bool,
                        bool) const override
    {
    }
    void getDistanceShoot(Player* viewer, const Creature* attacker, const Position& to,
                          bool hasTarget) const override;
    MagicEffectItem* getMagicItem(const Creature* attacker, bool isPz, bool isBlocking) const override;
    bool canCast(bool isBlocking, bool hasCreature) const override;
    void FailedToCast(Player* viewer, const Creature* attacker, bool isBlocking, bool hasCreature) const override;

private:
    MagicEffectItem* fieldItem;
};

// An effect over the squares of a grid laid around its centre: the cells
// equal to cellValue are hit.
class MagicEffectAreaClass : public MagicEffectClass {
public:
    bool causeExhaustion(bool) const override { return true; }
    void getMagicEffect(Player* viewer, const Creature* attacker, const Creature* target, const Position& pos,
                        int damage, bool isPz, bool isBlocking) const override;
    void getArea(const Position& centre, std::vector<Position>& list) const override;

    uint8_t cellValue = 0;
    // Shown on a hit square without a creature; 255 shows nothing.
    uint8_t areaEffect = 255;
    std::vector<std::vector<uint8_t>> areaGrid;
};

// An area effect that also lays timed conditions, all but the first.
class MagicEffectAreaExClass : public MagicEffectAreaClass {
public:
    explicit MagicEffectAreaExClass(const std::vector<CreatureCondition>& conditions);
    ~MagicEffectAreaExClass() override;

    int getDamage(Creature* target, const Creature* attacker = nullptr) const override;

    std::vector<CreatureCondition> conditions;
};

// An area effect that leaves a field on every hit square; it owns its
// template as the target ground effect does.
class MagicEffectAreaGroundClass : public MagicEffectAreaClass {
public:
    explicit MagicEffectAreaGroundClass(MagicEffectItem* fieldItem) : fieldItem(fieldItem) {}
    ~MagicEffectAreaGroundClass() override;
    MagicEffectAreaGroundClass(const MagicEffectAreaGroundClass&) = delete;
    MagicEffectAreaGroundClass& operator=(const MagicEffectAreaGroundClass&) = delete;

    int getDamage(Creature* target, const Creature* attacker = nullptr) const override;
    MagicEffectItem* getMagicItem(const Creature* attacker, bool isPz, bool isBlocking) const override;

private:
    MagicEffectItem* fieldItem;
};

// The area effect of wands, rods and special ammunition: no exhaustion.
class MagicEffectAreaNoExhaustionClass : public MagicEffectAreaClass {
public:
    bool causeExhaustion(bool) const override { return false; }
};

#endif

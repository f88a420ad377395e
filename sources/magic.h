// Magic effects: the description of one magic attack or heal. For now only
// what a creature's timed conditions hold of it: the attack type and the
// creature that caused the effect.
#ifndef QM_MAGIC_H
#define QM_MAGIC_H

#include <cstdint>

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

class MagicEffectClass {
public:
    MagicEffectClass() = default;
    virtual ~MagicEffectClass() = default;
    MagicEffectClass(const MagicEffectClass&) = default;
    MagicEffectClass& operator=(const MagicEffectClass&) = default;

    int minDamage = 0;
    int maxDamage = 0;
    bool offensive = false;
    bool drawblood = false;
    attacktype_t attackType = ATTACK_NONE;
    uint8_t animationColor = 0;
    // 255 shows nothing.
    uint8_t hitEffect = 255;
    uint8_t damageEffect = 255;
};

// The effect a timed condition casts each time it fires: one target, one
// attack type, and the id of the creature that caused it (0 for none), so
// that the damage is credited to a creature that may have left meanwhile.
class MagicEffectTargetCreatureCondition : public MagicEffectClass {
public:
    explicit MagicEffectTargetCreatureCondition(uint32_t ownerid = 0) : ownerid(ownerid) {}

    uint32_t getOwnerID() const { return ownerid; }

private:
    uint32_t ownerid;
};

#endif

// A field laid on the ground by magic (fire, energy or poison): an item that
// is also the magic effect it casts on whoever enters its square. For now it
// holds only the conditions it inflicts; its decay stages come with the rest
// of the magic.
#ifndef QM_MAGICEFFECTITEM_H
#define QM_MAGICEFFECTITEM_H

#include <vector>

#include "creature.h"
#include "item.h"
#include "magic.h"

class MagicEffectItem : public Item, public MagicEffectClass {
public:
    // The first condition is the field's own effect; the later ones are the
    // lasting conditions it gives to a creature that enters it.
    MagicEffectItem(unsigned short type, const std::vector<CreatureCondition>& conditions);
    ~MagicEffectItem() override = default;

    void useThing() override { ++useCount; }
    void releaseThing() override;

    // The effect of the first condition (with its owner's id and attack
    // type), or null for a field without conditions.
    const MagicEffectTargetCreatureCondition* getCondition() const;
    // Gives a creature below accessprotect the lasting conditions it is not
    // immune to and answers the rolled damage of the field's own effect; 0
    // for staff.
    int getDamage(Creature* target, const Creature* attacker) const;

private:
    int useCount = 0;
    std::vector<CreatureCondition> conditions;
};

#endif

// A field laid on the ground by magic (fire, energy or poison): an item that
// is also the magic effect it casts on whoever enters its square. It decays
// through a fixed series of item ids, its stages; each stage lasts its own
// time and brings its own conditions.
#ifndef QM_MAGICEFFECTITEM_H
#define QM_MAGICEFFECTITEM_H

#include <map>
#include <utility>
#include <vector>

#include "creature.h"
#include "item.h"
#include "magic.h"

class MagicEffectItem : public Item, public MagicEffectClass {
public:
    // Item id to (duration in ms, the conditions the stage inflicts).
    using Stages = std::map<unsigned short, std::pair<long, std::vector<CreatureCondition>>>;

    // Starts at the smallest id of the map (0 for an empty map).
    explicit MagicEffectItem(const Stages& stages);
    // Copies the current reference count too: the world copies templates
    // only, whose count is 0, and references the copy itself.
    MagicEffectItem(const MagicEffectItem& other);
    MagicEffectItem& operator=(const MagicEffectItem&) = delete;
    ~MagicEffectItem() override = default;

    void useThing() override { ++useCount; }
    void releaseThing() override;
    // The duration of the current stage; 0 when the id is no stage.
    long getDecayTime() const override;
    // Moves on to the next stage in place and answers the item itself, or
    // null after the last stage: the field ends.
    Item* decay() override;
    // Takes over another field's stages and its current id; position and
    // reference count stay.
    bool transform(const MagicEffectItem* other);
    // The conditions of the current stage followed by those of every later
    // stage; empty when the id is no stage.
    void buildCondition();

    // The effect of the first condition (with its owner's id and attack
    // type), or null for a field without conditions.
    const MagicEffectTargetCreatureCondition* getCondition() const;
    // A staff target gets 0 and nothing else. Any other gets the later
    // conditions it is not fully immune to (the first laid replaces its
    // conditions of that type) and the first condition's damage.
    int getDamage(Creature* target, const Creature* attacker = nullptr) const override;
    bool causeExhaustion(bool) const override { return false; }

    const std::vector<CreatureCondition>& getConditions() const { return conditions; }

private:
    int useCount = 0;
    Stages stages;
    std::vector<CreatureCondition> conditions;
};

#endif

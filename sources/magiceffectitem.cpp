/*
 * Keeps a ground field's conditions in step with its item id as it ages, and applies them to a
 * creature. The id is the only record of the current stage, so code that changes it must call
 * buildCondition afterwards, as the constructor, decay and transform do.
 */
#include "magiceffectitem.h"

#include "luascript.h"

MagicEffectItem::MagicEffectItem(const Stages& stages) : Item(), MagicEffectClass(), stages(stages)
{
    setID(stages.empty() ? 0 : stages.begin()->first);
    buildCondition();
}

MagicEffectItem::MagicEffectItem(const MagicEffectItem& other)
    : Item(other),
      MagicEffectClass(other),
      useCount(other.useCount),
      stages(other.stages),
      conditions(other.conditions)
{
}

void MagicEffectItem::releaseThing()
{
    if (--useCount < 1)
        delete this;
}

long MagicEffectItem::getDecayTime() const
{
    auto it = stages.find(getID());
    return it == stages.end() ? 0 : it->second.first;
}

Item* MagicEffectItem::decay()
{
    auto it = stages.find(getID());
    // After the last stage the id and conditions stay as they were.
    if (it == stages.end() || ++it == stages.end())
        return nullptr;
    setID(it->first);
    buildCondition();
    return this;
}

bool MagicEffectItem::transform(const MagicEffectItem* other)
{
    stages = other->stages;
    setID(other->getID());
    buildCondition();
    return true;
}

void MagicEffectItem::buildCondition()
{
    conditions.clear();
    // The map is sorted by id: with stages 10, 11 and 12, a field at 11 collects the conditions of
    // 11, then 12.
    for (auto it = stages.find(getID()); it != stages.end(); ++it)
        conditions.insert(conditions.end(), it->second.second.begin(), it->second.second.end());
}

const MagicEffectTargetCreatureCondition* MagicEffectItem::getCondition() const
{
    // Points into the vector, so it goes stale when buildCondition next runs.
    return conditions.empty() ? nullptr : &conditions.front().getCondition();
}

int MagicEffectItem::getDamage(Creature* target, const Creature* attacker) const
{
    if (!target || target->access >= g_config.accessprotect)
        return 0;
    bool refresh = true;
    // Starts at 1 because the first condition is the hit rolled below.
    for (size_t i = 1; i < conditions.size(); ++i) {
        const attacktype_t type = conditions[i].getCondition().attackType;
        if (type == ATTACK_NONE || isFullyImmune(target, type))
            continue;
        target->addCondition(conditions[i], refresh);
        refresh = false;
    }
    const MagicEffectTargetCreatureCondition* effect = getCondition();
    return effect ? effect->getDamage(target, attacker) : 0;
}

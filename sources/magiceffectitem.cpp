#include "magiceffectitem.h"

#include "luascript.h"
#include "tools.h"

MagicEffectItem::MagicEffectItem(unsigned short type, const std::vector<CreatureCondition>& conditions)
    : Item(type), conditions(conditions)
{
}

void MagicEffectItem::releaseThing()
{
    if (--useCount < 1)
        delete this;
}

const MagicEffectTargetCreatureCondition* MagicEffectItem::getCondition() const
{
    return conditions.empty() ? nullptr : &conditions.front().getCondition();
}

int MagicEffectItem::getDamage(Creature* target, const Creature* /*attacker*/) const
{
    if (!target || target->access >= g_config.accessprotect)
        return 0;
    for (size_t i = 1; i < conditions.size(); ++i)
        if ((target->getImmunities() & conditions[i].getCondition().attackType) == 0)
            target->addCondition(conditions[i], false);
    const MagicEffectTargetCreatureCondition* effect = getCondition();
    if (!effect || (target->getImmunities() & effect->attackType) != 0)
        return 0;
    return random_range(effect->minDamage, effect->maxDamage);
}

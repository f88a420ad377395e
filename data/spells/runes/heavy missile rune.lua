-- A heavier bolt that draws blood.
function onCast(cid, pos, level, maglv, param)
  local low, high = magicDamage(level, maglv, 0.8, 1.4)
  return doTargetMagic(cid, pos,
    {ATTACK_PHYSICAL, MISSILE_BOLT, EFFECT_NONE, EFFECT_EXPLOSION, COLOUR_RED, true, true, low, high})
end

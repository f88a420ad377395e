-- A bolt of energy at the creature on the target square.
function onCast(cid, pos, level, maglv, param)
  local low, high = magicDamage(level, maglv, 0.4, 0.8)
  return doTargetMagic(cid, pos, attackEffect(ATTACK_ENERGY, MISSILE_ENERGY, EFFECT_ENERGY, COLOUR_BLUE, low, high))
end

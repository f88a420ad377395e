-- Light Healing: heals the caster a little.
function onCast(cid, pos, level, maglv, param)
  local low, high = magicDamage(level, maglv, 0.8, 1.4)
  return doAreaMagic(cid, pos, false, EFFECT_NONE, SELF_AREA, healEffect(low, high))
end

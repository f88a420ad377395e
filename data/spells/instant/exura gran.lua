-- Intense Healing: heals the caster more.
function onCast(cid, pos, level, maglv, param)
  local low, high = magicDamage(level, maglv, 1.6, 2.8)
  return doAreaMagic(cid, pos, false, EFFECT_NONE, SELF_AREA, healEffect(low, high))
end

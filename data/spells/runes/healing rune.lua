-- Heals the creature on the target square.
function onCast(cid, pos, level, maglv, param)
  local low, high = magicDamage(level, maglv, 1.0, 1.8)
  return doTargetMagic(cid, pos, healEffect(low, high))
end

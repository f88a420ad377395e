-- Heals the creature on the target square a great deal.
function onCast(cid, pos, level, maglv, param)
  local low, high = magicDamage(level, maglv, 2.5, 4.0)
  return doTargetMagic(cid, pos, healEffect(low, high))
end

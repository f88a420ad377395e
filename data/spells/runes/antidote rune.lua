-- Shows sparkles on the target square and cures the user of poison.
function onCast(cid, pos, level, maglv, param)
  local cast = doTargetMagic(cid, pos, healEffect(0, 0))
  if cast then
    RemoveCondition(cid, ATTACK_POISON)
  end
  return cast
end

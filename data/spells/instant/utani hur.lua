-- Haste: the caster walks faster for half a minute.
function onCast(cid, pos, level, maglv, param)
  local cast = chargeSelf(cid, pos)
  if cast then
    changeSpeed(cid, math.floor(getSpeed(cid) * 0.3), 30)
  end
  return cast
end

-- Great Light: a wide light around the caster.
function onCast(cid, pos, level, maglv, param)
  local cast = chargeSelf(cid, pos)
  if cast then
    setPlayerLightLevel(cid, 9)
  end
  return cast
end

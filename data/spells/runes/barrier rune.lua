-- A growth that blocks the target square for three quarters of a minute.
function onCast(cid, pos, level, maglv, param)
  return doTargetGroundMagic(cid, pos, MISSILE_NONE, false, 0, 45000, 1499, 1)
end

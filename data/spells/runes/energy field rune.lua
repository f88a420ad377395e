-- An energy field that shocks whoever enters it.
function onCast(cid, pos, level, maglv, param)
  local shock = {ATTACK_ENERGY, MISSILE_NONE, EFFECT_ENERGY, EFFECT_ENERGY, COLOUR_BLUE, true, false, 30, 30}
  return doTargetGroundMagic(cid, pos, MISSILE_ENERGY, true,
    0, 1, shock, 6000, 1, shock, 2, 60000, 1495,
    1)
end

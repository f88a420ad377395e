-- A fire field that burns down through two stages; whoever enters it burns
-- for a while.
function onCast(cid, pos, level, maglv, param)
  local burn = {ATTACK_FIRE, MISSILE_NONE, EFFECT_HIT_FIRE, EFFECT_HIT_FIRE, COLOUR_ORANGE, true, false, 10, 10}
  local enter = {ATTACK_FIRE, MISSILE_NONE, EFFECT_HIT_FIRE, EFFECT_HIT_FIRE, COLOUR_ORANGE, true, false, 20, 20}
  return doTargetGroundMagic(cid, pos, MISSILE_FIRE, true,
    0, 1, enter, 4000, 7, burn, 2, 60000, 1492,
    0, 1, enter, 4000, 5, burn, 2, 60000, 1493,
    2)
end

-- A poison field; whoever enters it is poisoned.
function onCast(cid, pos, level, maglv, param)
  local poison = {ATTACK_POISON, MISSILE_NONE, EFFECT_POISON, EFFECT_POISON, COLOUR_GREEN, true, false, 5, 5}
  return doTargetGroundMagic(cid, pos, MISSILE_POISON, true,
    0, 1, poison, 4000, 6, poison, 2, 120000, 1496,
    1)
end

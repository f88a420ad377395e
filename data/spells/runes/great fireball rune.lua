-- A wide ball of fire around the target square.
function onCast(cid, pos, level, maglv, param)
  local low, high = magicDamage(level, maglv, 0.4, 0.7)
  return doAreaMagic(cid, pos, false, EFFECT_FIRE_AREA, GREAT_BALL_AREA,
    attackEffect(ATTACK_FIRE, MISSILE_FIRE, EFFECT_HIT_FIRE, COLOUR_ORANGE, low, high))
end

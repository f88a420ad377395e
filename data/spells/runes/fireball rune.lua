-- A small ball of fire around the target square.
function onCast(cid, pos, level, maglv, param)
  local low, high = magicDamage(level, maglv, 0.3, 0.6)
  return doAreaMagic(cid, pos, false, EFFECT_FIRE_AREA, BALL_AREA,
    attackEffect(ATTACK_FIRE, MISSILE_FIRE, EFFECT_HIT_FIRE, COLOUR_ORANGE, low, high))
end

-- A burst around the target square.
function onCast(cid, pos, level, maglv, param)
  local low, high = magicDamage(level, maglv, 0.5, 0.9)
  return doAreaMagic(cid, pos, false, EFFECT_EXPLOSION, BALL_AREA,
    attackEffect(ATTACK_BURST, MISSILE_BURST, EFFECT_EXPLOSION, COLOUR_RED, low, high))
end

-- The strongest single blow of all runes.
function onCast(cid, pos, level, maglv, param)
  local low, high = magicDamage(level, maglv, 1.3, 1.7)
  return doTargetMagic(cid, pos,
    {ATTACK_PHYSICAL, MISSILE_BURST, EFFECT_NONE, EFFECT_EXPLOSION, COLOUR_RED, true, true, low, high})
end

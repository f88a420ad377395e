-- Shared by the sample world's spell scripts: names for the numbers the
-- server functions take, and the damage formula of the attack spells.

-- Attack types, by their index in an effect table.
ATTACK_NONE = 0
ATTACK_ENERGY = 1
ATTACK_BURST = 2
ATTACK_FIRE = 3
ATTACK_PHYSICAL = 4
ATTACK_POISON = 5
ATTACK_PARALYZE = 6
ATTACK_DRUNK = 7

-- Magic effects shown on a square (255 shows nothing).
EFFECT_NONE = 255
EFFECT_PUFF = 2
EFFECT_EXPLOSION = 4
EFFECT_FIRE_AREA = 6
EFFECT_POISON = 8
EFFECT_ENERGY = 11
EFFECT_SPARKLES = 12
EFFECT_HIT_FIRE = 15

-- Missiles drawn from the caster to the target (0 draws nothing).
MISSILE_NONE = 0
MISSILE_SPEAR = 1
MISSILE_BOLT = 2
MISSILE_FIRE = 4
MISSILE_ENERGY = 5
MISSILE_POISON = 6
MISSILE_BURST = 7

-- Colours of the damage numbers.
COLOUR_RED = 180
COLOUR_ORANGE = 199
COLOUR_BLUE = 35
COLOUR_GREEN = 30
COLOUR_WHITE = 215

-- An effect table: type, missile, hit effect, damage effect, colour,
-- offensive, drawBlood, least and most damage.
function attackEffect(attack, missile, effect, colour, low, high)
  return {attack, missile, EFFECT_NONE, effect, colour, true, false, low, high}
end

-- A heal (not offensive) showing sparkles.
function healEffect(low, high)
  return {ATTACK_NONE, MISSILE_NONE, EFFECT_NONE, EFFECT_SPARKLES, 0, false, false, low, high}
end

-- The damage span of an attack that grows with level and magic level.
function magicDamage(level, maglv, low, high)
  local power = level * 2 + maglv * 3
  return math.floor(power * low), math.floor(power * high)
end

-- The caster's own square only.
SELF_AREA = {
  {0, 0, 0},
  {0, 1, 0},
  {0, 0, 0}
}

-- A small ball around the target square.
BALL_AREA = {
  {0, 1, 0},
  {1, 1, 1},
  {0, 1, 0}
}

-- A wide ball around the target square.
GREAT_BALL_AREA = {
  {0, 1, 1, 1, 0},
  {1, 1, 1, 1, 1},
  {1, 1, 1, 1, 1},
  {1, 1, 1, 1, 1},
  {0, 1, 1, 1, 0}
}

-- A spell that shows sparkles on the caster and charges the spell's mana;
-- true when it took place.
function chargeSelf(cid, pos)
  return doAreaMagic(cid, pos, false, EFFECT_NONE, SELF_AREA, healEffect(0, 0))
end

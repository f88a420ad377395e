-- Create Food: a piece of food for the caster.
function onCast(cid, pos, level, maglv, param)
  return makeFood(cid, 1) == 1
end

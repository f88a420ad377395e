-- The lever in the north of the cave: pulled, it takes the wall of the
-- niche west of it away; pulled back, it walls the niche in again.
LEVER_CLOSED = 1945
LEVER_OPEN = 1946
NICHE = {x = 161, y = 44, z = 8, stackpos = 1}
NICHE_WALL = 1026

function onUse(cid, item, frompos, item2, topos)
	if item.itemid == LEVER_CLOSED then
		local wall = getThingfromPos(NICHE)
		if wall.itemid == NICHE_WALL then
			doRemoveItem(wall.uid, 1)
		end
		doTransformItem(item.uid, LEVER_OPEN)
	else
		if isCreatureOn(NICHE) then
			doPlayerSendCancel(cid, "Sorry, not possible.")
			return 1
		end
		doCreateItem(NICHE_WALL, 1, NICHE)
		doTransformItem(item.uid, LEVER_CLOSED)
	end
	return 1
end

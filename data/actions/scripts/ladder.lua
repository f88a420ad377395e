-- A ladder leads one floor up, to the square south of it.
function onUse(cid, item, frompos, item2, topos)
	doTeleportThing(cid, {x = frompos.x, y = frompos.y + 1, z = frompos.z - 1})
	return 1
end

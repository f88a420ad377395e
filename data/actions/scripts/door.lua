-- A door turns into its other form: closed doors open, open ones close
-- unless somebody stands in the doorway.
function onUse(cid, item, frompos, item2, topos)
	local other = DOOR_PAIRS[item.itemid]
	if other == nil then
		return 0
	end
	if not isClosedDoor(item.itemid) and isCreatureOn(frompos) then
		doPlayerSendCancel(cid, "Sorry, not possible.")
		return 1
	end
	doTransformItem(item.uid, other)
	return 1
end

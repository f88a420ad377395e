-- The quest chest of the cave gives every character one iron sword; the
-- chest's unique id is the storage key that remembers it.
REWARD = 2413

function onUse(cid, item, frompos, item2, topos)
	if getPlayerStorageValue(cid, item.uid) == 1 then
		doPlayerSendTextMessage(cid, MESSAGE_INFO, "It is empty.")
		return 1
	end
	doPlayerAddItem(cid, REWARD, 1)
	setPlayerStorageValue(cid, item.uid, 1)
	doPlayerSendTextMessage(cid, MESSAGE_INFO, "You have found an iron sword.")
	return 1
end

-- Eating one piece of food: seconds of regeneration by food, up to a
-- stomach of twenty minutes.
FOOD_SECONDS = {
	[2666] = 180, -- meat
	[2671] = 360, -- ham
	[2674] = 36,  -- apple
	[2681] = 72,  -- grapes
	[2689] = 120, -- bread
	[2690] = 48,  -- roll
	[2696] = 108, -- cheese
}
MAX_FOOD_SECONDS = 1200

function onUse(cid, item, frompos, item2, topos)
	local seconds = FOOD_SECONDS[item.itemid]
	if seconds == nil then
		return 0
	end
	if getPlayerFood(cid) + seconds > MAX_FOOD_SECONDS then
		doPlayerSendCancel(cid, "You are full.")
		return 1
	end
	doPlayerFeed(cid, seconds)
	doPlayerSay(cid, "Munch.", TALK_SAY)
	doRemoveItem(item.uid, 1)
	return 1
end

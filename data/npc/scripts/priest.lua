-- Sister Hale heals for free, blesses for 30 gold and teaches Great Light
-- for 20 gold.
local answers = {
	["hi"] = function(cid)
		npcGreet(cid, "Peace be with you, %s. I can heal you, bless you, or teach you great light.")
	end,
	["heal"] = function(cid)
		healPlayer(cid, 1000, 0, 0)
		selfSay("Be healed.")
	end,
	["bless"] = function(cid)
		if creatureGetBless(cid) == 1 then
			selfSay("You are blessed already.")
			return
		end
		setNewBless(cid, 30, 1, 1, 1, 1, 1, 1)
		if creatureGetBless(cid) == 1 then
			selfSay("You are blessed.")
		else
			selfSay("A blessing costs 30 gold.")
		end
	end,
	["great light"] = function(cid) learnSpell(cid, "utevo gran lux", 20) end,
	["bye"] = function(cid) selfSay("Go in peace.") end,
}
answers["hello"] = answers["hi"]

npcAnswersOnly(answers)

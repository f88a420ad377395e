-- Captain Orla sails from the east beach to the north beach for 10 gold.
local FARE = 10

local answers = {
	["hi"] = function(cid)
		npcGreet(cid, "Ahoy, %s! A passage to the north beach costs " .. FARE .. " gold. Say 'travel'.")
	end,
	["job"] = function(cid) selfSay("I sail the coast of Quellmark.") end,
	["travel"] = function(cid)
		if Travel(cid, FARE, 173, 35, 7) == 2 then
			selfSay("The passage costs " .. FARE .. " gold.")
		end
	end,
	["bye"] = function(cid) selfSay("Fair winds.") end,
}
answers["hello"] = answers["hi"]

npcAnswersOnly(answers)

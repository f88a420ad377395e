-- Tobin keeps the store north of the plaza: food and runes, and he buys
-- ropes back.
local answers = {
	["hi"] = function(cid)
		npcGreet(cid, "Welcome to my store, %s! I sell bread, ham, blank runes and healing runes, and I buy ropes.")
	end,
	["job"] = function(cid) selfSay("I keep the store of Quellmark.") end,
	["buy bread"] = function(cid) buy(cid, 2689, 1, 4) end,
	["buy ham"] = function(cid) buy(cid, 2671, 1, 8) end,
	["buy blank rune"] = function(cid) buy(cid, 2260, 1, 10) end,
	["buy healing rune"] = function(cid) buy(cid, 2265, 1, 40) end,
	["sell rope"] = function(cid) sell(cid, 2120, 1, 15) end,
	["bye"] = function(cid) selfSay("Come back soon.") end,
}
answers["hello"] = answers["hi"]

npcAnswersOnly(answers)

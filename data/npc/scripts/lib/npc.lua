-- Helpers shared by the scripts of the non-player characters. This file runs
-- before the server's functions exist, so it only defines functions.

-- The line without letter case and without the blanks around it.
function npcText(msg)
	local trimmed = string.gsub(msg, "^%s*(.-)%s*$", "%1")
	return string.lower(trimmed)
end

-- How many squares away the creature stands (the larger of the two axes),
-- or nil when it is gone or on another floor.
function npcDistance(cid)
	local x, y, z = creatureGetPosition(cid)
	if x == nil then
		return nil
	end
	local sx, sy, sz = selfGetPosition()
	if z ~= sz then
		return nil
	end
	return math.max(math.abs(x - sx), math.abs(y - sy))
end

-- A line said aloud (class 1) within reach squares.
function npcHears(cid, type, reach)
	local distance = npcDistance(cid)
	return type == 1 and distance ~= nil and distance <= reach
end

-- Runs the answer whose words equal the line; false when none does.
function npcAnswer(cid, msg, answers)
	local answer = answers[npcText(msg)]
	if answer == nil then
		return false
	end
	answer(cid)
	return true
end

-- The greeting with the speaker's name in it.
function npcGreet(cid, text)
	selfSay(string.format(text, creatureGetName(cid) or "stranger"))
end

-- The callbacks of a character that does nothing but answer the words of
-- its table to players within three squares.
function npcAnswersOnly(answers)
	function onThink()
	end
	function onCreatureAppear(cid)
	end
	function onCreatureDisappear(cid)
	end
	function onCreatureSay(cid, type, msg)
		if npcHears(cid, type, 3) then
			npcAnswer(cid, msg, answers)
		end
	end
end

-- Shared by every action script: it runs in each script's state before the
-- script itself, so only functions defined here may call the server.

-- The ids of the doors, each paired with its other form (closed, open).
DOOR_PAIRS = {
	[1209] = 1210, [1210] = 1209,
	[1211] = 1212, [1212] = 1211,
	[1213] = 1214, [1214] = 1213,
}

-- A closed door has the odd id of its pair.
function isClosedDoor(itemid)
	return itemid % 2 == 1
end

-- The stack position that asks a square for its top creature.
TOP_CREATURE = 253

-- True when a creature stands on the square.
function isCreatureOn(pos)
	local creature = getThingfromPos({x = pos.x, y = pos.y, z = pos.z, stackpos = TOP_CREATURE})
	return creature.itemid ~= 0
end

-- What getItemRWInfo answers: the sum of these flags.
RW_READABLE = 1
RW_WRITEABLE = 2
-- The longest text a player may write into a text window.
MAX_TEXT_LENGTH = 1000

-- The message classes the scripts send.
MESSAGE_INFO = 22
-- Speech: a plain say.
TALK_SAY = 1

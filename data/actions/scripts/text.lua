-- Letters, labels and sheets of paper: using one opens its text window,
-- where a writeable one can be written on (the text and its writer are kept
-- with the item) and a readable one is read.
function onUse(cid, item, frompos, item2, topos)
	local rw = getItemRWInfo(item.uid)
	if rw >= RW_WRITEABLE then
		doShowTextWindow(item.uid, MAX_TEXT_LENGTH, 1)
	elseif rw == RW_READABLE then
		doShowTextWindow(item.uid, 0, 0)
	else
		return 0
	end
	return 1
end

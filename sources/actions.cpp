/*
 * Decides what happens when a player uses an item. Loading turns each action element of the XML
 * into an Action with its own script, filed in one of three tables by key. A use then checks the
 * item and the reach, looks the action up with getAction and calls it through runAction, which
 * counts the calls in progress so that a reload waits until no action is executing. A plain use
 * that no script handled falls back to opening or closing a container. Separately, a static table
 * shared by all scripts maps unique ids to items under its own lock.
 */
#include "actions.h"

#include <libxml/tree.h>

#include <cstdlib>
#include <iostream>

#include "container.h"
#include "game.h"
#include "houses.h"
#include "item.h"
#include "luascript.h"
#include "map.h"
#include "player.h"
#include "tile.h"
#include "tools.h"

Actions actions(&g_game);

bool readXMLInteger(xmlNodePtr node, const char* name, int& value)
{
    int number = 0;
    if (!readXMLNumber(node, name, number))
        return false;
    // The cut matches the uint16_t keys of the tables, so larger numbers wrap: 70000 becomes 70000
    // - 65536 = 4464.
    value = static_cast<uint16_t>(number);
    return true;
}

// ---- Actions ---------------------------------------------------------------------

Action::Action(Game* game, const std::string& datadir, const std::string& scriptPath)
    : script(std::make_unique<ActionScript>(game, datadir, scriptPath))
{
    loaded = script->isLoaded();
}

// Defined here because the header only forward-declares ActionScript before Action, and unique_ptr
// needs the complete type to delete it.
Action::~Action() = default;

bool Action::executeUse(Player* player, Item* item, const PositionEx& from, const PositionEx& to)
{
    return script->executeUse(player, item, from, to);
}

// ---- The registry ----------------------------------------------------------------

Actions::~Actions()
{
    clear();
}

void Actions::clear()
{
    useItemMap.clear();
    uniqueItemMap.clear();
    actionItemMap.clear();
}

bool Actions::reload()
{
    if (running > 0) {
        reloadPending = true;
        return true;
    }
    clear();
    // The tables are already empty at this point, so a failed read leaves the registry without
    // actions.
    return loadFromXml(datadir);
}

bool Actions::loadFromXml(const std::string& dir)
{
    // Reset first, so that isLoaded answers for the latest attempt even after an earlier success.
    loaded = false;
    datadir = dir;
    xmlDocPtr doc = readRequiredXMLFile(dataPath(dir, "actions/actions.xml"), "Action file", "actions");
    if (!doc)
        return false;
    loaded = true;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (!isNamed(node, "action"))
            continue;
        int key = 0;
        // The first attribute found picks the table, in the order itemid, uniqueid, actionid. An
        // element carrying both itemid and uniqueid is therefore filed by itemid alone.
        ActionMap* table = nullptr;
        if (readXMLInteger(node, "itemid", key))
            table = &useItemMap;
        else if (readXMLInteger(node, "uniqueid", key))
            table = &uniqueItemMap;
        else if (readXMLInteger(node, "actionid", key))
            table = &actionItemMap;
        if (!table) {
            std::cout << "missing action id." << std::endl;
            continue;
        }
        // The key is taken even by an entry that failed: it then governs its
        // items with no action. The displaced entry is released here.
        (*table)[static_cast<uint16_t>(key)].reset(loadAction(node));
    }
    xmlFreeDoc(doc);
    return true;
}

// The caller takes ownership of the returned pointer; loadFromXml hands it straight to a
// unique_ptr in the table.
Action* Actions::loadAction(xmlNodePtr node)
{
    std::string script;
    if (!readXMLString(node, "script", script)) {
        std::cout << "Missing script tag." << std::endl;
        return nullptr;
    }
    auto action = std::make_unique<Action>(game, datadir, dataPath(datadir, "actions/scripts/" + script));
    if (!action->isLoaded())
        return nullptr;
    // Each flag leaves its default only on one exact text: "1" turns far use on, "0" turns the
    // wall check off. Any other text, such as "yes", changes nothing.
    std::string flag;
    if (readXMLString(node, "allowfaruse", flag) && flag == "1")
        action->setAllowFarUse(true);
    if (readXMLString(node, "blockwalls", flag) && flag == "0")
        action->setBlockWalls(false);
    return action.release();
}

// Goes from the most specific key to the most general. If unique id 1000 is in its table with a
// null action, the result is null even when the item's type id has a working one. Searching with
// find keeps lookups from adding empty keys.
Action* Actions::getAction(const Item* item) const
{
    if (item->getUniqueId() != 0) {
        auto it = uniqueItemMap.find(item->getUniqueId());
        if (it != uniqueItemMap.end())
            return it->second.get();
    }
    if (item->getActionId() != 0) {
        auto it = actionItemMap.find(item->getActionId());
        if (it != actionItemMap.end())
            return it->second.get();
    }
    auto it = useItemMap.find(item->getID());
    return it == useItemMap.end() ? nullptr : it->second.get();
}

bool Actions::runAction(Action* action, Player* player, Item* item, const PositionEx& from, const PositionEx& to)
{
    // Counts nested calls. A reload asked for at depth 2 stays pending when the inner call drops
    // the count to 1, and runs when the outer one drops it to 0. That reload deletes the actions,
    // so a caller must not touch its action pointer after this method returns.
    ++running;
    const bool handled = action->executeUse(player, item, from, to);
    if (--running == 0 && reloadPending) {
        // Cleared before the call, and with running at 0, so reload does its work now instead of
        // deferring again.
        reloadPending = false;
        reload();
    }
    return handled;
}

// ---- The use of items -----------------------------------------------------------

int Actions::canUse(const Player* player, const Position& pos) const
{
    if (pos.x == 0xFFFF)
        return 0;
    // Diagonals count as one step. For a player at 100, 100, 7 the square 101, 99, 7 is within
    // reach, while 102, 100, 7 and 100, 100, 6 are not.
    if (std::abs(pos.x - player->pos.x) > 1 || std::abs(pos.y - player->pos.y) > 1 || pos.z != player->pos.z)
        return 1;
    return 0;
}

int Actions::canUseFar(const Player* player, const Position& toPos, bool blockWalls) const
{
    if (toPos.x == 0xFFFF)
        return 0;
    // The limits are inclusive: from 100, 100 the square 107, 105 passes and 108, 100 is too far.
    if (std::abs(player->pos.x - toPos.x) > 7 || std::abs(player->pos.y - toPos.y) > 5 || player->pos.z != toPos.z)
        return 1;
    if (canUse(player, toPos) == 0 || !blockWalls)
        return 0;
    Map* map = game->getMap();
    return map && map->canThrowObjectTo(player->pos, toPos, BLOCK_PROJECTILE) != 0 ? 2 : 0;
}

bool Actions::UseItem(Player* player, const Position& pos, uint8_t stackpos, uint16_t itemId, uint8_t index)
{
    Thing* thing = game->getThing(pos, stackpos, player);
    Item* item = thing ? thing->getItem() : nullptr;
    // The position alone does not prove which item is meant, so the id the client named must match
    // what lies there now.
    if (!item || item->getID() != itemId) {
        player->sendCancel("You can not use this object.");
        return false;
    }
    if (Item::items[item->getID()].door && player->access < g_config.accesshouse) {
        Tile* tile = game->getTile(pos);
        House* house = tile ? tile->getHouse() : nullptr;
        if (house && house->getPlayerRights(pos, player->getName()) <= HOUSE_GUEST) {
            player->sendCancel("You are not allowed to open this door.");
            return false;
        }
    }
    if (Action* action = getAction(item)) {
        game->autoCloseTrade(item, false);
        const PositionEx at(pos, stackpos);
        if (runAction(action, player, item, at, at))
            return true;
    }
    if (Container* container = item->getContainer())
        if (openContainer(player, container, index))
            return true;
    player->sendCancel("You can not use this object.");
    return false;
}

bool Actions::UseItemEx(Player* player, const Position& fromPos, uint8_t fromStackpos, const Position& toPos,
                        uint8_t toStackpos, uint16_t itemId)
{
    // Reach is judged from the position before the item is looked up, so the walk starts without
    // knowing whether the item is there.
    if (canUse(player, fromPos) == 1) {
        game->startWalkTo(player, Game::WALKTO_USE_WITH, fromPos, fromStackpos, toPos, toStackpos, itemId);
        return false;
    }
    Thing* thing = game->getThing(fromPos, fromStackpos, player);
    Item* item = thing ? thing->getItem() : nullptr;
    if (!item || item->getID() != itemId || !item->isUseable())
        return false;
    Action* action = getAction(item);
    if (!action) {
        player->sendCancel("You can not use this object.");
        return false;
    }
    // With the player at 100, 100 and a target at 103, 100, a far-use action goes on to the line
    // check, while an ordinary one ends below without a message.
    if (action->allowFarUse()) {
        switch (canUseFar(player, toPos, action->blockWalls())) {
        case 1:
            player->sendCancel("Too far away.");
            return false;
        case 2:
            player->sendCancel("You cannot throw there.");
            return false;
        default:
            break;
        }
    } else if (canUse(player, toPos) == 1) {
        return false;
    }
    game->autoCloseTrade(item, false);
    if (runAction(action, player, item, PositionEx(fromPos, fromStackpos), PositionEx(toPos, toStackpos)))
        return true;
    player->sendCancel("You can not use this object.");
    return false;
}

bool Actions::openContainer(Player* player, Container* container, uint8_t index)
{
    if (container->depot != 0) {
        Container* depot = player->getDepot(container->depot);
        if (!depot)
            return false;
        // The depot takes the position of the chest it is opened through, so it changes with the
        // chest used.
        depot->pos = container->pos;
        player->sendContainer(index, depot);
        return true;
    }
    // 0xFF means that the player does not have this container open.
    const unsigned char open = player->getContainerID(container);
    if (open != 0xFF) {
        player->closeContainer(open);
        player->sendCloseContainer(open);
    } else {
        player->sendContainer(index, container);
    }
    return true;
}

// ---- Things known to the scripts -------------------------------------------------

constinit std::recursive_mutex ActionScript::uniqueIdLock;
// The records are owned through raw pointers: allocated on registration and deleted on removal.
// The items they point to are not owned.
std::map<uint32_t, KnownThing*> ActionScript::uniqueIdMap;

void ActionScript::AddThingToMapUnique(Thing* thing)
{
    Item* item = (thing ? thing->getItem() : nullptr);
    if (!item || item->getUniqueId() == 0)
        return;
    std::lock_guard<std::recursive_mutex> guard(uniqueIdLock);
    uint32_t uid = item->getUniqueId();
    if (uniqueIdMap.count(uid)) {
        std::cout << "Duplicate uniqueId " << uid << std::endl;
        return;
    }
    KnownThing* known = new KnownThing;
    known->thing = item;
    known->type = 0;
    known->pos = PositionEx(item->pos, 0);
    uniqueIdMap[uid] = known;
}

void ActionScript::RemoveThingFromMapUnique(Thing* thing)
{
    Item* item = (thing ? thing->getItem() : nullptr);
    if (!item || item->getUniqueId() == 0)
        return;
    std::lock_guard<std::recursive_mutex> guard(uniqueIdLock);
    auto it = uniqueIdMap.find(item->getUniqueId());
    // The pointer comparison protects the first holder of a duplicate id. If items A and B both
    // carry 1000 and A was registered first, destroying B leaves A's record in place.
    if (it != uniqueIdMap.end() && it->second->thing == thing) {
        delete it->second;
        uniqueIdMap.erase(it);
    }
}

KnownThing* ActionScript::getUniqueThing(uint32_t uniqueId)
{
    std::lock_guard<std::recursive_mutex> guard(uniqueIdLock);
    auto it = uniqueIdMap.find(uniqueId);
    return it == uniqueIdMap.end() ? nullptr : it->second;
}

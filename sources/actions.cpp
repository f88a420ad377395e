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

bool Actions::loadFromXml(const std::string& dir)
{
    loaded = false;
    datadir = dir;
    xmlDocPtr doc = readXMLFile(dataPath(dir, "actions/actions.xml"));
    if (!doc)
        return false;
    loaded = true;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    const bool valid = root && xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("actions")) == 0;
    xmlFreeDoc(doc);
    return valid;
}

// ---- The use of items -----------------------------------------------------------

int Actions::canUse(const Player* player, const Position& pos) const
{
    if (pos.x == 0xFFFF)
        return 0;
    if (std::abs(pos.x - player->pos.x) > 1 || std::abs(pos.y - player->pos.y) > 1 || pos.z != player->pos.z)
        return 1;
    return 0;
}

int Actions::canUseFar(const Player* player, const Position& toPos, bool blockWalls) const
{
    if (toPos.x == 0xFFFF)
        return 0;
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
    // Item actions come with the action scripts; until then only containers
    // do something when used.
    if (Container* container = item->getContainer())
        if (openContainer(player, container, index))
            return true;
    player->sendCancel("You can not use this object.");
    return false;
}

bool Actions::UseItemEx(Player* player, const Position& fromPos, uint8_t fromStackpos, const Position& toPos,
                        uint8_t toStackpos, uint16_t itemId)
{
    if (canUse(player, fromPos) == 1) {
        game->startWalkTo(player, Game::WALKTO_USE_WITH, fromPos, fromStackpos, toPos, toStackpos, itemId);
        return false;
    }
    Thing* thing = game->getThing(fromPos, fromStackpos, player);
    Item* item = thing ? thing->getItem() : nullptr;
    if (!item || item->getID() != itemId || !item->isUseable())
        return false;
    // No item has an action yet, so every use with is refused.
    player->sendCancel("You can not use this object.");
    return false;
}

bool Actions::openContainer(Player* player, Container* container, uint8_t index)
{
    if (container->depot != 0) {
        Container* depot = player->getDepot(container->depot);
        if (!depot)
            return false;
        depot->pos = container->pos;
        player->sendContainer(index, depot);
        return true;
    }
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

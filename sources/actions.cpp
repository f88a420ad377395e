#include "actions.h"

#include <libxml/tree.h>

#include <iostream>

#include "game.h"
#include "item.h"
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

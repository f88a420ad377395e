// Item actions. For now this holds the process-wide table of items with a
// unique id, through which scripts reach those items.
#ifndef QM_ACTIONS_H
#define QM_ACTIONS_H

#include <cstdint>
#include <map>
#include <mutex>

#include "position.h"

class Thing;

// One thing known to the scripts.
struct KnownThing {
    Thing* thing = nullptr; // not owned
    int type = 0;           // 0 item, 1 player, 2 monster, 3 non-player character, 4 other
    PositionEx pos;
};

class ActionScript {
public:
    // Registers an item under its unique id; the first item keeps a duplicate id.
    static void AddThingToMapUnique(Thing* thing);
    // Drops the record of an item that is being destroyed, so that no lookup
    // ever reaches a released item.
    static void RemoveThingFromMapUnique(Thing* thing);
    // The record of a unique id, or null. Callers hold uniqueIdLock while
    // they use the record.
    static KnownThing* getUniqueThing(uint32_t uniqueId);

    // Character loads fill the table on connection threads while scripts read it.
    static std::recursive_mutex uniqueIdLock;

private:
    static std::map<uint32_t, KnownThing*> uniqueIdMap;
};

#endif

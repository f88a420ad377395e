// Item actions. For now this holds the action registry's file check and the
// process-wide table of items with a unique id, through which scripts reach
// those items.
#ifndef QM_ACTIONS_H
#define QM_ACTIONS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "position.h"

class Game;
class Thing;

// The registry of item actions from actions/actions.xml. Its entries come
// with the action scripts; for now loading checks the file.
class Actions {
public:
    explicit Actions(Game* game) : game(game) {}
    virtual ~Actions() = default;
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;

    // Reads datadir + "actions/actions.xml": true when it parses and its
    // root is "actions"; a missing or malformed file gives false.
    bool loadFromXml(const std::string& datadir);
    bool isLoaded() const { return loaded; }

private:
    Game* game;
    bool loaded = false;
    // Kept for a reload.
    std::string datadir;
};

extern Actions actions;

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

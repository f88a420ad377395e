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

class Container;
class Game;
class Player;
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

    // The use of items. Callers hold gameLock. A position with x 0xFFFF is
    // a carried thing (an inventory slot or an open container).
    //
    // 0 within reach (carried, or the player's square and the eight around
    // it on its floor), 1 too far.
    int canUse(const Player* player, const Position& pos) const;
    // The reach of a use from afar: 0 allowed (carried, or within 7 by 5
    // squares on the player's floor with a free line when blockWalls asks
    // for one, which a target next to the player never needs), 1 too far,
    // 2 the line is blocked.
    int canUseFar(const Player* player, const Position& toPos, bool blockWalls) const;
    // A plain use of the thing at pos and stackpos, which the client names
    // as an item of itemId: refused ("You can not use this object.") unless
    // it is such an item and a container, which opens in window index or
    // closes. House doors refuse players without rights at that door. True
    // when handled.
    bool UseItem(Player* player, const Position& pos, uint8_t stackpos, uint16_t itemId, uint8_t index);
    // A use of the item at fromPos on the thing at toPos. An item out of
    // reach is walked to instead (false); a thing that is no such useable
    // item is ignored without a word; every other item is refused. True when
    // handled.
    bool UseItemEx(Player* player, const Position& fromPos, uint8_t fromStackpos, const Position& toPos,
                   uint8_t toStackpos, uint16_t itemId);
    // A depot chest shows the player's depot of its id (false without one),
    // again even when open; any other container opens in window index or,
    // when open already, closes. True when shown or closed.
    bool openContainer(Player* player, Container* container, uint8_t index);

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

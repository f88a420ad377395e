// Item actions: the registry of actions/actions.xml, which decides what a
// use of an item does, and the script state of each entry, through which a
// Lua script handles the use and acts on the world by small integer ids.
#ifndef QM_ACTIONS_H
#define QM_ACTIONS_H

#include <libxml/tree.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "position.h"
#include "scriptstate.h"

class ActionScript;
class Container;
class Game;
class Item;
class Player;
class Thing;

// An attribute read as atoi reads it (an optional sign and leading digits,
// 0 without any) and cut to its low 16 bits, unsigned: "-1" reads 65535.
// False, and value untouched, when the attribute is missing.
bool readXMLInteger(xmlNodePtr node, const char* name, int& value);

// One entry of actions.xml: its script state and its reach flags.
class Action {
public:
    Action(Game* game, const std::string& datadir, const std::string& scriptPath);
    virtual ~Action();
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

    bool isLoaded() const { return loaded; }
    bool allowFarUse() const { return allowFar; }
    bool blockWalls() const { return blockWall; }
    void setAllowFarUse(bool value) { allowFar = value; }
    void setBlockWalls(bool value) { blockWall = value; }
    ActionScript* getScript() const { return script.get(); }

    // Calls the script's onUse: true when it answered a number other than 0.
    // Caller holds gameLock.
    bool executeUse(Player* player, Item* item, const PositionEx& from, const PositionEx& to);

private:
    std::unique_ptr<ActionScript> script;
    bool loaded = false;
    bool allowFar = false;
    bool blockWall = true;
};

// The registry of item actions from actions/actions.xml, by item type id,
// by unique id and by action id. A key may hold no action (its entry failed
// to load): the lookup stops there.
class Actions {
public:
    explicit Actions(Game* game) : game(game) {}
    virtual ~Actions();
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;

    // Reads datadir + "actions/actions.xml": true when it parses and its
    // root is "actions"; a missing or malformed file gives false, with a
    // line on standard error naming it and why, and leaves the tables as
    // they are. Entries are added to the tables; a key given
    // again replaces (and releases) the earlier entry.
    bool loadFromXml(const std::string& datadir);
    bool isLoaded() const { return loaded; }
    // Deletes every action and empties the tables.
    void clear();
    // Clears and reads the file again from the data directory of the last
    // load; the answer of that load. Asked for while an action script runs
    // (its player spoke the command), the reload happens when the outermost
    // script call has returned, so that no running state is ever closed;
    // the answer is then true.
    bool reload();

    // The action of one element, or null (its line printed).
    Action* loadAction(xmlNodePtr node);
    // The action that governs the item: by unique id, by action id, by type
    // id, the first table holding the key deciding (even without action).
    Action* getAction(const Item* item) const;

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
    // as an item of itemId. House doors refuse players without rights at
    // that door below the configured accesshouse. The item's action runs
    // first; when none handled it a container opens in window index or
    // closes; else "You can not use this object.". True when handled.
    bool UseItem(Player* player, const Position& pos, uint8_t stackpos, uint16_t itemId, uint8_t index);
    // A use of the item at fromPos on the thing at toPos. An item out of
    // reach is walked to instead (false); a thing that is no such useable
    // item is ignored without a word; an item without action is refused,
    // a target out of the action's reach is too far or behind a wall.
    // True when handled.
    bool UseItemEx(Player* player, const Position& fromPos, uint8_t fromStackpos, const Position& toPos,
                   uint8_t toStackpos, uint16_t itemId);
    // A depot chest shows the player's depot of its id (false without one),
    // again even when open; any other container opens in window index or,
    // when open already, closes. True when shown or closed.
    bool openContainer(Player* player, Container* container, uint8_t index);

private:
    using ActionMap = std::map<uint16_t, std::unique_ptr<Action>>;

    // Runs the action's onUse, keeping a reload asked for meanwhile until
    // the outermost call has returned.
    bool runAction(Action* action, Player* player, Item* item, const PositionEx& from, const PositionEx& to);

    Game* game;
    bool loaded = false;
    // Kept for a reload.
    std::string datadir;
    ActionMap useItemMap;
    ActionMap uniqueItemMap;
    ActionMap actionItemMap;
    // Script calls in progress, and a reload asked for during one.
    int running = 0;
    bool reloadPending = false;
};

extern Actions actions;

// One thing known to the scripts.
struct KnownThing {
    Thing* thing = nullptr; // not owned
    int type = 0;           // 0 item, 1 player, 2 monster, 3 non-player character, 4 other
    PositionEx pos;
};

// The Lua state of one action entry. Things of a use reach the script as
// ids: from 1 for each use, or an item's unique id when it lies on the map.
// Globals a script sets stay from one use to the next until a reload.
class ActionScript : private ScriptState {
public:
    // Runs datadir + "actions/lib/actions.lua", then the script, and then
    // registers the server functions. A script that cannot be opened prints
    // "Error: Can not open " + path and leaves the state not loaded; an
    // empty path builds no state at all.
    ActionScript(Game* game, const std::string& datadir, const std::string& scriptPath);
    ~ActionScript() override = default;

    bool isLoaded() const { return loaded; }
    lua_State* getLuaState() const { return state(); }
    Game* getGame() const { return game; }
    // The player of the use in progress.
    Player* getUser() const { return user; }

    // Calls onUse(cid, item, fromPos, item2, toPos); see Action::executeUse.
    // Caller holds gameLock.
    bool executeUse(Player* player, Item* item, const PositionEx& from, const PositionEx& to);

    // The per-use table of ids.
    void ClearMap();
    uint32_t AddThingToMap(Thing* thing, const PositionEx& pos);
    // The record of an id; an id without one that is the unique id of an
    // item on the map is taken into the table first. Null when neither.
    KnownThing* GetThingByUID(uint32_t uid);
    KnownThing* GetItemByUID(uint32_t uid);
    KnownThing* GetCreatureByUID(uint32_t uid);
    KnownThing* GetPlayerByUID(uint32_t uid);
    void UpdateThingPos(uint32_t uid, const PositionEx& pos);

    // The script object owning a running function's state, from the
    // interpreter's registry; null for a state of something else.
    static ActionScript* getActionScript(lua_State* L);
    // Pushes the thing table of a thing (or of nothing) with its id.
    static void internalAddThing(lua_State* L, const Thing* thing, uint32_t id);
    static void internalAddPositionEx(lua_State* L, const PositionEx& pos);
    // Takes the position table at the top of the stack (x, y, z and
    // stackpos, a missing field 0); anything else raises an argument error.
    static PositionEx internalGetPositionEx(lua_State* L);
    // The map square that an effect for a client position is shown at.
    static Position internalGetRealPosition(ActionScript* script, Player* player, const Position& pos);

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
    void registerFunctions();

    Game* game;
    Player* user = nullptr;
    bool loaded = false;
    uint32_t lastId = 0;
    std::map<uint32_t, std::unique_ptr<KnownThing>> knownThings;

    static std::map<uint32_t, KnownThing*> uniqueIdMap;
};

#endif

// The script state of one action entry: loading the library and the script,
// the ids by which a use's things reach the script, the tables things and
// positions travel in, and the onUse call.
#include <cmath>
#include <cstdio>
#include <iostream>

#include "actions.h"
#include "game.h"
#include "item.h"
#include "monster.h"
#include "npc.h"
#include "player.h"
#include "tools.h"

namespace {

// The position a use without a target hands on as its target.
const PositionEx NO_TARGET(Position(31, 31, 7), 0);

// The number becomes KnownThing::type, by which the lookups further down tell kinds apart: 0 an
// item, 1 a player, 2 a monster, 3 an npc, 4 the rest. Renumbering breaks GetCreatureByUID, which
// tests the range 1 to 3.
int kindOf(const Thing* thing)
{
    if (thing->getItem())
        return 0;
    if (dynamic_cast<const Player*>(thing))
        return 1;
    if (dynamic_cast<const Monster*>(thing))
        return 2;
    if (dynamic_cast<const Npc*>(thing))
        return 3;
    return 4;
}

// Expects the table on top of the stack. Key and value push it down to -3, and lua_rawset pops
// both, so the table is on top again for the next field.
void setField(lua_State* L, const char* name, double value)
{
    lua_pushstring(L, name);
    lua_pushnumber(L, value);
    lua_rawset(L, -3);
}

// Expects the table on top and leaves it there. A missing or non-numeric field gives 0, a numeric
// text counts as a number, and fractions are cut towards zero: 7.9 gives 7, -7.9 gives -7.
double numberField(lua_State* L, const char* name)
{
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    const double value = lua_isnumber(L, -1) ? std::trunc(lua_tonumber(L, -1)) : 0;
    lua_pop(L, 1);
    return std::isnan(value) ? 0 : value;
}

} // namespace

ActionScript::ActionScript(Game* game, const std::string& datadir, const std::string& scriptPath) : game(game)
{
    if (scriptPath.empty() || !luaState) {
        if (luaState) {
            lua_close(luaState);
            luaState = nullptr;
        }
        return;
    }
    // Both files run before the server functions exist: only functions they
    // define may call them, during a use.
    scriptFile = scriptPath;
    // The library runs first, so that the script can use what it defines while loading. Its result
    // is not looked at; only a missing script stops the setup.
    runFile(dataPath(datadir, "actions/lib/actions.lua"));
    if (runFile(scriptPath) == RunResult::Missing) {
        std::cout << "Error: Can not open " << scriptPath << std::endl;
        return;
    }
    // Ties the Lua state to this object, so that a server function, which is handed only the
    // state, can find it through getActionScript.
    setOwner(this, "addressOfActionScript");
    loaded = true;
    registerFunctions();
}

ActionScript* ActionScript::getActionScript(lua_State* L)
{
    return static_cast<ActionScript*>(getOwner(L));
}

// ---- Ids of things -------------------------------------------------------------

void ActionScript::ClearMap()
{
    // Frees the records, so a KnownThing pointer from an earlier use must not be kept. With lastId
    // at 0 the next running id is 1.
    knownThings.clear();
    lastId = 0;
}

// An item with a unique id whose x is not 0xFFFF is filed under that unique id; the rest get
// running numbers. The returned id is what the script sees as uid.
uint32_t ActionScript::AddThingToMap(Thing* thing, const PositionEx& pos)
{
    Item* item = thing->getItem();
    if (item && item->pos.x != 0xFFFF && item->getUniqueId() != 0) {
        const uint32_t uid = item->getUniqueId();
        if (!getUniqueThing(uid))
            std::cout << "Item with unique id not included in the map!." << std::endl;
        auto known = std::make_unique<KnownThing>();
        known->thing = thing;
        known->type = 0;
        known->pos = pos;
        // Replaces a record already under this id, which ends the life of pointers to the old one.
        knownThings[uid] = std::move(known);
        return uid;
    }
    // A thing met before keeps its id and its recorded position; the new pos is not stored.
    for (const auto& [id, known] : knownThings)
        if (known->thing == thing)
            return id;
    // Steps over ids already taken by unique items: with lastId 1 and a unique item under 2, the
    // next id is 3.
    do
        ++lastId;
    while (knownThings.count(lastId));
    auto known = std::make_unique<KnownThing>();
    known->thing = thing;
    known->type = kindOf(thing);
    known->pos = pos;
    knownThings[lastId] = std::move(known);
    return lastId;
}

// Looks among the things of this use first, then among the unique items. The map owns the returned
// record, which lasts until it is replaced or ClearMap runs.
KnownThing* ActionScript::GetThingByUID(uint32_t uid)
{
    auto it = knownThings.find(uid);
    if (it != knownThings.end())
        return it->second.get();
    std::lock_guard<std::recursive_mutex> guard(uniqueIdLock);
    const KnownThing* unique = getUniqueThing(uid);
    if (!unique || !unique->thing)
        return nullptr;
    const Item* item = unique->thing->getItem();
    if (!item || item->pos.x == 0xFFFF)
        return nullptr;
    // Files a copy, so that position changes made during this use stay out of the shared record.
    // The position comes from the item itself, with stackpos 0.
    auto known = std::make_unique<KnownThing>(*unique);
    known->pos = PositionEx(item->pos, 0);
    KnownThing* record = known.get();
    knownThings[uid] = std::move(known);
    return record;
}

KnownThing* ActionScript::GetItemByUID(uint32_t uid)
{
    KnownThing* known = GetThingByUID(uid);
    return known && known->type == 0 ? known : nullptr;
}

KnownThing* ActionScript::GetCreatureByUID(uint32_t uid)
{
    KnownThing* known = GetThingByUID(uid);
    return known && known->type >= 1 && known->type <= 3 ? known : nullptr;
}

KnownThing* ActionScript::GetPlayerByUID(uint32_t uid)
{
    KnownThing* known = GetThingByUID(uid);
    return known && known->type == 1 ? known : nullptr;
}

// An id without a record is ignored. A unique item not looked up yet needs no update, as
// GetThingByUID reads its position from the item.
void ActionScript::UpdateThingPos(uint32_t uid, const PositionEx& pos)
{
    auto it = knownThings.find(uid);
    if (it != knownThings.end())
        it->second->pos = pos;
}

// ---- Tables ----------------------------------------------------------------------

void ActionScript::internalAddThing(lua_State* L, const Thing* thing, uint32_t id)
{
    lua_newtable(L);
    // Without a thing the script still gets a full table, so it can read each field and find 0.
    if (!thing) {
        setField(L, "uid", 0);
        setField(L, "itemid", 0);
        setField(L, "type", 0);
        setField(L, "actionid", 0);
        return;
    }
    setField(L, "uid", id);
    if (const Item* item = thing->getItem()) {
        setField(L, "itemid", item->getID());
        setField(L, "type", item->getItemCountOrSubtype());
        setField(L, "actionid", item->getActionId());
        return;
    }
    const int kind = kindOf(thing);
    setField(L, "itemid", 1);
    // The script knows only three kinds of non-items: npcs and kind 4 both arrive as 3.
    setField(L, "type", kind == 1 || kind == 2 ? kind : 3);
    setField(L, "actionid", 0);
}

void ActionScript::internalAddPositionEx(lua_State* L, const PositionEx& pos)
{
    lua_newtable(L);
    setField(L, "z", pos.z);
    setField(L, "y", pos.y);
    setField(L, "x", pos.x);
    setField(L, "stackpos", pos.stackpos);
}

PositionEx ActionScript::internalGetPositionEx(lua_State* L)
{
    ScriptArgs args(L);
    args.expectTable("a position");
    PositionEx pos;
    // The fields are read before args.drop(), because numberField needs the table on top of the
    // stack.
    pos.z = ScriptArgs::toInt(numberField(L, "z"));
    pos.y = ScriptArgs::toInt(numberField(L, "y"));
    pos.x = ScriptArgs::toInt(numberField(L, "x"));
    pos.stackpos = ScriptArgs::toInt(numberField(L, "stackpos"));
    args.drop();
    return pos;
}

Position ActionScript::internalGetRealPosition(ActionScript* script, Player* player, const Position& pos)
{
    if (!script || !script->game)
        return Position(0, 0, 0);
    return script->game->getThingMapPos(player, pos);
}

// ---- The use -------------------------------------------------------------------

bool ActionScript::executeUse(Player* player, Item* item, const PositionEx& from, const PositionEx& to)
{
    lua_State* L = luaState;
    if (!L || !loaded)
        return false;
    ClearMap();
    user = player;
    const uint32_t cid = AddThingToMap(player, PositionEx(player->pos, 0));
    const uint32_t itemId = AddThingToMap(item, from);

    // Remembered so that the stack returns to this height whatever the call leaves on it.
    const int top = lua_gettop(L);
    lua_pushstring(L, "onUse");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_pushnumber(L, cid);
    internalAddThing(L, item, itemId);
    internalAddPositionEx(L, from);
    Thing* target = game->getThing(to, static_cast<unsigned char>(to.stackpos), player);
    // A use whose target position equals its starting position counts as one without a target.
    if (target && to != from) {
        internalAddThing(L, target, AddThingToMap(target, to));
        internalAddPositionEx(L, to);
    } else {
        internalAddThing(L, nullptr, 0);
        internalAddPositionEx(L, NO_TARGET);
    }
    // An error, a missing onUse included, is reported: the use is then not
    // handled. Only a number (or a numeric text) other than 0 handles it.
    bool handled = false;
    // The five arguments are the player's id, the item, its position, the target and the target's
    // position, in the order pushed above.
    if (reportedCall("onUse", 5, 1) == 0) {
        // lua_tonumber gives 0 for nil and booleans, so a script returning true has not handled
        // the use. Of numbers, 1 and -1 handle it, 0.5 does not.
        const double result = lua_tonumber(L, -1);
        handled = !std::isnan(result) && std::trunc(result) != 0;
    }
    lua_settop(L, top);
    return handled;
}

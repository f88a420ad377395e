/*
 * Runs one Lua state for an NPC and carries traffic both ways between it and the game. Inward,
 * each event method pushes a global function and its arguments and hands them to call, which
 * reports errors and restores the stack. Outward, the functions in the table near the end pop
 * their arguments, find the NPC through the state's owner and act on it, on creatures or on
 * guilds. The constructor loads the library, then the script, then sets the owner and registers
 * the functions. A null state means no script, and every event method then does nothing.
 */
#include "npcscript.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <list>

#include "container.h"
#include "game.h"
#include "guilds.h"
#include "item.h"
#include "items.h"
#include "luascript.h"
#include "npc.h"
#include "player.h"
#include "tools.h"

// ---- The state and the callbacks ----

NpcScript::NpcScript(const std::string& scriptPath, Npc* npc) : npc(npc)
{
    // Without a path there is nothing to run; the state is closed and the pointer nulled, which is
    // what the callbacks test to stay silent.
    if (scriptPath.empty() || !luaState) {
        if (luaState) {
            lua_close(luaState);
            luaState = nullptr;
        }
        return;
    }
    // Both top levels run before the functions exist: only functions they
    // define may call them, from a callback.
    runFile(dataPath("npc/scripts/lib/npc.lua"));
    std::string problem;
    // The script runs after the library in the same state, so a global it defines replaces the
    // library's one of that name. Only Missing and Broken end the setup; any other result leaves
    // the state in use.
    const RunResult ran = runFile(scriptPath, problem);
    if (ran == RunResult::Missing || ran == RunResult::Broken) {
        // Every callback of a script that is not there would fail the same
        // way, three times a second: the file is named once and the
        // character stands mute, without a state.
        reportDamagedFile(scriptPath, "NPC script", problem);
        lua_close(luaState);
        luaState = nullptr;
        return;
    }
    forgetDamagedFile(scriptPath);
    loaded = true;
    // getNpc reads this owner back inside every registered function, so it is set before any of
    // them can be called.
    setOwner(npc, "addressOfNpc");
    registerFunctions();
}

Npc* NpcScript::getNpc(lua_State* L)
{
    return static_cast<Npc*>(getOwner(L));
}

// Expects the function and its arguments on the stack above top, where top is the height before
// they were pushed. No results are asked for, and whichever way the call ends the stack is back at
// top; a nested call may start with other values below, which must survive.
void NpcScript::call(int top, int argumentCount)
{
    // A reload asked for during the call runs as this guard ends, after
    // the last use of this state: it may delete the state.
    const Npc::ScriptCall running;
    lua_State* L = luaState;
    // Every error is reported below, the instruction bound's too.
    if (boundedCall(L, argumentCount, 0, false) == 0) {
        lua_settop(L, top);
        return;
    }
    // lua_tostring gives null when the error object is neither a string nor a number, and a null
    // char pointer must not be streamed.
    const char* message = lua_tostring(L, -1);
    std::cerr << "Lua error: " << (message ? message : "(error object is not a string)") << std::endl;
    lua_pop(L, 1);
    std::cerr << "Backtrace: " << std::endl;
    // Levels still active belong to a script function of this state that
    // caused this callback (a nested call).
    lua_Debug level;
    // Depth 0 is the innermost level still active, and lua_getstack returns 0 past the outermost.
    // A C function shows -1 as its line.
    for (int depth = 0; lua_getstack(L, depth, &level) != 0; ++depth) {
        lua_getinfo(L, "nl", &level);
        std::cerr << "    " << (level.name ? level.name : "?") << " @ " << level.currentline << std::endl;
    }
    lua_settop(L, top);
}

void NpcScript::onThink()
{
    if (!luaState)
        return;
    const int top = lua_gettop(luaState);
    // When neither the script nor the library defines onThink, nil is pushed, and calling nil is
    // an error that call prints.
    lua_getglobal(luaState, "onThink");
    call(top, 0);
}

void NpcScript::onCreatureAppear(uint32_t creatureId)
{
    if (!luaState || (npc && creatureId == npc->getID()))
        return;
    const int top = lua_gettop(luaState);
    lua_getglobal(luaState, "onCreatureAppear");
    lua_pushnumber(luaState, creatureId);
    call(top, 1);
}

void NpcScript::onCreatureDisappear(uint32_t creatureId)
{
    if (!luaState)
        return;
    const int top = lua_gettop(luaState);
    lua_getglobal(luaState, "onCreatureDisappear");
    lua_pushnumber(luaState, static_cast<int32_t>(creatureId));
    call(top, 1);
}

void NpcScript::onCreatureSay(uint32_t creatureId, SpeakClasses type, const std::string& text)
{
    // Only lines of players pass: the lookup fails for the id of any other creature, so NPCs do
    // not set each other talking.
    if (!luaState || !npc || !npc->getGame() || !npc->getGame()->getPlayerByID(creatureId))
        return;
    const int top = lua_gettop(luaState);
    lua_getglobal(luaState, "onCreatureSay");
    lua_pushnumber(luaState, static_cast<int32_t>(creatureId));
    lua_pushnumber(luaState, type);
    lua_pushstring(luaState, text.c_str());
    call(top, 3);
}

namespace {

// ---- What every function starts with ----

// Thrown when the state has no NPC: the guard turns it into no result.
struct NoNpc {};

// Throws rather than returning null, so the functions below can use the result unchecked; guarded
// catches it.
Npc* ownNpc(lua_State* L)
{
    Npc* npc = NpcScript::getNpc(L);
    if (!npc || !npc->getGame())
        throw NoNpc{};
    return npc;
}

Game* world(lua_State* L)
{
    return ownNpc(L)->getGame();
}

Player* findPlayer(lua_State* L, uint32_t id)
{
    // The cast is null both for an unknown id and for a creature that is not a player, so callers
    // need one test.
    return dynamic_cast<Player*>(world(L)->getCreatureByID(id));
}

Player* findPlayerByName(lua_State* L, const std::string& name)
{
    return dynamic_cast<Player*>(world(L)->getCreatureByName(name));
}

// Ids cross as 32-bit numbers, as a script passes them back.
uint32_t popId(ScriptArgs& args)
{
    // A negative number keeps its 32 bits: -2147483648 becomes id 2147483648.
    return static_cast<uint32_t>(args.popInt());
}

int pushNumber(lua_State* L, double value)
{
    lua_pushnumber(L, value);
    return 1;
}

int pushBool(lua_State* L, bool value)
{
    lua_pushboolean(L, value ? 1 : 0);
    return 1;
}

int pushString(lua_State* L, const std::string& text)
{
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int pushPosition(lua_State* L, const Position& pos)
{
    lua_pushnumber(L, pos.x);
    lua_pushnumber(L, pos.y);
    lua_pushnumber(L, pos.z);
    return 3;
}

// Coins worth the cost are carried and taken; a negative cost is never
// carried, so it takes nothing.
bool payCoins(Player* player, int32_t cost)
{
    // The conversion turns -1 into 4294967295, which fails the first test. Removal is tried only
    // after that test, and both must succeed for a true answer.
    return player->getCoins(static_cast<uint32_t>(cost)) && player->removeCoins(cost);
}

// ---- Speech, movement and creature queries ----

int selfSay(lua_State* L)
{
    // ScriptArgs hands out arguments from the last to the first, which is why the functions here
    // read their parameters in reverse.
    ScriptArgs args(L);
    Npc* npc = ownNpc(L);
    npc->doSay(args.popString());
    return 0;
}

int selfMove(lua_State* L)
{
    ScriptArgs args(L);
    ownNpc(L)->doMove(args.popInt());
    return 0;
}

int selfTurn(lua_State* L)
{
    ScriptArgs args(L);
    ownNpc(L)->doTurn(args.popInt());
    return 0;
}

int selfMoveTo(lua_State* L)
{
    ScriptArgs args(L);
    Npc* npc = ownNpc(L);
    const int32_t z = args.popInt();
    const int32_t y = args.popInt();
    const int32_t x = args.popInt();
    npc->doMoveTo(Position(x, y, z));
    return 0;
}

int walk(lua_State* L)
{
    ScriptArgs args(L);
    ownNpc(L)->walk(args.popInt());
    return 0;
}

int selfGetPosition(lua_State* L)
{
    return pushPosition(L, ownNpc(L)->pos);
}

int selfAttackCreature(lua_State* L)
{
    ScriptArgs args(L);
    ownNpc(L)->doAttack(popId(args));
    return 0;
}

int creatureGetName(lua_State* L)
{
    ScriptArgs args(L);
    Game* game = world(L);
    if (Creature* creature = game->getCreatureByID(popId(args)))
        return pushString(L, creature->getName());
    lua_pushnil(L);
    return 1;
}

// Goes from a name to an id, unlike creatureGetName; 0 stands for nobody.
int creatureGetName2(lua_State* L)
{
    ScriptArgs args(L);
    Game* game = world(L);
    Creature* creature = game->getCreatureByName(args.popString());
    // Staff are not found.
    if (!creature || creature->access >= g_config.accessprotect)
        return pushNumber(L, 0);
    return pushNumber(L, creature->getID());
}

int creatureGetPosition(lua_State* L)
{
    ScriptArgs args(L);
    Game* game = world(L);
    if (Creature* creature = game->getCreatureByID(popId(args)))
        return pushPosition(L, creature->pos);
    // Three nils keep the number of results the same as for a position, so a script can assign x,
    // y and z either way.
    lua_pushnil(L);
    lua_pushnil(L);
    lua_pushnil(L);
    return 3;
}

// ---- Health and blessings ----

int getPlayerHealth(lua_State* L)
{
    ScriptArgs args(L);
    Player* player = world(L)->getPlayerByID(popId(args));
    return pushNumber(L, player ? player->healthMax : -1);
}

int healPlayer(lua_State* L)
{
    ScriptArgs args(L);
    Game* game = world(L);
    // The last two of four arguments are taken off unused, so that the amount is next.
    args.drop();
    args.drop();
    const int32_t amount = args.popInt();
    Player* player = game->getPlayerByID(popId(args));
    if (!player)
        return pushNumber(L, -1);
    // Widened before subtracting to avoid overflow. With health 100 of 150, an amount of 80 has
    // room for 50 and ends at 150; an amount of -10, or health already above the maximum, gives a
    // gain of 0.
    const long long room = static_cast<long long>(player->healthMax) - player->health;
    // Healing never wounds.
    const long long gain = std::max<long long>(0, std::min<long long>(amount, room));
    player->health = static_cast<int32_t>(player->health + gain);
    player->sendStats();
    std::list<Creature*> spectators;
    game->getSpectators(Range(player->pos, true), spectators);
    for (Creature* spectator : spectators)
        if (Player* viewer = dynamic_cast<Player*>(spectator)) {
            viewer->sendMagicEffect(player->pos, 12);
            viewer->sendCreatureHealth(player);
        }
    // Success returns no value, which a script reads as nil; only a missing player gives -1.
    return 0;
}

int creatureGetBless(lua_State* L)
{
    ScriptArgs args(L);
    Creature* creature = world(L)->getCreatureByID(popId(args));
    return pushNumber(L, creature ? creature->blessings : -1);
}

// Mark is fixed at compile time, so each index from 0 to 4 becomes a separate function that can be
// registered under its own name, a to e.
template <int Mark>
int creatureGetBlessStatus(lua_State* L)
{
    ScriptArgs args(L);
    Creature* creature = world(L)->getCreatureByID(popId(args));
    return pushNumber(L, creature ? creature->bless[Mark] : -1);
}

int setNewBless(lua_State* L)
{
    ScriptArgs args(L);
    Game* game = world(L);
    // The call reads (player, cost, e, d, c, b, a, bless); taken from the end, marks[0] receives a
    // and marks[4] receives e.
    const int32_t bless = args.popInt();
    int32_t marks[5];
    // The marks come last to first: a is the seventh argument, e the third.
    for (int32_t& mark : marks)
        mark = args.popInt();
    const int32_t cost = args.popInt();
    Player* player = dynamic_cast<Player*>(game->getCreatureByID(popId(args)));
    // A cost of 0 or less skips the payment; a positive one must be paid before any blessing
    // changes, so a refusal leaves the record as it was.
    if (!player || (cost > 0 && !payCoins(player, cost)))
        return 0;
    player->blessings = bless;
    for (int i = 0; i < 5; ++i)
        player->bless[i] = marks[i];
    return 0;
}

// ---- Trade and items ----

int buy(lua_State* L)
{
    ScriptArgs args(L);
    Npc* npc = ownNpc(L);
    const int32_t cost = args.popInt();
    const auto count = static_cast<unsigned char>(args.popInt());
    const int32_t itemId = args.popInt();
    Player* player = findPlayer(L, popId(args));
    if (!player)
        return 0;
    // Payment comes before the item, so a player who cannot pay receives nothing; a player not
    // found gets no reply at all.
    if (!payCoins(player, cost)) {
        npc->doSay("Sorry, you do not have enough money.");
        return 0;
    }
    player->TLMaddItem(itemId, count);
    npc->doSay("Here you are.");
    return 0;
}

int sell(lua_State* L)
{
    ScriptArgs args(L);
    Npc* npc = ownNpc(L);
    // A negative price is cut to 0 below, since -1 as an unsigned sum would be 4294967295.
    const int32_t price = args.popInt();
    const int32_t count = args.popInt();
    const int32_t itemId = args.popInt();
    Player* player = findPlayer(L, popId(args));
    if (!player)
        return 0;
    // The check and the removal both have to succeed before money is paid, so a failed removal
    // never yields coins.
    if (!player->getItem(itemId, count) || !player->removeItem(itemId, count)) {
        npc->doSay("Sorry, you do not have that item.");
        return 0;
    }
    // Piles of the largest coins, onto the square when nothing else holds
    // them: the whole price always reaches the player.
    player->payBack(price > 0 ? static_cast<uint32_t>(price) : 0);
    npc->doSay("Thanks for this item!");
    return 0;
}

int pay(lua_State* L)
{
    ScriptArgs args(L);
    const int32_t cost = args.popInt();
    Player* player = findPlayer(L, popId(args));
    return pushBool(L, player && payCoins(player, cost));
}

int buyContainer(lua_State* L)
{
    static constexpr unsigned short BAG = 2792;
    ScriptArgs args(L);
    Npc* npc = ownNpc(L);
    Game* game = npc->getGame();
    const int32_t cost = args.popInt();
    const auto count = static_cast<unsigned short>(args.popInt());
    const auto itemId = static_cast<unsigned short>(args.popInt());
    Player* player = findPlayer(L, popId(args));
    if (!player)
        return 0;
    // Nothing is sold when there is no bag to fill.
    if (!Item::items[BAG].isContainer())
        return 0;
    if (!payCoins(player, cost)) {
        npc->doSay("Sorry, you do not have enough gold.");
        return 0;
    }
    // getContainer is used unchecked because the kind was tested above, before the payment.
    Container* bag = Item::CreateItem(BAG, 0)->getContainer();
    // Every slot gets its own item of the given count: a capacity of 20 and a count of 100 make 20
    // items of 100 each, for one cost.
    for (uint32_t i = 0; i < bag->capacity(); ++i) {
        // An item the bag refuses has no holder, and releasing it keeps it from leaking.
        Item* content = Item::CreateItem(itemId, count);
        if (!bag->addItem(content))
            content->releaseThing();
    }
    // What the player cannot carry lies at the feet, never lost.
    if (!player->addItem(bag))
        game->addThing(nullptr, player->pos, bag);
    npc->doSay("Here you go mate!");
    return 0;
}

int getPlayerItem(lua_State* L)
{
    ScriptArgs args(L);
    const int32_t itemId = args.popInt();
    Player* player = findPlayer(L, popId(args));
    if (!player)
        return pushNumber(L, -1);
    return pushNumber(L, player->checkItem(itemId) ? 1 : 0);
}

int doPlayerRemoveItem(lua_State* L)
{
    ScriptArgs args(L);
    const int32_t itemId = args.popInt();
    Player* player = findPlayer(L, popId(args));
    // Success is 0 and failure -1; Lua takes both as true, so a script has to compare the number.
    return pushNumber(L, player && player->removeItem(itemId, 1) ? 0 : -1);
}

// ---- Travel ----

int travel(lua_State* L)
{
    ScriptArgs args(L);
    Game* game = world(L);
    // Answers 1 for no such player, 2 for no square at the destination or a failed payment, and 3
    // for a completed journey. The square is looked up first, so that a bad destination never
    // reaches the payment.
    const auto z = static_cast<uint8_t>(args.popInt());
    const auto y = static_cast<uint16_t>(args.popInt());
    const auto x = static_cast<uint16_t>(args.popInt());
    const int32_t cost = args.popInt();
    Player* player = game->getPlayerByID(popId(args));
    if (!player)
        return pushNumber(L, 1);
    const Position destination(x, y, z);
    // A journey that cannot arrive costs nothing.
    if (!game->getTile(destination) || !player->substractMoney(static_cast<uint32_t>(cost)))
        return pushNumber(L, 2);
    game->teleport(player, destination);
    return pushNumber(L, 3);
}

// ---- The player's record ----

int getPlayerLevel(lua_State* L)
{
    ScriptArgs args(L);
    Player* player = findPlayerByName(L, args.popString());
    return pushNumber(L, player ? player->level : -1);
}

int isPremium(lua_State* L)
{
    ScriptArgs args(L);
    Player* player = findPlayer(L, popId(args));
    return pushBool(L, player && player->premium);
}

int getPlayerStorageValue(lua_State* L)
{
    ScriptArgs args(L);
    const auto key = static_cast<uint32_t>(args.popInt());
    Player* player = findPlayer(L, popId(args));
    // Set to -1 again after a failed lookup, so nothing the lookup may have written gets out; a
    // stored -1 therefore looks the same as no value.
    int32_t value = -1;
    if (!player || !player->getStorageValue(key, value))
        value = -1;
    return pushNumber(L, value);
}

int setPlayerStorageValue(lua_State* L)
{
    ScriptArgs args(L);
    const int32_t value = args.popInt();
    // A key of -1 wraps to 4294967295 here and in getPlayerStorageValue alike, so both reach the
    // same entry.
    const auto key = static_cast<uint32_t>(args.popInt());
    if (Player* player = findPlayer(L, popId(args)))
        player->addStorageValue(key, value);
    return 0;
}

int getPlayerVocation(lua_State* L)
{
    ScriptArgs args(L);
    Player* player = findPlayer(L, popId(args));
    return pushNumber(L, player ? player->getVocation() : -1);
}

int setPlayerVocation(lua_State* L)
{
    ScriptArgs args(L);
    const int32_t vocation = args.popInt();
    if (Player* player = findPlayer(L, popId(args)))
        player->setVocation(static_cast<playervoc_t>(vocation));
    return 0;
}

int setPlayerMasterPos(lua_State* L)
{
    ScriptArgs args(L);
    Game* game = world(L);
    const int32_t z = args.popInt();
    const int32_t y = args.popInt();
    const int32_t x = args.popInt();
    Player* player = findPlayer(L, popId(args));
    if (!player)
        return 0;
    // Tested on the full 32-bit numbers and before getTile: an x of 65536 is refused here and no
    // lookup is made. A refusal leaves the old masterPos.
    const bool onMap = x >= 0 && x <= 0xFFFF && y >= 0 && y <= 0xFFFF && z >= 0 && z <= 15;
    if (onMap && game->getTile(Position(x, y, z)))
        player->masterPos = Position(x, y, z);
    else
        std::cout << "NpcScript: luaSetPlayerMasterPos: given position is invalid!" << std::endl;
    return 0;
}

// ---- Marriage, promotion and spells ----

int getMarried(lua_State* L)
{
    ScriptArgs args(L);
    Npc* npc = ownNpc(L);
    const std::string spouse = args.popString();
    Player* player = findPlayer(L, popId(args));
    if (!player)
        return 0;
    // Only this player's record changes; the spouse named is neither looked up nor altered.
    player->married = spouse;
    npc->doSay("Now you are married with: " + spouse + ".");
    return 0;
}

int isMarried(lua_State* L)
{
    ScriptArgs args(L);
    Player* player = findPlayer(L, popId(args));
    if (!player)
        return pushNumber(L, 0);
    // The character file keeps "poo" for nobody.
    return pushString(L, player->married == "poo" ? std::string() : player->married);
}

int promote(lua_State* L)
{
    ScriptArgs args(L);
    if (Player* player = findPlayer(L, popId(args))) {
        player->promote();
        player->sendMagicEffect(player->pos, 12);
    }
    return 0;
}

int isPromoted(lua_State* L)
{
    ScriptArgs args(L);
    Player* player = findPlayer(L, popId(args));
    return pushBool(L, player && player->isPromoted());
}

int learnSpell(lua_State* L)
{
    ScriptArgs args(L);
    Npc* npc = ownNpc(L);
    const int32_t cost = args.popInt();
    const std::string words = args.popString();
    Player* player = findPlayer(L, popId(args));
    if (!player)
        return 0;
    // Known spells are turned away before the payment, so nobody pays twice; learning follows the
    // payment, so a failed one teaches nothing.
    if (player->knowsSpell(words)) {
        npc->doSay("You already know this spell.");
        return 0;
    }
    if (!payCoins(player, cost)) {
        npc->doSay("Sorry, you do not have enough money.");
        return 0;
    }
    player->learnSpell(words);
    player->sendMagicEffect(player->pos, 12);
    npc->doSay("To use it say: " + words + ".");
    return 0;
}

// ---- Guilds ----

// A refused change changes nothing and the script goes on; a player of
// that name in the world gets the registry's data again.
template <class Change>
void changeGuild(lua_State* L, const std::string& name, Change change)
{
    // Only the change stands inside the try: NoNpc, which the player lookup can throw, is not a
    // std::exception and has to reach guarded.
    try {
        change();
    } catch (const std::exception&) {
        return;
    }
    if (Player* player = findPlayerByName(L, name))
        Guilds::ReloadGuildInfo(player);
}

int foundNewGuild(lua_State* L)
{
    ScriptArgs args(L);
    // Called only for its exception, here and in the guild functions below: a state without an NPC
    // stops before the registry is asked or changed.
    ownNpc(L);
    // The count is tested first, as index -1 means nothing on an empty stack. lua_isstring accepts
    // numbers too, so only a value of another kind, or none, gives -1.
    if (args.left() == 0 || !lua_isstring(L, -1))
        return pushNumber(L, -1);
    return pushNumber(L, Guilds::AddNewGuild(args.popString()) ? 1 : 0);
}

int getPlayerGuildStatus(lua_State* L)
{
    ScriptArgs args(L);
    ownNpc(L);
    return pushNumber(L, Guilds::GetGuildStatus(args.popString()));
}

int setPlayerGuildStatus(lua_State* L)
{
    ScriptArgs args(L);
    ownNpc(L);
    const auto status = static_cast<gstat_t>(args.popInt());
    const std::string name = args.popString();
    changeGuild(L, name, [&] { Guilds::SetGuildStatus(name, status); });
    return 0;
}

int getPlayerGuildName(lua_State* L)
{
    ScriptArgs args(L);
    ownNpc(L);
    return pushString(L, Guilds::GetGuildName(args.popString()));
}

int setPlayerGuild(lua_State* L)
{
    ScriptArgs args(L);
    ownNpc(L);
    // A script passes (name, status, rank, guild), the same order SetGuildInfo takes, and they
    // come off reversed.
    const std::string guild = args.popString();
    const std::string rank = args.popString();
    const auto status = static_cast<gstat_t>(args.popInt());
    const std::string name = args.popString();
    changeGuild(L, name, [&] { Guilds::SetGuildInfo(name, status, rank, guild); });
    return 0;
}

int clearPlayerGuild(lua_State* L)
{
    ScriptArgs args(L);
    ownNpc(L);
    const std::string name = args.popString();
    changeGuild(L, name, [&] { Guilds::ClearGuildInfo(name); });
    return 0;
}

int setPlayerGuildNick(lua_State* L)
{
    ScriptArgs args(L);
    ownNpc(L);
    const std::string nick = args.popString();
    const std::string name = args.popString();
    changeGuild(L, name, [&] { Guilds::SetGuildNick(name, nick); });
    return 0;
}

// ---- Registration ----

// A state without its NPC answers nothing; any other failure becomes a Lua
// error once the body's frame is gone.
template <int (*Body)(lua_State*)>
int guarded(lua_State* L)
{
    // Body is a template argument, so the lambda captures nothing and each instance is a plain
    // function that Lua can hold a pointer to.
    return scriptCall(L, [](lua_State* state) {
        try {
            return Body(state);
        } catch (const NoNpc&) {
            // Values the body pushed before it threw are dropped; the 0 returned tells Lua there
            // are no results.
            lua_settop(state, 0);
            return 0;
        }
    });
}

// In the order the functions are registered; two functions stand under
// two names each.
const luaL_Reg NPC_FUNCTIONS[] = {
    {"Walk", guarded<walk>},
    {"getMarried", guarded<getMarried>},
    {"isMarried", guarded<isMarried>},
    {"selfSay", guarded<selfSay>},
    {"selfMove", guarded<selfMove>},
    {"selfTurn", guarded<selfTurn>},
    {"selfMoveTo", guarded<selfMoveTo>},
    {"selfGetPosition", guarded<selfGetPosition>},
    {"selfAttackCreature", guarded<selfAttackCreature>},
    {"creatureGetName", guarded<creatureGetName>},
    {"creatureGetName2", guarded<creatureGetName2>},
    {"creatureGetPosition", guarded<creatureGetPosition>},
    {"selfGetPosition", guarded<selfGetPosition>},
    {"getPlayerHealth", guarded<getPlayerHealth>},
    {"healPlayer", guarded<healPlayer>},
    {"creatureGetBless", guarded<creatureGetBless>},
    {"setNewBless", guarded<setNewBless>},
    {"creatureGetBlessStatusa", guarded<creatureGetBlessStatus<0>>},
    {"creatureGetBlessStatusb", guarded<creatureGetBlessStatus<1>>},
    {"creatureGetBlessStatusc", guarded<creatureGetBlessStatus<2>>},
    {"creatureGetBlessStatusd", guarded<creatureGetBlessStatus<3>>},
    {"creatureGetBlessStatuse", guarded<creatureGetBlessStatus<4>>},
    {"Travel", guarded<travel>},
    {"getPlayerItem", guarded<getPlayerItem>},
    {"BuyContainer", guarded<buyContainer>},
    {"buy", guarded<buy>},
    {"sell", guarded<sell>},
    {"pay", guarded<pay>},
    {"getPlayerStorageValue", guarded<getPlayerStorageValue>},
    {"setPlayerStorageValue", guarded<setPlayerStorageValue>},
    {"doPlayerRemoveItem", guarded<doPlayerRemoveItem>},
    {"getPlayerLevel", guarded<getPlayerLevel>},
    {"getPlayerVocation", guarded<getPlayerVocation>},
    {"setPlayerMasterPos", guarded<setPlayerMasterPos>},
    {"foundNewGuild", guarded<foundNewGuild>},
    {"getPlayerGuildStatus", guarded<getPlayerGuildStatus>},
    {"setPlayerGuildStatus", guarded<setPlayerGuildStatus>},
    {"getPlayerGuildName", guarded<getPlayerGuildName>},
    {"setPlayerGuild", guarded<setPlayerGuild>},
    {"clearPlayerGuild", guarded<clearPlayerGuild>},
    {"setPlayerGuildNick", guarded<setPlayerGuildNick>},
    {"setPlayerGuildTitle", guarded<setPlayerGuildNick>},
    {"isPremium", guarded<isPremium>},
    {"promote", guarded<promote>},
    {"isPromoted", guarded<isPromoted>},
    {"setPlayerVocation", guarded<setPlayerVocation>},
    {"learnSpell", guarded<learnSpell>},
};

} // namespace

int NpcScript::registrationCount()
{
    return static_cast<int>(sizeof NPC_FUNCTIONS / sizeof NPC_FUNCTIONS[0]);
}

void NpcScript::registerFunctions()
{
    // Reached from the constructor only when the script loaded; a closed state never gets here.
    // selfGetPosition is listed twice with the same body, so the order of the two does not matter.
    for (const luaL_Reg& function : NPC_FUNCTIONS)
        registerFunction(function.name, function.func);
}

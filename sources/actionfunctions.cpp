// The 49 server functions of an action script: 30 on players, 19 on
// things, the map and effects. Each reads its arguments from the last one
// on, acts through the world and answers one value; an id that names no
// suitable thing answers -1 with one console line naming the function.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <list>
#include <string>

#include "actions.h"
#include "creature.h"
#include "game.h"
#include "item.h"
#include "monster.h"
#include "player.h"
#include "protocol.h"
#include "tile.h"

namespace {

// Attack types by their index in a condition call.
constexpr attacktype_t ATTACK_BY_INDEX[] = {ATTACK_NONE,     ATTACK_ENERGY, ATTACK_BURST,    ATTACK_FIRE,
                                           ATTACK_PHYSICAL, ATTACK_POISON, ATTACK_PARALYZE, ATTACK_DRUNK};
// The item id that addTeleport creates. The teleport gets its destination only if the tile then
// reports a teleport item, so an id whose item type is not a teleport would leave a square that
// leads nowhere.
const unsigned short TELEPORT_ITEM = 1930;
// The vocation tables have rows for 0 (none) to 4.
const int32_t HIGHEST_VOCATION = 4;

// Finds the action behind the Lua state and throws unless it has a game, so the functions below
// use both the script and getGame() without a null test. The user is not covered by this:
// getUser() may be null, and a function that calls through it has to test it first.
ActionScript* own(lua_State* L)
{
    ActionScript* script = ActionScript::getActionScript(L);
    if (!script || !script->getGame())
        throw ScriptArgumentError("the state has no action");
    return script;
}

// The returned 1 is the number of results Lua takes from the stack, not the value itself. A body
// therefore ends with "return pushNumber(...)" and pushes nothing else before it.
int pushNumber(lua_State* L, double value)
{
    lua_pushnumber(L, value);
    return 1;
}

// The plain answer of a function with nothing to report. It is also given where a request is
// quietly ignored, such as a skill out of range in doPlayerAddSkillTry or a monster that can not
// be placed.
int done(lua_State* L)
{
    return pushNumber(L, 0);
}

// -1 and the function's line.
int fail(lua_State* L, const char* line)
{
    // This raises no Lua error: -1 is an ordinary result, so the script runs on after the call and
    // has to test the answer itself.
    std::cout << line << std::endl;
    return pushNumber(L, -1);
}

// Gives null when the script does not know the id, and also when the record holds no thing or one
// that is no Player, because dynamic_cast passes null through. One test in the caller covers all
// of these.
Player* findPlayer(ActionScript* script, uint32_t cid)
{
    KnownThing* known = script->GetPlayerByUID(cid);
    return known ? dynamic_cast<Player*>(known->thing) : nullptr;
}

// The record is handed out as well because it holds the position and stack place that the removing
// and changing functions need to update the clients. It is written even when no item is found and
// may then be null, so read it only after the returned item has been tested: an item that is not
// null implies a record.
Item* findItem(ActionScript* script, uint32_t uid, KnownThing** record = nullptr)
{
    KnownThing* known = script->GetItemByUID(uid);
    Item* item = known && known->thing ? known->thing->getItem() : nullptr;
    if (record)
        *record = known;
    return item;
}

// Low bits of a truncated number, as the narrower widths keep them.
uint8_t low8(int32_t value) { return static_cast<uint8_t>(value); }
// Wraps round rather than clamping: 65537 becomes 1 and -1 becomes 65535.
uint16_t low16(int32_t value) { return static_cast<uint16_t>(value); }

// Takes the sum in 64 bits so that the caller can add first and clamp afterwards. For example
// 3000000000 comes back as 2147483647, where a 32-bit sum would already have overflowed.
int32_t saturated(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// The stack position of a thing on the tile at pos; 1 without a tile.
int stackPosAt(Game* game, const Position& pos, const Thing* thing)
{
    Tile* tile = game->getTile(pos);
    return tile ? tile->getThingStackPos(thing) : 1;
}

// Every player who sees the square, over all visible floors.
template <class Send>
void toViewers(Game* game, const Position& square, Send send)
{
    // The creatures are collected first and those that are not players are skipped by the cast.
    // The sending is finished before this returns, so callers may pass lambdas that capture their
    // locals by reference.
    std::list<Creature*> list;
    game->getSpectators(Range(square, true), list);
    for (Creature* creature : list)
        if (Player* player = dynamic_cast<Player*>(creature))
            send(player);
}

// ---- Player values ----

enum ePlayerInfo {
    // The console line for a missing player prints these values, so the order shows there:
    // GetPlayerInfo(2) is the level. A new entry also needs a case in internalGetPlayerInfo and a
    // row in ACTION_FUNCTIONS.
    PlayerInfoFood = 0,
    PlayerInfoAccess,
    PlayerInfoLevel,
    PlayerInfoMagLevel,
    PlayerInfoMana,
    PlayerInfoHealth,
    PlayerInfoName,
    PlayerInfoPosition,
    PlayerInfoVocation,
    PlayerInfoMasterPos,
    PlayerInfoGuildId,
};

// One function body for eleven script functions. Lua calls a function without saying which value
// is wanted, so the value is a template argument and each table row names its own instance; within
// an instance the switch always takes the same case.
template <ePlayerInfo Info>
int internalGetPlayerInfo(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    Player* player = findPlayer(script, args.popU32());
    if (!player) {
        std::cout << "GetPlayerInfo(" << static_cast<int>(Info) << "): player not found" << std::endl;
        return pushNumber(L, -1);
    }
    switch (Info) {
    case PlayerInfoFood:
        // Food is stored at 1000 per unit of the script, as doPlayerFeed writes it, and the
        // division gives the script's unit back: feeding 12 adds 12000 here and raises the answer
        // by 12.
        return pushNumber(L, player->food / 1000);
    case PlayerInfoAccess:
        return pushNumber(L, player->access);
    case PlayerInfoLevel:
        return pushNumber(L, player->level);
    case PlayerInfoMagLevel:
        return pushNumber(L, player->maglevel);
    case PlayerInfoMana:
        return pushNumber(L, player->mana);
    case PlayerInfoHealth:
        return pushNumber(L, player->health);
    case PlayerInfoName: {
        const std::string name = player->getName();
        // Lua makes its own copy of the characters, so the local string may go away when the
        // function returns.
        lua_pushlstring(L, name.data(), name.size());
        return 1;
    }
    case PlayerInfoPosition: {
        Tile* tile = script->getGame()->getTile(player->pos);
        // Without a tile at the player's square the stack position falls back to 0, so the script
        // still receives a position rather than an error.
        ActionScript::internalAddPositionEx(L, PositionEx(player->pos, tile ? tile->getCreatureStackPos(player) : 0));
        return 1;
    }
    case PlayerInfoVocation:
        return pushNumber(L, player->vocation);
    case PlayerInfoMasterPos:
        // The master position is a remembered square, not a thing lying on a tile, so it has no
        // stack place and 0 is filled in.
        ActionScript::internalAddPositionEx(L, PositionEx(player->masterPos, 0));
        return 1;
    case PlayerInfoGuildId:
        return pushNumber(L, player->getGuildId());
    }
    return done(L);
}

int getPlayerSkill(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    // The skill is the script's second argument and so comes off first. Narrowing to an unsigned
    // byte turns -1 into 255, which lets the single upper test below refuse it without a separate
    // test for negative numbers.
    const uint8_t skill = low8(args.popInt());
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "GetPlayerSkill: player not found");
    if (skill > SKILL_FISH)
        return fail(L, "GetPlayerSkill: invalid skillid");
    return pushNumber(L, player->getSkill(static_cast<skills_t>(skill), SKILL_LEVEL));
}

int getPlayerItem(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const uint16_t itemId = low16(args.popInt());
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "luaGetPlayerItem: player not found");
    // Answers whether the player has the item, as 1 or 0, and not how many of it.
    return pushNumber(L, player->checkItem(itemId) ? 1 : 0);
}

int getPlayerStorageValue(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const uint32_t key = static_cast<uint32_t>(args.popInt());
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "GetPlayerStorageValue: player not found");
    // A key that was never set answers -1. The value is set again after a failed lookup because it
    // was handed to getStorageValue, and the answer should not depend on what that left in it. A
    // stored -1 and a missing player look the same to the script.
    int32_t value = -1;
    if (!player->getStorageValue(key, value))
        value = -1;
    return pushNumber(L, value);
}

int setPlayerStorageValue(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const int32_t value = args.popInt();
    // A negative key wraps to a large unsigned one, -1 to 4294967295. getPlayerStorageValue
    // converts in the same way, so a value is found again under the number it was set with; change
    // both or neither.
    const uint32_t key = static_cast<uint32_t>(args.popInt());
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "SetPlayerStorageValue: player not found");
    player->addStorageValue(key, value);
    return done(L);
}

// Adds to the food time instead of replacing it, and a negative number shortens it. Both numbers
// are widened before the multiplication: 3000000 units make 3000000000, which no longer fits 32
// bits, and the stored time then stops at 2147483647.
int doPlayerFeed(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const int32_t food = args.popInt();
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "luaDoFeedPlayer: player not found");
    // Saturates rather than wrapping round to a negative food time.
    player->food = saturated(static_cast<int64_t>(player->food) + static_cast<int64_t>(food) * 1000);
    return done(L);
}

int doPlayerSendCancel(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const std::string text = args.popString();
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "luaSendCancel: player not found");
    player->sendCancel(text.c_str());
    return done(L);
}

int doPlayerSay(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    // The script passes player, text and type in that order, so the type comes off first.
    // doPlayerSendTextMessage has its last two the other way round, with the text at the end.
    const int32_t type = args.popInt();
    const std::string text = args.popString();
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "luaDoPlayerSay: player not found");
    script->getGame()->creatureSay(player, static_cast<SpeakClasses>(type), text);
    return done(L);
}

int doPlayerAddSkillTry(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    // The script's order is player, skill, tries. A skill outside the range is skipped and still
    // answers 0, unlike getPlayerSkill, which answers -1 for one.
    const int32_t tries = args.popInt();
    const int32_t skill = args.popInt();
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "luaDoPlayerAddSkillTry: player not found");
    if (skill >= SKILL_FIST && skill <= SKILL_FISH)
        player->addSkillTryInternal(tries, skill);
    return done(L);
}

int doPlayerAddHealth(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const int32_t health = args.popInt();
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "luaDoPlayerAddHealth: player not found");
    // The sum is made in 64 bits so that a huge number can not wrap. With 100 health and a maximum
    // of 150, adding 100 gives 200 and is cut to 150, while adding -150 gives -50 and leaves 1; a
    // sum of exactly 0 leaves 1 too.
    const int64_t sum = static_cast<int64_t>(player->health) + health;
    // A script may bring a player down to 1 health, never kill him.
    player->health = sum > 0 ? static_cast<int32_t>(std::min<int64_t>(sum, player->healthMax)) : 1;
    // Both messages are sent after the new health is stored, since they are given the player and
    // not a number. The first goes to his own client, the second to the players who see his
    // square.
    player->sendStats();
    toViewers(script->getGame(), player->pos, [player](Player* viewer) { viewer->sendCreatureHealth(player); });
    return done(L);
}

int doPlayerAddMana(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const int32_t mana = args.popInt();
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "luaDoPlayerAddMana: player not found");
    // The upper limit is applied here and the lower one below. With 30 mana, adding -50 gives -20,
    // which passes the upper limit and is then raised to 0.
    const int64_t sum = std::min<int64_t>(static_cast<int64_t>(player->mana) + mana, player->manaMax);
    // Mana never goes below 0.
    player->mana = static_cast<int32_t>(std::max<int64_t>(sum, 0));
    player->sendStats();
    return done(L);
}

int doPlayerAddItem(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const uint16_t count = low16(args.popInt());
    const uint16_t itemId = low16(args.popInt());
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "luaDoPlayerAddItem: player not found");
    Game* game = script->getGame();
    Item* item = Item::CreateItem(itemId, count);
    // Kept alive through the use even when the ground merges it into a pile.
    item->useThing();
    // Stays 0 when the player takes the item himself; only an item laid on the ground has a stack
    // place to look up.
    int stackpos = 0;
    if (!player->addItem(item, false)) {
        // What the player can not carry is laid at the feet of whoever used the action, who need
        // not be the player receiving it. Without a user it goes to the receiving player's own
        // square.
        Player* user = script->getUser();
        const Position at = user ? user->pos : player->pos;
        game->addThing(nullptr, at, item);
        stackpos = stackPosAt(game, at, item);
    }
    // Registered only after it has been placed, because the item's position is read here. The id
    // returned is the one a script passes to later calls such as doSetItemActionId.
    const uint32_t uid = script->AddThingToMap(item, PositionEx(item->pos, stackpos));
    // Gives back the hold taken by useThing above. It has to come last: an item that was merged
    // into a pile may be gone after this, so nothing below may touch it.
    game->FreeThing(item);
    return pushNumber(L, uid);
}

int doPlayerSendTextMessage(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const std::string text = args.popString();
    const uint8_t messageClass = low8(args.popInt());
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "luaSendTextMessage: player not found");
    player->sendTextMessage(static_cast<MessageClasses>(messageClass), text.c_str());
    return done(L);
}

int doPlayerRemoveMoney(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const int32_t money = args.popInt();
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "doPlayerRemoveMoney: player not found");
    // The answer is 1 when the money was taken and 0 when it was not. The sum becomes unsigned on
    // the way, so a negative one is asked for as a very large one: -1 as 4294967295.
    return pushNumber(L, player->substractMoney(static_cast<uint32_t>(money)) ? 1 : 0);
}

int doPlayerSetMasterPos(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    // The position is the last argument and so has to be read before the player's id. Its stack
    // place is dropped when it is stored, as a master position is only a square.
    const PositionEx pos = ActionScript::internalGetPositionEx(L);
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "doPlayerSetMasterPos: player not found");
    player->masterPos = Position(pos.x, pos.y, pos.z);
    return done(L);
}

int doPlayerSetVocation(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const int32_t vocation = args.popInt();
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "doPlayerSetVocation: player not found");
    // A vocation outside the tables would index past their rows.
    if (vocation < 0 || vocation > HIGHEST_VOCATION)
        return fail(L, "doPlayerSetVocation: invalid vocation");
    // Only the field changes: no stats are sent here, and 0 takes the vocation away again.
    player->vocation = static_cast<playervoc_t>(vocation);
    return done(L);
}

int doPlayerRemoveItem(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    // The count is kept to 8 bits, so 300 arrives as 44, while doPlayerAddItem keeps 16 bits of
    // its count.
    const uint8_t count = low8(args.popInt());
    const uint16_t itemId = low16(args.popInt());
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "luaDoPlayerRemoveItem: player not found");
    return pushNumber(L, player->removeItem(static_cast<int>(itemId), static_cast<int>(count)) ? 1 : 0);
}

int doPlayerSetDrunk(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const int32_t ms = args.popInt();
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "doPlayerSetDrunk: player not found");
    // Replaces the time left instead of adding to it, so 0 ends the drunkenness. The icons are
    // sent afterwards so that they go out with the new time already in place.
    player->drunkTicks = ms;
    player->sendIcons();
    return done(L);
}

int getSlotItem(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const int32_t slot = args.popInt();
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "DoGetSlotItem: player not found");
    // A slot out of range answers 0 just as an empty one does, which leaves -1 for a missing
    // player. The test also keeps the number within the slots before getItem is called with it.
    if (slot < SLOT_HEAD || slot > SLOT_AMMO)
        return done(L);
    const Item* item = player->getItem(static_cast<int>(slot));
    return pushNumber(L, item ? item->getID() : 0);
}

int doMovePlayer(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const int32_t direction = args.popInt();
    Player* player = findPlayer(script, args.popU32());
    if (!player)
        return fail(L, "doMovePlayer: player not found");
    // A copy is changed, not the player's own position, which is left for thingMove to update.
    // From x 100, y 50, direction 1 asks for x 101, y 50, and direction 0 for x 100, y 49. The
    // script gets 0 whether or not the move came about.
    Position to = player->pos;
    switch (direction) {
    case 0:
        --to.y;
        break;
    case 1:
        ++to.x;
        break;
    case 2:
        ++to.y;
        break;
    case 3:
        --to.x;
        break;
    default:
        return fail(L, "doMovePlayer: invalid direction");
    }
    script->getGame()->thingMove(player, player, static_cast<unsigned short>(to.x), static_cast<unsigned short>(to.y),
                                 static_cast<unsigned char>(to.z), 1);
    return done(L);
}

// ---- The map ----

int getTilePzInfo(lua_State* L)
{
    // There is no ScriptArgs here, as the only argument is a position and internalGetPositionEx
    // reads that from the stack itself.
    ActionScript* script = own(L);
    const PositionEx pos = ActionScript::internalGetPositionEx(L);
    Tile* tile = script->getGame()->getTile(pos);
    if (!tile)
        return fail(L, "luagetTilePzInfo: Tile not found");
    return pushNumber(L, tile->isPz() ? 1 : 0);
}

int getItemRWInfo(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    Item* item = findItem(script, args.popU32());
    if (!item)
        return fail(L, "luagetItemRWInfo: Item not found");
    return pushNumber(L, item->getRWInfo());
}

// Answers a thing in every case: a missing tile or an empty place gives the empty thing with id 0,
// not -1, so scripts test the id. A thing that is found is registered with the script, and its id
// can then be passed to the other functions.
int getThingfromPos(lua_State* L)
{
    ActionScript* script = own(L);
    PositionEx pos = ActionScript::internalGetPositionEx(L);
    Tile* tile = script->getGame()->getTile(pos);
    if (!tile) {
        std::cout << "luagetItemfromPos: Tile not found" << std::endl;
        ActionScript::internalAddThing(L, nullptr, 0);
        return 1;
    }
    Thing* thing = nullptr;
    // The stack place doubles as a selector: 255 asks for the top moveable thing, 254 for the
    // field item and 253 for the top creature. Other numbers are taken as real places on the tile.
    switch (pos.stackpos) {
    case 255:
        thing = tile->getTopMoveableThing();
        break;
    case 254:
        thing = tile->getFieldItem();
        break;
    case 253:
        thing = tile->getTopCreature();
        break;
    default:
        thing = tile->getThingByStackPos(pos.stackpos);
        break;
    }
    if (!thing) {
        ActionScript::internalAddThing(L, nullptr, 0);
        return 1;
    }
    // The selector must not end up in the record, since doTransformItem and others later send
    // updates for the recorded stack place. It is replaced by the place where the thing really
    // lies, while a number up to 250 is kept as asked.
    if (pos.stackpos > 250)
        pos.stackpos = tile->getThingStackPos(thing);
    ActionScript::internalAddThing(L, thing, script->AddThingToMap(thing, pos));
    return 1;
}

// ---- Changing items ----

int doRemoveItem(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const int8_t count = static_cast<int8_t>(args.popInt());
    KnownThing* known = nullptr;
    Item* item = findItem(script, low16(args.popInt()), &known);
    if (!item)
        return fail(L, "luaDoRemoveItem: item not found");
    if (item->isSplash())
        return fail(L, "luaDoRemoveItem: can not remove a splash");
    Game* game = script->getGame();
    Player* user = script->getUser();
    // From a pile of 10, removing 3 leaves 7 and only the count changes; removing 10 or more
    // leaves nothing and the whole item goes. An item that does not stack goes whole whatever the
    // count. A negative count makes a pile grow, and the limit of 255 keeps the result within the
    // byte it is stored in.
    const int left = static_cast<int>(item->getItemCountOrSubtype()) - count;
    if (item->isStackable() && left > 0) {
        item->setItemCountOrSubtype(static_cast<unsigned char>(std::min(left, 255)));
        game->sendUpdateThing(user, known->pos, item, static_cast<unsigned char>(known->pos.stackpos));
    } else if (game->removeThing(user, known->pos, item, true)) {
        // The item is released only when removeThing succeeded; otherwise it is still in its place
        // and has to stay alive.
        game->FreeThing(item);
    }
    return done(L);
}

int doTransformItem(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const uint16_t newId = low16(args.popInt());
    KnownThing* known = nullptr;
    Item* item = findItem(script, args.popU32(), &known);
    if (!item)
        return fail(L, "luaDoTransform: Item not found");
    // The object was made for its kind: a container or a teleport cannot
    // become a plain item, nor the other way round.
    const ItemType& type = Item::items[newId];
    // Each test compares what the object is now with what the new id calls for. A plain item given
    // a container's id compares false with true and is refused, while one container may become
    // another.
    if ((item->getContainer() != nullptr) != type.isContainer() ||
        (item->getTeleport() != nullptr) != type.isTeleport())
        return fail(L, "luaDoTransform: can not change the item's kind");
    // The same object lives on under the new id, so its script id stays valid. The clients are
    // told afterwards, from the recorded position, because the update has to show the new id.
    item->setID(newId);
    script->getGame()->sendUpdateThing(script->getUser(), known->pos, item,
                                       static_cast<unsigned char>(known->pos.stackpos));
    return done(L);
}

int doChangeTypeItem(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const uint8_t type = low8(args.popInt());
    KnownThing* known = nullptr;
    Item* item = findItem(script, args.popU32(), &known);
    if (!item)
        return fail(L, "luaDoChangeTypeItem: Item not found");
    // One setter serves both meanings of the number, the count of a pile and the subtype of other
    // items, so this also changes how many lie in a pile. Only the low 8 bits arrive here: 256
    // becomes 0.
    item->setItemCountOrSubtype(type);
    script->getGame()->sendUpdateThing(script->getUser(), known->pos, item,
                                       static_cast<unsigned char>(known->pos.stackpos));
    return done(L);
}

int doSetItemActionId(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const uint16_t actionId = low16(args.popInt());
    Item* item = findItem(script, args.popU32());
    if (!item)
        return fail(L, "luaDoSetActionId: Item not found");
    // Unlike the item's id or count, the action id is changed without sending the clients an
    // update.
    item->setActionId(actionId);
    return done(L);
}

int doSetItemText(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    std::string text = args.popString();
    Item* item = findItem(script, args.popU32());
    if (!item)
        return fail(L, "luaDoSetText: Item not found");
    item->setText(std::move(text));
    return done(L);
}

int doSetItemSpecialDescription(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    std::string text = args.popString();
    Item* item = findItem(script, args.popU32());
    if (!item)
        return fail(L, "luaDoSetSpecialDescription: Item not found");
    item->setSpecialDescription(std::move(text));
    return done(L);
}

int doDecayItem(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    Item* item = findItem(script, args.popU32());
    if (!item)
        return fail(L, "luadoDecayItem: Item not found");
    script->getGame()->startDecay(item);
    return done(L);
}

int doShowTextWindow(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const bool canWrite = args.popInt() != 0;
    const uint16_t maxLength = low16(args.popInt());
    Item* item = findItem(script, args.popU32());
    if (!item)
        return fail(L, "luadoShowTextWindow: Item not found");
    // The window opens for the user of the action, not for a player named by the script. Without a
    // user nothing is shown and the answer is still 0.
    if (Player* user = script->getUser())
        user->sendTextWindow(item, maxLength, canWrite);
    return done(L);
}

int doTeleportThing(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const PositionEx pos = ActionScript::internalGetPositionEx(L);
    const uint32_t uid = args.popU32();
    KnownThing* known = script->GetThingByUID(uid);
    if (!known || !known->thing)
        return fail(L, "luaTeleport: thing not found");
    // Only items are held back by this test. A creature gives no item here and goes straight on to
    // the teleport.
    if (const Item* item = known->thing->getItem(); item && item->isNotMoveable())
        return fail(L, "luaTeleport: item is not moveable");
    Game* game = script->getGame();
    game->teleport(known->thing, pos);
    // The record still holds the old square, so it is renewed under the same id for later calls in
    // the script. The stack place can only be looked up after the teleport, when the thing lies on
    // the new tile.
    script->UpdateThingPos(uid, PositionEx(pos, stackPosAt(game, pos, known->thing)));
    return done(L);
}

// ---- Creating and removing things ----

int doCreateItem(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const PositionEx pos = ActionScript::internalGetPositionEx(L);
    const uint16_t count = low16(args.popInt());
    const uint16_t itemId = low16(args.popInt());
    Game* game = script->getGame();
    Item* item = Item::CreateItem(itemId, count);
    // Kept alive through the use even when the ground merges it into a pile.
    item->useThing();
    game->addThing(nullptr, pos, item);
    // The id and the stack place are taken while the item is still held, and the hold is given
    // back only afterwards. If there is no tile at the position, the recorded stack place is 1.
    const uint32_t uid = script->AddThingToMap(item, PositionEx(pos, stackPosAt(game, pos, item)));
    game->FreeThing(item);
    return pushNumber(L, uid);
}

int doSummonCreature(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const PositionEx asked = ActionScript::internalGetPositionEx(L);
    const std::string name = args.popString();
    Game* game = script->getGame();
    // Until placeCreature succeeds the monster belongs to this function, which is why both
    // failures delete it. They answer 0 and not -1, so a script tells a failed summoning by the 0.
    Monster* monster = new Monster(name, game);
    if (!monster->isLoaded()) {
        delete monster;
        std::cout << "luadoSummonCreature: Monster not found" << std::endl;
        return done(L);
    }
    Position at(asked.x, asked.y, asked.z);
    int placeInQueue = 0;
    if (!game->placeCreature(at, monster, &placeInQueue)) {
        delete monster;
        std::cout << "luadoSummonCreature: Can not place the monster" << std::endl;
        return done(L);
    }
    // The stack place recorded is the one the script asked for; it is not looked up on the tile as
    // it is for items.
    return pushNumber(L, script->AddThingToMap(monster, PositionEx(at, asked.stackpos)));
}

int addTeleport(lua_State* L)
{
    ActionScript* script = own(L);
    // The destination is the last argument and is read first; swapping these two lines would put
    // the teleport at its own destination.
    const PositionEx dest = ActionScript::internalGetPositionEx(L);
    const PositionEx pos = ActionScript::internalGetPositionEx(L);
    Game* game = script->getGame();
    Tile* tile = game->getTile(pos);
    if (!tile)
        return done(L);
    // A square with a teleport already answers nothing at all.
    if (tile->getTeleportItem())
        return 0;
    game->addThing(nullptr, pos, Item::CreateItem(TELEPORT_ITEM, 0));
    // The tile is asked again instead of keeping the created item: this gives the object as a
    // Teleport, and nothing is done if the item did not reach the tile.
    if (Teleport* teleport = tile->getTeleportItem())
        teleport->setDestPos(Position(dest.x, dest.y, dest.z));
    return done(L);
}

int removeTeleport(lua_State* L)
{
    ActionScript* script = own(L);
    const PositionEx pos = ActionScript::internalGetPositionEx(L);
    Game* game = script->getGame();
    Tile* tile = game->getTile(pos);
    Teleport* teleport = tile ? tile->getTeleportItem() : nullptr;
    // Released only once it is off the map. A missing tile, a square without a teleport and a
    // failed removal all answer 0 as well.
    if (teleport && game->removeThing(nullptr, pos, teleport, true))
        game->FreeThing(teleport);
    return done(L);
}

// ---- Effects and conditions ----

int doSendMagicEffect(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const uint8_t type = low8(args.popInt());
    const PositionEx pos = ActionScript::internalGetPositionEx(L);
    // Worked out once and used twice, to choose the players who see the square and as the place of
    // the effect, so that the two can not differ.
    const Position square = ActionScript::internalGetRealPosition(script, script->getUser(), pos);
    toViewers(script->getGame(), square, [&](Player* viewer) { viewer->sendMagicEffect(square, type); });
    return done(L);
}

int doSendAnimatedText(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    const uint8_t color = low8(args.popInt());
    const std::string text = args.popString();
    // The position is the first of the three arguments, before the text and the color, so it is
    // read last.
    const PositionEx pos = ActionScript::internalGetPositionEx(L);
    const Position square = ActionScript::internalGetRealPosition(script, script->getUser(), pos);
    toViewers(script->getGame(), square, [&](Player* viewer) { viewer->sendAnimatedText(square, color, text); });
    return done(L);
}

int doCreateCondition(lua_State* L)
{
    ScriptArgs args(L);
    ActionScript* script = own(L);
    // The script's order is the reverse of these lines: creature, color, damage effect, hit
    // effect, type index, offensive, maximum damage, minimum damage, interval, count. The numbers
    // are popped without names, so a line moved here silently exchanges two arguments.
    const int32_t count = args.popInt();
    const int32_t interval = args.popInt();
    const int32_t minDamage = args.popInt();
    const int32_t maxDamage = args.popInt();
    const bool offensive = args.popInt() != 0;
    const int32_t index = args.popInt();
    const uint8_t hitEffect = low8(args.popInt());
    const uint8_t damageEffect = low8(args.popInt());
    const uint8_t color = low8(args.popInt());
    KnownThing* known = script->GetCreatureByUID(args.popU32());
    Creature* creature = known ? dynamic_cast<Creature*>(known->thing) : nullptr;
    if (!creature)
        return fail(L, "DoCreateCondition: creature not found");
    // Index 3 gives fire. Index 0 and anything outside 0 to 7 give no attack type, and then no
    // condition is made though the answer is still 0. The 8 is the length of ATTACK_BY_INDEX and
    // has to grow with it.
    const attacktype_t type = index >= 0 && index < 8 ? ATTACK_BY_INDEX[index] : ATTACK_NONE;
    if (type != ATTACK_NONE)
        script->getGame()->CreateCondition(nullptr, creature, color, damageEffect, hitEffect, type, offensive,
                                           maxDamage, minDamage, interval, count);
    return done(L);
}

// Lua takes a plain function pointer with no room for extra data, so the body is a template
// argument and each one gets its own wrapper. A body put into the table without it would run
// outside scriptCall, although own() throws a C++ exception.
template <int (*Body)(lua_State*)>
int guarded(lua_State* L)
{
    return scriptCall(L, Body);
}

// The names on the left are what scripts call, so renaming one breaks the scripts that use it; a
// new function can be called only once it has a row here. There is no closing null row, as a list
// for Lua's own registering functions would have: the loop below knows the length and would
// register it as a function.
const luaL_Reg ACTION_FUNCTIONS[] = {
    {"getPlayerFood", guarded<internalGetPlayerInfo<PlayerInfoFood>>},
    {"getPlayerAccess", guarded<internalGetPlayerInfo<PlayerInfoAccess>>},
    {"getPlayerLevel", guarded<internalGetPlayerInfo<PlayerInfoLevel>>},
    {"getPlayerMagLevel", guarded<internalGetPlayerInfo<PlayerInfoMagLevel>>},
    {"getPlayerMana", guarded<internalGetPlayerInfo<PlayerInfoMana>>},
    {"getPlayerHealth", guarded<internalGetPlayerInfo<PlayerInfoHealth>>},
    {"getPlayerName", guarded<internalGetPlayerInfo<PlayerInfoName>>},
    {"getPlayerPosition", guarded<internalGetPlayerInfo<PlayerInfoPosition>>},
    {"getPlayerVocation", guarded<internalGetPlayerInfo<PlayerInfoVocation>>},
    {"getPlayerMasterPos", guarded<internalGetPlayerInfo<PlayerInfoMasterPos>>},
    {"getPlayerGuildId", guarded<internalGetPlayerInfo<PlayerInfoGuildId>>},
    {"getPlayerSkill", guarded<getPlayerSkill>},
    {"getPlayerItem", guarded<getPlayerItem>},
    {"getPlayerStorageValue", guarded<getPlayerStorageValue>},
    {"setPlayerStorageValue", guarded<setPlayerStorageValue>},
    {"doPlayerFeed", guarded<doPlayerFeed>},
    {"doPlayerSendCancel", guarded<doPlayerSendCancel>},
    {"doPlayerSay", guarded<doPlayerSay>},
    {"doPlayerAddSkillTry", guarded<doPlayerAddSkillTry>},
    {"doPlayerAddHealth", guarded<doPlayerAddHealth>},
    {"doPlayerAddMana", guarded<doPlayerAddMana>},
    {"doPlayerAddItem", guarded<doPlayerAddItem>},
    {"doPlayerSendTextMessage", guarded<doPlayerSendTextMessage>},
    {"doPlayerRemoveMoney", guarded<doPlayerRemoveMoney>},
    {"doPlayerSetMasterPos", guarded<doPlayerSetMasterPos>},
    {"doPlayerSetVocation", guarded<doPlayerSetVocation>},
    {"doPlayerRemoveItem", guarded<doPlayerRemoveItem>},
    {"doPlayerSetDrunk", guarded<doPlayerSetDrunk>},
    {"getSlotItem", guarded<getSlotItem>},
    {"doMovePlayer", guarded<doMovePlayer>},
    {"getTilePzInfo", guarded<getTilePzInfo>},
    {"getItemRWInfo", guarded<getItemRWInfo>},
    {"getThingfromPos", guarded<getThingfromPos>},
    {"doRemoveItem", guarded<doRemoveItem>},
    {"doTransformItem", guarded<doTransformItem>},
    {"doChangeTypeItem", guarded<doChangeTypeItem>},
    {"doSetItemActionId", guarded<doSetItemActionId>},
    {"doSetItemText", guarded<doSetItemText>},
    {"doSetItemSpecialDescription", guarded<doSetItemSpecialDescription>},
    {"doDecayItem", guarded<doDecayItem>},
    {"doShowTextWindow", guarded<doShowTextWindow>},
    {"doTeleportThing", guarded<doTeleportThing>},
    {"doCreateItem", guarded<doCreateItem>},
    {"doSummonCreature", guarded<doSummonCreature>},
    {"addTeleport", guarded<addTeleport>},
    {"removeTeleport", guarded<removeTeleport>},
    {"doSendMagicEffect", guarded<doSendMagicEffect>},
    {"doSendAnimatedText", guarded<doSendAnimatedText>},
    {"doCreateCondition", guarded<doCreateCondition>},
};

} // namespace

void ActionScript::registerFunctions()
{
    for (const luaL_Reg& function : ACTION_FUNCTIONS)
        registerFunction(function.name, function.func);
}

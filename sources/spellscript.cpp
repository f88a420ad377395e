/*
 * Opens a Lua state for a spell, runs the spell library and the spell's own script in it, and
 * calls the script's onCast for each cast. In turn the script calls back into the functions
 * defined below. Those pop their arguments from the top of the Lua stack, so the last argument is
 * read first, turn them into plain values, and look creatures up again through the game. The magic
 * functions then build an effect object and hand it to the game, while the others change creatures
 * or items directly. The owning spell, stored in the state by the constructor, links a callback to
 * its game, its mana cost and its kind.
 */
#include "spellscript.h"

#include <cmath>
#include <list>
#include <vector>

#include "game.h"
#include "item.h"
#include "luascript.h"
#include "magic.h"
#include "magiceffectitem.h"
#include "monster.h"
#include "player.h"
#include "scheduler.h"
#include "spells.h"
#include "tools.h"

// ---- The state and the cast ----

SpellScript::SpellScript(const std::string& datadir, const std::string& scriptPath, Spell* spell)
{
    // An empty path means a spell without a script: the state is closed and set to null, which
    // castSpell takes as a failed cast.
    if (scriptPath.empty() || !luaState) {
        if (luaState) {
            lua_close(luaState);
            luaState = nullptr;
        }
        return;
    }
    // The library's and the script's top levels run before the functions
    // exist: only functions they define may call them, at a cast.
    scriptFile = scriptPath;
    // The library goes first so that the script's top level can already use what it defines. Its
    // result is not looked at; only a missing script ends the construction early.
    runFile(dataPath(datadir, "spells/lib/spells.lua"));
    if (runFile(scriptPath) == RunResult::Missing)
        return;
    loaded = true;
    // ownSpell refuses every callback of a state without an owner, so this has to happen before
    // any cast.
    setOwner(spell, "addressOfSpell");
    registerFunctions();
}

Spell* SpellScript::getSpell(lua_State* L)
{
    // The cast checks nothing at run time. It holds because the constructor passes setOwner a
    // pointer of type Spell, so keep both ends on that same type.
    return static_cast<Spell*>(getOwner(L));
}

bool SpellScript::castSpell(Creature* creature, const Position& pos, const std::string& param)
{
    if (!luaState || !creature)
        return false;
    lua_State* L = luaState;
    // The height is kept so that the stack ends where it began, whatever the call leaves on it.
    const int top = lua_gettop(L);
    lua_pushstring(L, "onCast");
    lua_rawget(L, LUA_GLOBALSINDEX);
    // The script gets the creature's id and not a pointer. Each callback resolves the id anew, so
    // a creature that is gone by then shows up as null.
    lua_pushnumber(L, creature->getID());
    // Each field is a key and a value pushed on top of the table. The table then lies at -3, and
    // lua_rawset pops both, leaving it on top again.
    lua_newtable(L);
    lua_pushstring(L, "z");
    lua_pushnumber(L, pos.z);
    lua_rawset(L, -3);
    lua_pushstring(L, "y");
    lua_pushnumber(L, pos.y);
    lua_rawset(L, -3);
    lua_pushstring(L, "x");
    lua_pushnumber(L, pos.x);
    lua_rawset(L, -3);
    lua_pushnumber(L, creature->level);
    lua_pushnumber(L, creature->maglevel);
    // The length is passed along, so a parameter containing a zero byte reaches the script whole.
    // This is the fifth argument after id, position, level and magic level, matching the 5 given
    // to reportedCall.
    lua_pushlstring(L, param.data(), param.size());
    // An error, a missing onCast among them, is reported: the spell then
    // did not take place.
    const bool cast = reportedCall("onCast", 5, 1) == 0 && lua_toboolean(L, -1) != 0;
    // The result must be read before this line, since resetting the height discards it.
    lua_settop(L, top);
    return cast;
}

// ---- Shapes read from the arguments ----

namespace {

// An effect table as plain values: nothing of the world is built until
// every argument of a call has been read and found sound.
struct EffectValues {
    // The fields follow the order of the nine table entries. popEffect assigns all of them, so an
    // entry absent from a script's table counts as 0 or false and does not fall back to the
    // defaults here.
    attacktype_t attackType = ATTACK_NONE;
    uint8_t distanceEffect = 0;
    uint8_t hitEffect = 255;
    uint8_t damageEffect = 255;
    uint8_t animationColor = 0;
    bool offensive = false;
    bool drawBlood = false;
    int32_t minDamage = 0;
    int32_t maxDamage = 0;
};

struct ConditionValues {
    int32_t interval = 0;
    int32_t count = 0;
    EffectValues effect;
};

struct StageValues {
    int32_t decayMs = 0;
    uint16_t itemId = 0;
    std::vector<ConditionValues> conditions;
};

// The grid holds cell values, not flags: applyArea later chooses the one value that marks a hit
// for this cast.
struct AreaValues {
    bool needDirection = false;
    uint8_t areaEffect = 255;
    std::vector<std::vector<uint8_t>> grid;
};

// Attack types by their index in an effect table.
constexpr attacktype_t ATTACK_BY_INDEX[] = {ATTACK_NONE,     ATTACK_ENERGY, ATTACK_BURST,    ATTACK_FIRE,
                                           ATTACK_PHYSICAL, ATTACK_POISON, ATTACK_PARALYZE, ATTACK_DRUNK};

attacktype_t attackByIndex(double index)
{
    // The range is tested on the double before the conversion, so a huge value or NaN never
    // reaches the cast to int. Index 3 gives ATTACK_FIRE, while 8 or -1 gives ATTACK_NONE. The 8
    // has to match the length of the table.
    return index >= 0 && index < 8 ? ATTACK_BY_INDEX[static_cast<int>(index)] : ATTACK_NONE;
}

// The number at the top, without removing it: 0 for anything else.
double numberAtTop(lua_State* L)
{
    // Lua also accepts a string that reads as a number here, so "12" counts as 12.
    if (!lua_isnumber(L, -1))
        return 0;
    const double value = lua_tonumber(L, -1);
    // Fractions are cut towards zero, 2.7 to 2 and -2.7 to -2. Infinity passes through unchanged
    // and is left to the ScriptArgs conversions.
    return std::isnan(value) ? 0 : std::trunc(value);
}

EffectValues popEffect(lua_State* L, ScriptArgs& args)
{
    args.expectTable("an effect");
    // Each entry is read both as a number and as a truth value, and its position decides below
    // which reading counts.
    double numbers[9] = {};
    bool truths[9] = {};
    for (int i = 0; i < 9; ++i) {
        // Lua arrays start at 1, so numbers[7] is the eighth entry, the minimum damage. The pop at
        // the end of each round keeps the table at -1 for the next read.
        lua_rawgeti(L, -1, i + 1);
        numbers[i] = numberAtTop(L);
        // Lua's own notion of truth applies: only nil and false are false, so a script writing 0
        // for the offensive entry gets true.
        truths[i] = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
    }
    // The table may only go once all nine entries are copied; after this the next argument down is
    // on top.
    args.drop();
    EffectValues effect;
    effect.attackType = attackByIndex(numbers[0]);
    effect.distanceEffect = ScriptArgs::toU8(numbers[1]);
    effect.hitEffect = ScriptArgs::toU8(numbers[2]);
    effect.damageEffect = ScriptArgs::toU8(numbers[3]);
    effect.animationColor = ScriptArgs::toU8(numbers[4]);
    effect.offensive = truths[5];
    effect.drawBlood = truths[6];
    effect.minDamage = ScriptArgs::toInt(numbers[7]);
    effect.maxDamage = ScriptArgs::toInt(numbers[8]);
    return effect;
}

// interval, count, effect (the effect at the top).
ConditionValues popCondition(lua_State* L, ScriptArgs& args)
{
    ConditionValues condition;
    condition.effect = popEffect(L, args);
    condition.count = args.popInt();
    condition.interval = args.popInt();
    return condition;
}

// A count of records that the arguments below it must hold: one that
// cannot be there is refused before anything is allocated for it.
int popRecordCount(ScriptArgs& args, int valuesPerRecord, const char* what)
{
    const int count = args.popInt();
    // Dividing, instead of multiplying the count, avoids an overflow with a huge count. With 3
    // values per record and 12 arguments left, a count of 4 passes and 5 is refused.
    if (count < 0 || count > args.left() / valuesPerRecord)
        throw ScriptArgumentError(std::string("a bad count of ") + what);
    return count;
}

// c1, ..., cN, N: kept in the order of the arguments.
std::vector<ConditionValues> popConditionList(lua_State* L, ScriptArgs& args)
{
    // The last record lies nearest the top, so the list is sized first and filled from the back.
    // For c1, c2, 2 the count is popped, then c2 goes into list[1] and c1 into list[0].
    std::vector<ConditionValues> list(static_cast<size_t>(popRecordCount(args, 3, "conditions")));
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        *it = popCondition(L, args);
    return list;
}

// s1, ..., sN, N; each stage c1, ..., cM, M, decayMs, itemId.
std::vector<StageValues> popStageList(lua_State* L, ScriptArgs& args)
{
    // Three is the least a stage can take: its item id, its decay time and a condition count of 0.
    // Conditions come on top of that and are checked against the remaining arguments by
    // popConditionList.
    std::vector<StageValues> list(static_cast<size_t>(popRecordCount(args, 3, "stages")));
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        // Within a stage the item id was pushed last, so the order of these three pops is the
        // argument order reversed.
        it->itemId = args.popU16();
        it->decayMs = args.popInt();
        it->conditions = popConditionList(L, args);
    }
    return list;
}

// An array of rows, each an array of cells, all as long as the first.
std::vector<std::vector<uint8_t>> popGrid(lua_State* L, ScriptArgs& args)
{
    args.expectTable("an area");
    std::vector<std::vector<uint8_t>> grid;
    // An area without rows is accepted and gives an empty grid.
    const size_t rows = lua_objlen(L, -1);
    for (size_t row = 1; row <= rows; ++row) {
        lua_rawgeti(L, -1, static_cast<int>(row));
        if (!lua_istable(L, -1))
            throw ScriptArgumentError("an area row must be a table");
        const size_t cells = lua_objlen(L, -1);
        // The first row has nothing to be compared with and sets the width; the check keeps the
        // grid rectangular.
        if (!grid.empty() && cells != grid.front().size())
            throw ScriptArgumentError("the rows of an area differ in length");
        std::vector<uint8_t> line(cells);
        for (size_t cell = 1; cell <= cells; ++cell) {
            lua_rawgeti(L, -1, static_cast<int>(cell));
            // A cell that is not a number becomes 0 instead of failing the call.
            line[cell - 1] = ScriptArgs::toU8(numberAtTop(L));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        grid.push_back(std::move(line));
    }
    args.drop();
    return grid;
}

// needDirection, areaEffect, area (the area at the top).
AreaValues popArea(lua_State* L, ScriptArgs& args)
{
    AreaValues area;
    area.grid = popGrid(L, args);
    area.areaEffect = args.popU8();
    area.needDirection = args.popBool();
    return area;
}

// ---- Building the world's effects ----

void applyEffect(MagicEffectClass& me, const EffectValues& values)
{
    // Taking the base class lets the same copy serve the target, area and condition effects. The
    // mana cost is not part of the values, so the magic functions set it themselves.
    me.attackType = values.attackType;
    me.distanceEffect = values.distanceEffect;
    me.hitEffect = values.hitEffect;
    me.damageEffect = values.damageEffect;
    me.animationColor = values.animationColor;
    me.offensive = values.offensive;
    me.drawBlood = values.drawBlood;
    me.minDamage = values.minDamage;
    me.maxDamage = values.maxDamage;
}

std::vector<CreatureCondition> buildConditions(const std::vector<ConditionValues>& list, uint32_t ownerId)
{
    std::vector<CreatureCondition> conditions;
    conditions.reserve(list.size());
    for (const ConditionValues& values : list) {
        // The effect of a condition carries the caster's id, not a pointer, so it does not depend
        // on the caster still being there later.
        MagicEffectTargetCreatureCondition effect(ownerId);
        applyEffect(effect, values.effect);
        conditions.emplace_back(values.interval, values.count, effect);
    }
    return conditions;
}

// The field template of the stages, released by the effect holding it.
MagicEffectItem* buildField(const std::vector<StageValues>& stages, uint32_t ownerId)
{
    // Stages are keyed by item id, so if two carry the same id the one later in the arguments
    // wins.
    MagicEffectItem::Stages map;
    for (const StageValues& stage : stages)
        map[stage.itemId] = std::make_pair(static_cast<long>(stage.decayMs), buildConditions(stage.conditions, ownerId));
    return new MagicEffectItem(map);
}

// The cell value a cast hits: 1, or the caster's facing with needDirection.
uint8_t hitValue(bool needDirection, Creature* caster)
{
    if (!needDirection)
        return 1;
    // The values do not run clockwise. A caster facing south gets 4, so only the cells a script
    // marked with 4 belong to that cast.
    switch (caster->getDirection()) {
    case NORTH:
        return 1;
    case EAST:
        return 3;
    case SOUTH:
        return 4;
    case WEST:
        return 2;
    default:
        return 0;
    }
}

void applyArea(MagicEffectAreaClass& me, AreaValues& area, Creature* caster)
{
    me.areaEffect = area.areaEffect;
    // The grid is moved out to save a copy, so the area must not be used again after this call.
    // That is why callers keep it in a non-const variable.
    me.areaGrid = std::move(area.grid);
    me.cellValue = hitValue(area.needDirection, caster);
}

// ---- What every function starts with ----

Spell* ownSpell(lua_State* L)
{
    // Called before any argument is popped. Once it returns, the spell and its game are known to
    // be non-null and the callbacks use both without further checks.
    Spell* spell = SpellScript::getSpell(L);
    if (!spell || !spell->getGame())
        throw ScriptArgumentError("the state has no spell");
    return spell;
}

Creature* findCreature(Spell* spell, uint32_t id)
{
    return spell->getGame()->getCreatureByID(id);
}

long long millisecondsOf(int32_t seconds)
{
    // Widening before the multiplication matters: 3,000,000 seconds are 3,000,000,000
    // milliseconds, more than an int32_t can hold.
    return static_cast<long long>(seconds) * 1000;
}

int32_t ticksOf(int32_t seconds)
{
    // A double holds every such product exactly, so the only narrowing is the one done by toInt.
    return ScriptArgs::toInt(static_cast<double>(millisecondsOf(seconds)));
}

int pushBool(lua_State* L, bool value)
{
    lua_pushboolean(L, value ? 1 : 0);
    // The number returned tells Lua how many results to take from the top of the stack.
    return 1;
}

int pushNumber(lua_State* L, double value)
{
    lua_pushnumber(L, value);
    return 1;
}

// Casts through the world: a rune spell (or a function that always throws)
// by the rune throw, an instant spell by the spell cast.
bool cast(Spell* spell, Creature* caster, const Position& pos, const MagicEffectClass& me, bool alwaysThrow)
{
    // The effect is a local object of the calling function, so its address is good only until this
    // call returns.
    Game* game = spell->getGame();
    if (alwaysThrow || spell->isRune())
        return game->creatureThrowRune(caster, pos, &me);
    return game->creatureCastSpell(caster, pos, &me);
}

// ---- The six magic functions ----

int doTargetMagic(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const EffectValues effect = popEffect(L, args);
    const Position pos = args.popPosition();
    // The script passes caster id, position, effect. The caster is looked up only after the whole
    // call has been read, so bad arguments raise an error even when the creature is gone.
    Creature* caster = findCreature(spell, args.popU32());
    if (!caster)
        return pushBool(L, false);
    MagicEffectTargetClass me;
    applyEffect(me, effect);
    me.manaCost = spell->getMana();
    return pushBool(L, cast(spell, caster, pos, me, true));
}

int doTargetExMagic(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const ConditionValues condition = popCondition(L, args);
    const EffectValues effect = popEffect(L, args);
    const Position pos = args.popPosition();
    Creature* caster = findCreature(spell, args.popU32());
    if (!caster)
        return pushBool(L, false);
    // The single condition goes through the same builder as a list, as a list of one.
    MagicEffectTargetExClass me(buildConditions({condition}, caster->getID()));
    applyEffect(me, effect);
    me.manaCost = spell->getMana();
    return pushBool(L, cast(spell, caster, pos, me, true));
}

int doTargetGroundMagic(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const std::vector<StageValues> stages = popStageList(L, args);
    const bool offensive = args.popBool();
    const uint8_t distanceEffect = args.popU8();
    const Position pos = args.popPosition();
    Creature* caster = findCreature(spell, args.popU32());
    if (!caster)
        return pushBool(L, false);
    // The field is allocated only once the caster is known, so the early return above has nothing
    // to release. Only the offensive flag and the distance effect are set besides the cost; the
    // other effect fields keep their class defaults.
    MagicEffectTargetGroundClass me(buildField(stages, caster->getID()));
    me.offensive = offensive;
    me.distanceEffect = distanceEffect;
    me.manaCost = spell->getMana();
    return pushBool(L, cast(spell, caster, pos, me, true));
}

int doAreaMagic(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const EffectValues effect = popEffect(L, args);
    AreaValues area = popArea(L, args);
    const Position pos = args.popPosition();
    Creature* caster = findCreature(spell, args.popU32());
    if (!caster)
        return pushBool(L, false);
    MagicEffectAreaClass me;
    applyEffect(me, effect);
    applyArea(me, area, caster);
    me.manaCost = spell->getMana();
    // This spell always costs most of the caster's mana.
    me.manaCostFromMax = spell->getName() == "berserk";
    return pushBool(L, cast(spell, caster, pos, me, false));
}

int doAreaExMagic(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const std::vector<ConditionValues> conditions = popConditionList(L, args);
    const EffectValues effect = popEffect(L, args);
    AreaValues area = popArea(L, args);
    const Position pos = args.popPosition();
    Creature* caster = findCreature(spell, args.popU32());
    if (!caster)
        return pushBool(L, false);
    MagicEffectAreaExClass me(buildConditions(conditions, caster->getID()));
    applyEffect(me, effect);
    applyArea(me, area, caster);
    me.manaCost = spell->getMana();
    return pushBool(L, cast(spell, caster, pos, me, false));
}

int doAreaGroundMagic(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const std::vector<StageValues> stages = popStageList(L, args);
    const EffectValues effect = popEffect(L, args);
    AreaValues area = popArea(L, args);
    const Position pos = args.popPosition();
    Creature* caster = findCreature(spell, args.popU32());
    if (!caster)
        return pushBool(L, false);
    MagicEffectAreaGroundClass me(buildField(stages, caster->getID()));
    applyEffect(me, effect);
    applyArea(me, area, caster);
    me.manaCost = spell->getMana();
    // Unlike the other two area functions this one goes by the rune throw even for an instant
    // spell.
    return pushBool(L, cast(spell, caster, pos, me, true));
}

// ---- Outfits, mana shield, positions and speed ----

int changeOutfit(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    // The script's order is id, seconds, look type; transform takes the last two the other way
    // round.
    const int32_t lookType = args.popInt();
    const int32_t seconds = args.popInt();
    if (Creature* creature = findCreature(spell, args.popU32())) {
        creature->lookType = lookType;
        spell->getGame()->creatureChangeOutfit(creature);
        // The way back is ordered by id and look value, so no pointer to the creature has to
        // outlive this call.
        spell->getGame()->changeOutfitAfter(creature->getID(), creature->lookMaster, millisecondsOf(seconds));
    }
    return 0;
}

int manaShield(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const int32_t seconds = args.popInt();
    if (Creature* creature = findCreature(spell, args.popU32())) {
        creature->manaShieldTicks = ticksOf(seconds);
        if (Player* player = dynamic_cast<Player*>(creature))
            player->sendIcons();
    }
    return 0;
}

int getPosition(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const std::string name = args.popString();
    // An unknown name and a creature that is not a player both end as null here. The script then
    // gets an empty table, whose x, y and z read as nil, so it can tell the case apart.
    Player* player = dynamic_cast<Player*>(spell->getGame()->getCreatureByName(name));
    lua_newtable(L);
    if (player) {
        LuaScript::setField(L, "x", player->pos.x);
        LuaScript::setField(L, "y", player->pos.y);
        LuaScript::setField(L, "z", player->pos.z);
    }
    return 1;
}

int getSpeed(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    Creature* creature = findCreature(spell, args.popU32());
    return pushNumber(L, creature ? creature->getNormalSpeed() : 0);
}

// Sets the creature's speed after the time, if it is still in the world.
void restoreSpeedAfter(Game* game, uint32_t id, unsigned short speed, long long delay)
{
    // The task captures plain values only. The creature is found by its id when the task runs, so
    // it may vanish in the meantime.
    game->addEvent(makeTask(delay, [id, speed](Game* world) { world->changeSpeed(id, speed); }));
}

int changeSpeed(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const int32_t seconds = args.popInt();
    const uint16_t speed = args.popU16();
    Creature* creature = findCreature(spell, args.popU32());
    if (!creature)
        return 0;
    Game* game = spell->getGame();
    const int boosts = creature->hasteBoots + creature->hasteRing;
    // The speed to return to is worked out now, not when the task runs. With a normal speed of
    // 220, boosts of 20 and a speed argument of 60, a player moves at 300 and is later set to 240.
    restoreSpeedAfter(game, creature->getID(), ScriptArgs::toU16(creature->getNormalSpeed() + boosts),
                      millisecondsOf(seconds));
    if (Player* player = dynamic_cast<Player*>(creature)) {
        player->hasteSpeed = speed;
        game->changeSpeed(player->getID(), ScriptArgs::toU16(player->getNormalSpeed() + speed + boosts));
        player->sendIcons();
    }
    creature->hasteTicks = ticksOf(seconds);
    return 0;
}

int changeSpeedMonster(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const int32_t seconds = args.popInt();
    const uint16_t speed = args.popU16();
    if (Creature* creature = findCreature(spell, args.popU32())) {
        // The current speed has to be read before the next line overwrites it. Here the argument
        // is the new speed itself, whereas changeSpeed adds it to the player's normal speed.
        restoreSpeedAfter(spell->getGame(), creature->getID(), creature->getSpeed(), millisecondsOf(seconds));
        spell->getGame()->changeSpeed(creature->getID(), speed);
        creature->hasteTicks = ticksOf(seconds);
    }
    return 0;
}

// ---- Making runes, ammunition and food ----

constexpr unsigned short ITEM_BLANK_RUNE = 2260;
// The hand tried first, then the other.
constexpr int FIRST_HAND = SLOT_RIGHT;
constexpr int SECOND_HAND = SLOT_LEFT;
constexpr unsigned short FOOD_KINDS[] = {2666, 2671, 2681, 2674, 2689, 2696, 2690};

// -1 too little mana or still exhausted, -2 too little soul, 0 no blank
// rune in the hand, 1 the rune made (its soul paid).
int tryMakeRune(Player* player, int slot, const Spell* spell, uint16_t runeId, uint16_t soul, uint8_t charges)
{
    // Mana is only compared here; the cost is charged later by throwMakingEffect for both hands
    // together. Soul, in contrast, is paid at once, so the second hand sees what is left: with 5
    // soul and a price of 3, the second try returns -2.
    if (player->mana < spell->getMana() || player->exhaustedTicks >= 1000)
        return -1;
    if (player->soul < soul)
        return -2;
    const Item* blank = player->getItem(slot);
    if (!blank || blank->getID() != ITEM_BLANK_RUNE)
        return 0;
    player->addItemInventory(Item::CreateItem(runeId, charges), slot);
    player->soul -= soul;
    return 1;
}

// The sparkle over the maker's own square, which also charges the cost.
bool throwMakingEffect(Spell* spell, Player* player, bool failed, int cost)
{
    // The result tells whether the throw went through. makeItems hands out its items only on true,
    // while makeRune has placed its runes already and ignores it.
    MagicEffectClass me;
    me.animationColor = 19;
    me.damageEffect = failed ? 2 : 12;
    me.manaCost = cost;
    return spell->getGame()->creatureThrowRune(player, player->pos, &me);
}

int makeRune(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const uint8_t charges = args.popU8();
    const uint16_t soul = args.popU16();
    const uint16_t runeId = args.popU16();
    Player* player = dynamic_cast<Player*>(findCreature(spell, args.popU32()));
    if (!player)
        return pushNumber(L, 0);
    const int first = tryMakeRune(player, FIRST_HAND, spell, runeId, soul, charges);
    const int cost = first == 1 ? spell->getMana() : 0;
    int second = 0;
    // The first rune's mana is not taken yet, so it is set aside here. At 100 mana per rune, a
    // player with 250 gets the second try (150 left), one with 150 does not (50 left). If the
    // first hand made nothing, the cost is 0 and the second is tried.
    if (player->mana - cost >= cost)
        second = tryMakeRune(player, SECOND_HAND, spell, runeId, soul, charges);
    // The count scales the price in the last branch below: two runes at 100 mana cost 200.
    const int made = (first == 1) + (second == 1);
    if (first == -1 && second == -1)
        throwMakingEffect(spell, player, true, player->manaMax + 1);
    else if (first == 0 && second == 0)
        throwMakingEffect(spell, player, true, 0);
    else
        throwMakingEffect(spell, player, false, spell->getMana() * made);
    // The 1 says that the maker was found, not that a rune was made; 0 stands for no such player.
    return pushNumber(L, 1);
}

// Pays for the items, then hands them over (onto the floor when they do
// not fit).
int makeItems(lua_State* L, Spell* spell, Player* player, unsigned short itemId, uint8_t count)
{
    // Without enough mana the throw is given a cost one above the player's maximum, which no
    // amount up to that maximum covers.
    const bool lacksMana = player->mana < spell->getMana();
    if (throwMakingEffect(spell, player, lacksMana, lacksMana ? player->manaMax + 1 : spell->getMana())) {
        // The item is created only after the throw succeeded. It then goes either to the player
        // or, if addItem refuses it, to the player's square.
        Item* item = Item::CreateItem(itemId, count);
        if (!player->addItem(item))
            spell->getGame()->addThing(player, player->pos, item);
    }
    return pushNumber(L, 1);
}

int makeArrows(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const uint8_t count = args.popU8();
    const uint16_t itemId = args.popU16();
    Player* player = dynamic_cast<Player*>(findCreature(spell, args.popU32()));
    if (!player)
        return pushNumber(L, 0);
    return makeItems(L, spell, player, itemId, count);
}

int makeFood(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const uint8_t count = args.popU8();
    Player* player = dynamic_cast<Player*>(findCreature(spell, args.popU32()));
    if (!player)
        return pushNumber(L, 0);
    // The 7 is the length of FOOD_KINDS and must change with it. A random value of 9 gives index
    // 2, item 2681.
    return makeItems(L, spell, player, FOOD_KINDS[random_value() % 7], count);
}

// ---- Invisibility, transformation and challenge ----

std::list<Creature*> spectatorsOf(Spell* spell, const Position& pos, bool multilevel)
{
    std::list<Creature*> spectators;
    spell->getGame()->getSpectators(Range(pos, multilevel), spectators);
    return spectators;
}

int cancelInvisible(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    Creature* creature = findCreature(spell, args.popU32());
    if (!creature)
        return 0;
    // The spectators are gathered into a list of their own first, so the loop does not walk the
    // map while creatures are being changed.
    for (Creature* spectator : spectatorsOf(spell, creature->pos, false)) {
        spell->getGame()->creatureChangeItemId(spectator, 0);
        spell->getGame()->creatureReturnToNormalOutfit(spectator);
    }
    return 0;
}

int transform(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const int32_t seconds = args.popInt();
    const int32_t lookType = args.popInt();
    Creature* caster = findCreature(spell, args.popU32());
    // The target is whatever the caster is attacking, kept as an id. Without a caster the lookup
    // is skipped, and the check below covers both cases.
    Creature* target = caster ? findCreature(spell, caster->attackedCreature) : nullptr;
    if (!target)
        return 0;
    Game* game = spell->getGame();
    target->lookType = lookType;
    game->creatureChangeOutfit(target);
    game->changeOutfitAfter(target->getID(), target->lookMaster, millisecondsOf(seconds));
    game->sendMagicEffect(target->pos, 12);
    return 0;
}

int challenge(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    Creature* creature = findCreature(spell, args.popU32());
    if (!creature)
        return 0;
    // Players and monsters with a master are passed over; the remaining monsters are turned on the
    // challenger.
    for (Creature* spectator : spectatorsOf(spell, creature->pos, false))
        if (Monster* monster = dynamic_cast<Monster*>(spectator); monster && !monster->getMaster())
            monster->selectTarget(creature, monster->isCreatureReachable(creature));
    return 0;
}

// ---- Paralysis, drunkenness, light and conditions ----

// The rules both share around their own effect on the target.
template <class Effect>
void layDisabling(Spell* spell, uint32_t casterId, const Position& pos, attacktype_t type, int32_t interval,
                  int32_t count, const char* text, Effect effect)
{
    Game* game = spell->getGame();
    // The target is found by position and the caster by id, and without either nothing happens.
    Creature* target = game->getCreatureByPosition(pos.x, pos.y, pos.z);
    Creature* caster = game->getCreatureByID(casterId);
    if (!target || !caster)
        return;
    // Attack types serve as bit flags in the immunity mask, so a single shared bit is enough to
    // spare the target. A target whose access reaches the protected level is spared too.
    if ((target->getImmunities() & type) != 0 || target->access >= g_config.accessprotect)
        return;
    game->CreateCondition(caster, target, 180, 13, 13, type, true, 0, 0, interval, count);
    effect(target);
    if (Player* player = dynamic_cast<Player*>(target)) {
        player->sendTextMessage(MSG_SMALLINFO, text);
        player->inFightTicks = g_config.pzlocked;
        player->sendIcons();
    }
    // Only the caster gets pzLocked, and only below the protected access level; the target merely
    // gets the fight time. Someone who hits their own square goes through both blocks.
    if (Player* player = dynamic_cast<Player*>(caster); player && player->access < g_config.accessprotect) {
        player->pzLocked = 1;
        player->inFightTicks = g_config.pzlocked;
        player->sendIcons();
    }
}

int paralyze(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const uint16_t speed = args.popU16();
    const int32_t count = args.popInt();
    const int32_t interval = args.popInt();
    const Position pos = args.popPosition();
    const uint32_t casterId = args.popU32();
    layDisabling(spell, casterId, pos, ATTACK_PARALYZE, interval, count, "You are paralyzed.",
                 [spell, speed](Creature* target) {
                     // The speed is set as given, and the haste values are then cleared so that no
                     // running haste stays recorded on the target.
                     spell->getGame()->changeSpeed(target->getID(), speed);
                     target->hasteSpeed = 0;
                     target->hasteTicks = 0;
                 });
    return 0;
}

int drunk(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    // The script passes count before interval here, the reverse of paralyze, so the two calls
    // cannot share an argument list.
    const int32_t interval = args.popInt();
    const int32_t count = args.popInt();
    const Position pos = args.popPosition();
    const uint32_t casterId = args.popU32();
    // The drunk time is fixed at 10000 ticks; interval and count shape only the condition created
    // by layDisabling.
    layDisabling(spell, casterId, pos, ATTACK_DRUNK, interval, count, "You are drunkness.",
                 [](Creature* target) { target->drunkTicks = 10000; });
    return 0;
}

int setPlayerLightLevel(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    const uint8_t level = args.popU8();
    if (Player* player = dynamic_cast<Player*>(findCreature(spell, args.popU32())))
        spell->getGame()->creatureChangeLight(player, 0, level, 215);
    return 0;
}

int removeCondition(lua_State* L)
{
    ScriptArgs args(L);
    Spell* spell = ownSpell(L);
    // The index stays a double so that attackByIndex can check its range before converting it.
    const double index = args.popNumber();
    Player* player = dynamic_cast<Player*>(findCreature(spell, args.popU32()));
    // Index 0 and any index outside the table give ATTACK_NONE, and then nothing is removed.
    const attacktype_t type = attackByIndex(index);
    if (player && type != ATTACK_NONE)
        player->removeCondition(type);
    return 0;
}

// Lua's registration wants a plain function pointer, so the body is a template argument and each
// one gets its own wrapper. The bodies throw C++ exceptions for bad arguments, so register them
// through this and not directly.
template <int (*Body)(lua_State*)>
int guarded(lua_State* L)
{
    return scriptCall(L, Body);
}

// In the order the functions are registered.
const luaL_Reg SPELL_FUNCTIONS[] = {
    {"doTargetMagic", guarded<doTargetMagic>},
    {"doTargetExMagic", guarded<doTargetExMagic>},
    {"doTargetGroundMagic", guarded<doTargetGroundMagic>},
    {"doAreaMagic", guarded<doAreaMagic>},
    {"doAreaExMagic", guarded<doAreaExMagic>},
    {"doAreaGroundMagic", guarded<doAreaGroundMagic>},
    {"changeOutfit", guarded<changeOutfit>},
    {"manaShield", guarded<manaShield>},
    {"getPosition", guarded<getPosition>},
    {"getSpeed", guarded<getSpeed>},
    {"changeSpeed", guarded<changeSpeed>},
    {"changeSpeedMonster", guarded<changeSpeedMonster>},
    {"makeRune", guarded<makeRune>},
    {"makeArrows", guarded<makeArrows>},
    {"cancelInvisible", guarded<cancelInvisible>},
    {"makeFood", guarded<makeFood>},
    {"transform", guarded<transform>},
    {"challenge", guarded<challenge>},
    {"Drunk", guarded<drunk>},
    {"Paralyze", guarded<paralyze>},
    {"setPlayerLightLevel", guarded<setPlayerLightLevel>},
    {"RemoveCondition", guarded<removeCondition>},
};

} // namespace

void SpellScript::registerFunctions()
{
    // The loop takes its bounds from the array, so the table needs no closing null entry. The
    // names are what scripts call, capitals included.
    for (const luaL_Reg& function : SPELL_FUNCTIONS)
        registerFunction(function.name, function.func);
}

/*
 * Runs a configuration file in a Lua state and hands out its globals as C++ values, either by key
 * on demand or copied into members at load. A read packs its key and destination into a small
 * struct, enters Lua through a protected call and comes back with a value or the caller's default.
 * OpenFile runs the file in a separate state, swaps that in and refills the members through the
 * same reads. One lock guards the state; it is recursive because these paths nest, as when the
 * refill calls reads that lock again.
 */
#include "luascript.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "scriptstate.h"
#include "tools.h"

QM_CONFIG_CONSTINIT LuaScript g_config;

namespace {

// Truncates toward zero; values beyond the range of int are clamped so that
// an outsized number in a file never becomes an undefined conversion.
int truncateToInt(double value, int whenNotANumber)
{
    // Must come first: comparisons with NaN are false, so it would slip past both bounds and reach
    // the cast.
    if (std::isnan(value)) {
        return whenNotANumber;
    }
    // For example 2.9 becomes 2, -2.9 becomes -2 and 3000000000 becomes 2147483647.
    if (value >= static_cast<double>(INT_MAX)) {
        return INT_MAX;
    }
    if (value <= static_cast<double>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// The integer counterpart of truncateToInt, for results computed in a wider type.
int clampToInt(long long value)
{
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// Number and Text read the global itself; ElementText treats the global as a table and reads one
// element of it as text.
enum class ReadKind { Number, Text, ElementText };

// The request and answer of one read, passed into Lua by address. It owns nothing: key and text
// point at objects of the calling function, which outlive the call. found must start false,
// because readGlobal simply returns when the value does not fit. index matters only for
// ElementText.
struct GlobalRead {
    const std::string* key;
    int index;
    ReadKind kind;
    bool found;
    double number;
    std::string* text;
};

// Every lookup runs under lua_cpcall: a metamethod, an index into something
// that is no table or a failed allocation raises a Lua error, and outside a
// protected call that would end the process. lua_cpcall also leaves the
// stack exactly as it found it.
int readGlobal(lua_State* L)
{
    // lua_cpcall passes its pointer as the single argument, at stack position 1.
    GlobalRead* read = static_cast<GlobalRead*>(lua_touserdata(L, 1));
    // Pushed with its length, so a zero byte inside a key does not cut it short.
    lua_pushlstring(L, read->key->data(), read->key->size());
    lua_gettable(L, LUA_GLOBALSINDEX);
    if (read->kind == ReadKind::ElementText) {
        // Indexing a number or nil would raise an error; returning here leaves found false, and
        // the caller gives its default.
        if (!lua_istable(L, -1)) {
            return 0;
        }
        lua_pushnumber(L, read->index);
        lua_gettable(L, -2);
    }

    if (read->kind == ReadKind::Number) {
        // Lua also accepts text that reads as a number, so a global set to "8" in quotes gives 8.
        if (lua_isnumber(L, -1)) {
            read->number = lua_tonumber(L, -1);
            read->found = true;
        }
        return 0;
    }

    // lua_isstring accepts numbers too; lua_tolstring gives them Lua's own
    // text form (5 -> "5", 2.5 -> "2.5").
    if (lua_isstring(L, -1)) {
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        // An element holding "ab", a zero byte and "cd" gives "ab", while a plain text global
        // keeps all five bytes.
        if (read->kind == ReadKind::ElementText) {
            length = std::strlen(text);
        }
        // No C++ exception may unwind through the interpreter's frames.
        try {
            // The characters belong to the interpreter and may be collected once the call returns,
            // so they are copied here.
            read->text->assign(text, length);
            read->found = true;
        } catch (...) {
            read->found = false;
        }
    }
    return 0;
}

bool protectedRead(lua_State* L, GlobalRead& read)
{
    // On an error Lua leaves its message on the stack; popping it keeps repeated failed reads from
    // filling the stack. The caller cannot tell an error from a missing key, as both give the
    // default.
    if (lua_cpcall(L, readGlobal, &read) != 0) {
        lua_pop(L, 1);
        return false;
    }
    return read.found;
}

struct GlobalWrite {
    const std::string* key;
    int value;
};

// Runs under lua_cpcall for the same reason as readGlobal: storing a global may allocate or call a
// metamethod. lua_settable expects the key below the value, and pops both.
int writeGlobal(lua_State* L)
{
    GlobalWrite* write = static_cast<GlobalWrite*>(lua_touserdata(L, 1));
    lua_pushlstring(L, write->key->data(), write->key->size());
    lua_pushnumber(L, write->value);
    lua_settable(L, LUA_GLOBALSINDEX);
    return 0;
}

// Loads and runs the file as one step. A file that does not compile leaves its message on the
// stack, and lua_error raises it again, so syntax errors and runtime errors reach OpenFile the
// same way. Return values are dropped, as the file speaks through its globals.
int runFile(lua_State* L)
{
    const char* filename = static_cast<const char*>(lua_touserdata(L, 1));
    if (luaL_loadfile(L, filename) != 0) {
        return lua_error(L);
    }
    lua_call(L, 0, 0);
    return 0;
}

// The one line of a configuration that does not run: a file that is not
// there or cannot be read, else Lua's message with the line it names.
void reportConfigurationProblem(const char* filename, const char* message)
{
    // A problem with the file itself explains more than Lua's message, so it is preferred.
    // Emptiness is the exception: an empty chunk runs without error in Lua, so it cannot be why
    // the run failed.
    std::string problem = fileProblem(filename);
    if (problem.empty() || problem == "the file is empty")
        problem = scriptFileProblem(message ? message : "(error object is not a string)", filename);
    reportFileProblem("Configuration file", filename, problem);
}

} // namespace

// Also closes a state that a derived class stored in luaState, so such a class must not close it
// again without setting the pointer to null.
LuaScript::~LuaScript()
{
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    if (luaState != nullptr) {
        lua_close(luaState);
        luaState = nullptr;
    }
}

bool LuaScript::OpenFile(const char* filename)
{
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    if (filename == nullptr) {
        return false;
    }

    // The file runs in a state of its own and is adopted only once it ran,
    // so a broken reload leaves the running configuration whole: a half-run
    // state would make every read by key fall to its default.
    lua_State* fresh = lua_open();
    if (fresh == nullptr) {
        return false;
    }
    // Under the scripts' instruction bound: a file that never ends fails
    // like a broken one instead of holding the world ("/reload config" runs
    // it on the world's thread).
    lua_pushcfunction(fresh, runFile);
    // Becomes argument 1 of runFile. The const is cast away only to fit the parameter type;
    // runFile puts it back.
    lua_pushlightuserdata(fresh, const_cast<char*>(filename));
    if (ScriptState::boundedCall(fresh, 1, 0, false) != 0) {
        // The message is a string inside the fresh state, so it must be reported before that state
        // is closed.
        reportConfigurationProblem(filename, lua_tostring(fresh, -1));
        lua_close(fresh);
        return false;
    }

    // Globals set by setGlobalNumber go with the old state; a reload does not carry them over.
    if (luaState != nullptr) {
        lua_close(luaState);
    }
    luaState = fresh;
    // Needs luaState to be the new state already, since its reads go through that pointer. It runs
    // under the lock taken above, so a thread using cached() sees a member from before or after
    // the reload, never during it.
    loadCachedValues();
    return true;
}

std::string LuaScript::getGlobalString(std::string key, std::string defaultValue)
{
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    if (luaState == nullptr) {
        return defaultValue;
    }
    std::string value;
    GlobalRead read{&key, 0, ReadKind::Text, false, 0.0, &value};
    if (!protectedRead(luaState, read)) {
        return defaultValue;
    }
    return value;
}

void LuaScript::collectGarbage()
{
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    if (luaState != nullptr) {
        lua_gc(luaState, LUA_GCCOLLECT, 0);
    }
}

int LuaScript::getGlobalNumber(std::string key, int defaultValue)
{
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    if (luaState == nullptr) {
        return defaultValue;
    }
    GlobalRead read{&key, 0, ReadKind::Number, false, 0.0, nullptr};
    if (!protectedRead(luaState, read)) {
        return defaultValue;
    }
    // A global of 2.9 gives 2, and one that is NaN counts as missing and gives the default.
    return truncateToInt(read.number, defaultValue);
}

std::string LuaScript::getGlobalStringField(std::string key, int index, std::string defaultValue)
{
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    if (luaState == nullptr) {
        return defaultValue;
    }
    std::string value;
    // The index is passed on as Lua counts it, so 1 is the first element of an ordinary list.
    GlobalRead read{&key, index, ReadKind::ElementText, false, 0.0, &value};
    if (!protectedRead(luaState, read)) {
        return defaultValue;
    }
    return value;
}

int LuaScript::setGlobalNumber(std::string key, int value)
{
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    if (luaState == nullptr) {
        return 0;
    }
    // Changes only the global in the interpreter. A cached member of the same name keeps its
    // value, and the next load reads the file again.
    GlobalWrite write{&key, value};
    if (lua_cpcall(luaState, writeGlobal, &write) != 0) {
        lua_pop(luaState, 1);
        return 0;
    }
    return 1;
}

int LuaScript::setGlobalString(std::string, std::string)
{
    return 0;
}

int LuaScript::getField(const char* key)
{
    // A null state needs no check here, as the static overload returns 0 for it.
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    return getField(luaState, key);
}

// The field operations run inside the script functions and while building
// call arguments, often outside any protected call, so they use raw access:
// no metamethod runs and nothing can raise an error except running out of
// memory.
int LuaScript::getField(lua_State* L, const char* key)
{
    // The stack size is tested before the type because position -1 names nothing on an empty
    // stack.
    if (L == nullptr || key == nullptr || lua_gettop(L) < 1 || !lua_istable(L, -1)) {
        return 0;
    }
    lua_pushstring(L, key);
    // The lookup replaces the key with the value, so popping one item below leaves the table on
    // top again. A missing field arrives as nil and gives 0.
    lua_rawget(L, -2);
    int value = 0;
    if (lua_isnumber(L, -1)) {
        value = truncateToInt(lua_tonumber(L, -1), 0);
    }
    lua_pop(L, 1);
    return value;
}

void LuaScript::setField(const char* key, int value)
{
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    setField(luaState, key, value);
}

void LuaScript::setField(lua_State* L, const char* key, int value)
{
    if (L == nullptr || key == nullptr || lua_gettop(L) < 1 || !lua_istable(L, -1)) {
        return;
    }
    // With key and value pushed, the table lies at -3. lua_rawset pops both, which leaves the
    // table on top for the next field.
    lua_pushstring(L, key);
    lua_pushnumber(L, value);
    lua_rawset(L, -3);
}

int LuaScript::getGlobalElementNumber(const char* key, int index, const char* defaultValue)
{
    // As atoi reads it (the leading decimal integer, 0 when there is none),
    // but clamped instead of overflowing.
    const std::string text = getGlobalStringField(key, index, defaultValue);
    // "12abc" gives 12 and "abc" gives 0. strtoll stops at the limits of long long on overflow,
    // and the clamp then brings the result into the range of int. The default passes through here
    // as text too.
    return clampToInt(std::strtoll(text.c_str(), nullptr, 10));
}

int LuaScript::getGlobalMinutes(const char* key, int defaultMinutes)
{
    // Widened before multiplying, because 40000 minutes are 2400000000 milliseconds, more than an
    // int holds. That result is clamped to 2147483647, so settings above 35791 minutes all end
    // there; 15 minutes give 900000.
    return clampToInt(static_cast<long long>(getGlobalNumber(key, defaultMinutes)) * 60000LL);
}

bool LuaScript::getGlobalSwitch(const char* key)
{
    // Only the exact text "yes" turns a switch on. "Yes", the number 1 and the Lua value true all
    // leave it off, the last because a boolean is not text and gives the empty default.
    return getGlobalString(key, "") == "yes";
}

// Refills every cached member from the state just adopted. Each key is read on its own, so a
// missing or unsuitable one falls to its default without disturbing the others, and a key dropped
// from the file returns to its default at reload instead of keeping its former value.
void LuaScript::loadCachedValues()
{
    static const char* const manaDefaults[5] = {"2", "3", "5", "8", "13"};
    static const char* const rangeDefaults[5] = {"4", "3", "2", "1", "3"};
    for (int i = 0; i < 5; ++i) {
        // Lua lists start at 1 and these arrays at 0, so rodmana[0] holds element 1, or 2 when
        // that is missing. A list that is too short falls back only for the elements it lacks.
        rodmana[i] = getGlobalElementNumber("rodmana", i + 1, manaDefaults[i]);
        wandmana[i] = getGlobalElementNumber("wandmana", i + 1, manaDefaults[i]);
        rodrange[i] = getGlobalElementNumber("rodrange", i + 1, rangeDefaults[i]);
        wandrange[i] = getGlobalElementNumber("wandrange", i + 1, rangeDefaults[i]);
    }

    managerexp = getGlobalNumber("managerexp", 4200);
    managerlvl = getGlobalNumber("managerlvl", 8);
    managermageml = getGlobalNumber("managermageml", 0);
    managerpallyml = getGlobalNumber("managerpallyml", 0);
    managerknightml = getGlobalNumber("managerknightml", 0);
    managertemplex = getGlobalNumber("managertemplex", 160);
    managertempley = getGlobalNumber("managertempley", 54);
    managertemplez = getGlobalNumber("managertemplez", 7);

    managermagehp = getGlobalNumber("managermagehp", 185);
    managermagemana = getGlobalNumber("managermagemana", 35);
    managermagefist = getGlobalNumber("managermagefist", 10);
    managermageclub = getGlobalNumber("managermageclub", 10);
    managermagesword = getGlobalNumber("managermagesword", 10);
    managermageaxe = getGlobalNumber("managermageaxe", 10);
    managermagedist = getGlobalNumber("managermagedist", 10);
    managermageshield = getGlobalNumber("managermageshield", 10);
    managermagefish = getGlobalNumber("managermagefish", 10);

    managerpallyhp = getGlobalNumber("managerpallyhp", 185);
    managerpallymana = getGlobalNumber("managerpallymana", 35);
    managerpallyfist = getGlobalNumber("managerpallyfist", 10);
    managerpallyclub = getGlobalNumber("managerpallyclub", 10);
    managerpallysword = getGlobalNumber("managerpallysword", 10);
    managerpallyaxe = getGlobalNumber("managerpallyaxe", 10);
    managerpallydist = getGlobalNumber("managerpallydist", 10);
    managerpallyshield = getGlobalNumber("managerpallyshield", 10);
    managerpallyfish = getGlobalNumber("managerpallyfish", 10);

    managerknighthp = getGlobalNumber("managerknighthp", 185);
    managerknightmana = getGlobalNumber("managerknightmana", 35);
    managerknightfist = getGlobalNumber("managerknightfist", 10);
    managerknightclub = getGlobalNumber("managerknightclub", 10);
    managerknightsword = getGlobalNumber("managerknightsword", 10);
    managerknightaxe = getGlobalNumber("managerknightaxe", 10);
    managerknightdist = getGlobalNumber("managerknightdist", 10);
    managerknightshield = getGlobalNumber("managerknightshield", 10);
    managerknightfish = getGlobalNumber("managerknightfish", 10);

    managerslot1 = getGlobalNumber("managerslot1", 3322);
    managerslot4 = getGlobalNumber("managerslot4", 3322);
    managerslot5 = getGlobalNumber("managerslot5", 3322);
    managerslot6 = getGlobalNumber("managerslot6", 3322);
    managerslot7 = getGlobalNumber("managerslot7", 3322);
    managerslot8 = getGlobalNumber("managerslot8", 3322);
    managerslot10 = getGlobalNumber("managerslot10", 3322);
    managercapmage = getGlobalNumber("managercapmage", 4200);
    managercappally = getGlobalNumber("managercappally", 4200);
    managercapknight = getGlobalNumber("managercapknight", 4200);

    minlvltoyell = getGlobalNumber("minlvltoyell", 2);
    accessprotect = getGlobalNumber("accessprotect", 3);
    accessorange = getGlobalNumber("accessorange", 1);
    pzlocked = getGlobalNumber("pzlocked", 0);
    exhausted = getGlobalNumber("exhausted", 0);
    exhaustedadd = getGlobalNumber("exhaustedadd", 0);
    exhaustedheal = getGlobalNumber("exhaustedheal", 0);
    accesshouse = getGlobalNumber("accesshouse", 3);
    accessbugreport = getGlobalNumber("accessbugreport", 1);
    accesstalk = getGlobalNumber("accesstalk", 3);
    accessctrly = getGlobalNumber("accessctrly", 2);
    accessremote = getGlobalNumber("accessremote", 3);
    // The lowest access at which Protocol76::lookText adds the item's id and position to a
    // description.
    accesslook = getGlobalNumber("accesslook", 3);
    accessenter = getGlobalNumber("accessenter", 3);
    accessreport = getGlobalNumber("accessreport", 2);
    learnspells = getGlobalSwitch("learnspells");

    // Here the index is not shifted as it is for the mana and range arrays: element 1 goes to
    // entry 1, and the loop leaves entry 0 alone.
    for (int i = 1; i < 5; ++i) {
        promoted_vocations[i] = getGlobalStringField("promoted_vocations", i, "");
        vocations[i] = getGlobalStringField("vocations", i, "");
    }
    datadir = getGlobalString("datadir", "");

    maxhousetileitems = getGlobalNumber("maxhousetileitems", 10);
    diebless0 = getGlobalNumber("diebless0", 10);
    diebless1 = getGlobalNumber("diebless1", 9);
    diebless2 = getGlobalNumber("diebless2", 8);
    diebless3 = getGlobalNumber("diebless3", 7);
    diebless4 = getGlobalNumber("diebless4", 6);
    diebless5 = getGlobalNumber("diebless5", 5);
    diebless1promo = getGlobalNumber("diebless1promo", 6);
    diebless2promo = getGlobalNumber("diebless2promo", 5);
    diebless3promo = getGlobalNumber("diebless3promo", 4);
    diebless4promo = getGlobalNumber("diebless4promo", 3);
    diebless5promo = getGlobalNumber("diebless5promo", 2);
    diebless0promo = getGlobalNumber("diebless0promo", 7);
    bluerobe = getGlobalNumber("bluerobe", 20);

    // These four are converted, so the default of 1 is stored as 60000 and that of 600 as
    // 36000000. The two numbers after them are stored as the file gives them.
    hittime = getGlobalMinutes("hittime", 1);
    whitetime = getGlobalMinutes("whitetime", 15);
    redtime = getGlobalMinutes("redtime", 300);
    fragtime = getGlobalMinutes("fragtime", 600);
    redunjust = getGlobalNumber("redunjust", 3);
    banunjust = getGlobalNumber("banunjust", 6);

    capsystem = getGlobalSwitch("capsystem");
    freepremmy = getGlobalSwitch("freepremmy");
    queuepremmy = getGlobalSwitch("queuepremmy");
}

// One Lua interpreter state with typed reads of its globals. The server's
// configuration (g_config over config.lua) is one; the script classes build
// on it for their own states.
#ifndef QUELLMARK_LUASCRIPT_H
#define QUELLMARK_LUASCRIPT_H

#include <mutex>
#include <string>

#include "lua50.h"

class LuaScript {
public:
    // Constant-initialisable, so that g_config is usable from the static
    // initialisation of any other file.
    constexpr LuaScript() noexcept {}
    ~LuaScript();

    LuaScript(const LuaScript&) = delete;
    LuaScript& operator=(const LuaScript&) = delete;

    // Runs the file in a fresh state (no library opened) and, when it ran,
    // adopts that state and refills the cached members. When it fails the
    // previous state and cached values stay, and the result is false.
    bool OpenFile(const char* filename);

    // Reads by key; a key that is missing or holds another kind of value
    // gives the default. None of them changes the interpreter's stack.
    std::string getGlobalString(std::string key, std::string defaultValue);
    int getGlobalNumber(std::string key, int defaultValue);
    // Collects the state's garbage now. Every read leaves a little behind
    // (its protected call), which the interpreter frees at a later step; the
    // fuzz targets collect it after each input, so that their leak check
    // sees only what an input really kept.
    void collectGarbage();
    // Element `index` of the global table `key`, cut at its first zero byte.
    std::string getGlobalStringField(std::string key, int index, std::string defaultValue);

    // Returns 1 once the global is set (0 when there is no state to set it in).
    int setGlobalNumber(std::string key, int value);
    // Has no effect.
    int setGlobalString(std::string key, std::string value);

    // Field of the table at the top of the stack, truncated toward zero
    // (0 when it is not a number); the table stays on the stack.
    int getField(const char* key);
    static int getField(lua_State* L, const char* key);
    // Sets a field of the table at the top of the stack; the table stays.
    void setField(const char* key, int value);
    static void setField(lua_State* L, const char* key, int value);

    // The configuration's own lock. Code outside the game lock holds it
    // around reads of the cached members below, which a reload rewrites.
    std::recursive_mutex& getLock() noexcept { return stateLock; }
    // One cached member read under that lock, for a thread that does not
    // hold the game lock (a reload, run under the game lock, rewrites them).
    template <class T>
    T cached(const T& member)
    {
        std::lock_guard<std::recursive_mutex> guard(stateLock);
        return member;
    }

    // Cached at load, named after their keys.
    int rodmana[5]{};
    int wandmana[5]{};
    int rodrange[5]{};
    int wandrange[5]{};

    int managerexp = 0;
    int managerlvl = 0;
    int managermageml = 0;
    int managerpallyml = 0;
    int managerknightml = 0;
    int managertemplex = 0;
    int managertempley = 0;
    int managertemplez = 0;
    int managermagehp = 0;
    int managermagemana = 0;
    int managermagefist = 0;
    int managermageclub = 0;
    int managermagesword = 0;
    int managermageaxe = 0;
    int managermagedist = 0;
    int managermageshield = 0;
    int managermagefish = 0;
    int managerpallyhp = 0;
    int managerpallymana = 0;
    int managerpallyfist = 0;
    int managerpallyclub = 0;
    int managerpallysword = 0;
    int managerpallyaxe = 0;
    int managerpallydist = 0;
    int managerpallyshield = 0;
    int managerpallyfish = 0;
    int managerknighthp = 0;
    int managerknightmana = 0;
    int managerknightfist = 0;
    int managerknightclub = 0;
    int managerknightsword = 0;
    int managerknightaxe = 0;
    int managerknightdist = 0;
    int managerknightshield = 0;
    int managerknightfish = 0;
    int managerslot1 = 0;
    int managerslot4 = 0;
    int managerslot5 = 0;
    int managerslot6 = 0;
    int managerslot7 = 0;
    int managerslot8 = 0;
    int managerslot10 = 0;
    int managercapmage = 0;
    int managercappally = 0;
    int managercapknight = 0;

    int minlvltoyell = 0;
    int accessprotect = 0;
    int accessorange = 0;
    int pzlocked = 0;
    int exhausted = 0;
    int exhaustedadd = 0;
    int exhaustedheal = 0;
    int accesshouse = 0;
    int accessbugreport = 0;
    int accesstalk = 0;
    int accessctrly = 0;
    int accessremote = 0;
    int accesslook = 0;
    int accessenter = 0;
    int accessreport = 0;
    bool learnspells = false;

    // Entries 1 to 4 are vocations 1 to 4; entry 0 stays empty.
    std::string promoted_vocations[5]{};
    std::string vocations[5]{};
    std::string datadir{};

    int maxhousetileitems = 0;
    int diebless0 = 0;
    int diebless1 = 0;
    int diebless2 = 0;
    int diebless3 = 0;
    int diebless4 = 0;
    int diebless5 = 0;
    int diebless1promo = 0;
    int diebless2promo = 0;
    int diebless3promo = 0;
    int diebless4promo = 0;
    int diebless5promo = 0;
    int diebless0promo = 0;
    int bluerobe = 0;
    // In milliseconds; the file gives minutes.
    int hittime = 0;
    int whitetime = 0;
    int redtime = 0;
    int fragtime = 0;
    int redunjust = 0;
    int banunjust = 0;
    bool capsystem = false;
    bool freepremmy = false;
    bool queuepremmy = false;

protected:
    // Null until a state is opened; the script classes open their own.
    lua_State* luaState = nullptr;

private:
    void loadCachedValues();
    // Element read turned into an integer the way atoi reads a text.
    int getGlobalElementNumber(const char* key, int index, const char* defaultValue);
    // A number of minutes, kept in milliseconds.
    int getGlobalMinutes(const char* key, int defaultMinutes);
    bool getGlobalSwitch(const char* key);

    std::recursive_mutex stateLock;
};

// clang 14 cannot run libstdc++'s string constructor at compile time, so
// under clang the configuration is initialised when the program starts;
// nothing reads it before main.
#if defined(__clang__)
#define QM_CONFIG_CONSTINIT
#else
#define QM_CONFIG_CONSTINIT constinit
#endif
extern QM_CONFIG_CONSTINIT LuaScript g_config;

#endif

// The script state of one non-player character: the shared library
// npc/scripts/lib/npc.lua under the data directory, then the character's own
// script, then the 47 registrations of the functions with which a script
// speaks, moves, looks at creatures, trades, sends players on journeys and
// changes their record. The server calls four globals of the script:
// onThink(), onCreatureAppear(cid), onCreatureDisappear(cid) and
// onCreatureSay(cid, type, text). A callback that fails (one the script
// does not define included) writes "Lua error: " with the message and
// "Backtrace: " with the active call levels on standard error, and the next
// callback runs as usual.
//
// Every registered function reads its arguments counted from the end of the
// call, truncates numbers toward zero, finds its NPC through the state's
// registry (never through a number a script could change) and catches every
// C++ failure, so a script can neither crash the server nor reach a stale
// character.
#ifndef QM_NPCSCRIPT_H
#define QM_NPCSCRIPT_H

#include <cstdint>
#include <string>

#include "creature.h"
#include "scriptstate.h"

class Npc;

class NpcScript : private ScriptState {
public:
    // An empty path builds no state at all. A script file that cannot be
    // opened or does not compile is named on standard error ("NPC script",
    // the path and why), once until it runs again, and leaves no state and
    // not loaded: the character stands mute. Errors while the files first
    // run are printed and not fatal.
    NpcScript(const std::string& scriptPath, Npc* npc);
    ~NpcScript() override = default;

    bool isLoaded() const { return loaded; }
    // The state itself, for calling its functions from outside a callback.
    lua_State* getLuaState() const { return state(); }

    // The callbacks; without a state they do nothing. onCreatureAppear
    // skips the NPC's own id, onCreatureSay every id that is no player in
    // the world. Caller holds gameLock.
    void onThink();
    void onCreatureAppear(uint32_t creatureId);
    void onCreatureDisappear(uint32_t creatureId);
    void onCreatureSay(uint32_t creatureId, SpeakClasses type, const std::string& text);

    // The NPC owning the state of a running function, or null.
    static Npc* getNpc(lua_State* L);

    // How many registrations registerFunctions makes.
    static int registrationCount();

private:
    void registerFunctions();
    // Calls the global with the arguments already pushed above it and
    // reports a failure; the stack is left as it was before the push.
    void call(int top, int argumentCount);

    Npc* npc = nullptr;
    bool loaded = false;
};

#endif

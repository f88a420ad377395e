// The script state of one spell: its file run once at load, its onCast
// called at every cast, and the 22 functions a spell script calls back to
// act on the world. Globals a script sets stay from one cast to the next.
#ifndef QM_SPELLSCRIPT_H
#define QM_SPELLSCRIPT_H

#include <string>

#include "position.h"
#include "scriptstate.h"

class Creature;
class Spell;

class SpellScript : private ScriptState {
public:
    // Runs datadir + "spells/lib/spells.lua", then the script. A missing
    // script leaves a bare state (no owner, no functions) silently, and
    // every cast of it fails; an empty path builds no state at all.
    SpellScript(const std::string& datadir, const std::string& scriptPath, Spell* spell);
    ~SpellScript() override = default;

    bool isLoaded() const { return loaded; }
    // The state itself, for calling its functions from outside a cast.
    lua_State* getLuaState() const { return state(); }

    // Calls onCast(cid, {z, y, x}, level, maglevel, param): true when it
    // answered a value other than false and nil. An error (no onCast
    // included) is reported on standard error and answers false. Nothing
    // stays on the stack.
    // Caller holds gameLock.
    bool castSpell(Creature* creature, const Position& pos, const std::string& param);

    // The spell owning the state of a running function, from the registry.
    static Spell* getSpell(lua_State* L);

private:
    void registerFunctions();

    bool loaded = false;
};

#endif

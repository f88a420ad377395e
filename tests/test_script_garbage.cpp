// The collection of every script state's garbage at once, which the fuzz
// targets run between inputs: each open state with new garbage is collected,
// one without is left alone, and states whose class closed the interpreter
// early, or that are gone, are skipped.
#include <gtest/gtest.h>

#include "scriptstate.h"

namespace {

// As a script class without a script file does: the interpreter is closed
// at once and the object lives on without one.
struct ClosedEarly : ScriptState {
    ClosedEarly()
    {
        lua_close(luaState);
        luaState = nullptr;
    }
};

int kilobytes(lua_State* L)
{
    return lua_gc(L, LUA_GCCOUNT, 0);
}

} // namespace

TEST(ScriptGarbage, EveryOpenStateIsCollectedAndClosedOrGoneStatesAreSkipped)
{
    ClosedEarly closed;
    { ScriptState gone; }
    ScriptState state;
    lua_State* L = state.state();
    ASSERT_NE(L, nullptr);
    lua_gc(L, LUA_GCSTOP, 0);
    ASSERT_EQ(luaL_dostring(L, "for i = 1, 20000 do local t = {tostring(i)} end"), 0);
    const int withGarbage = kilobytes(L);

    ScriptState::collectAllGarbage();
    const int collected = kilobytes(L);
    EXPECT_LT(collected, withGarbage / 2);
    // Nothing new since: the next collection leaves the state as it is.
    ScriptState::collectAllGarbage();
    EXPECT_EQ(kilobytes(L), collected);
}

// The instruction bound of script calls: a script that never returns is
// ended with a Lua error that is reported, the state serves the next call,
// a nested call leaves the outer one bounded, and ordinary work (long loops
// included) runs to its end.
#include <gtest/gtest.h>

#include <string>

#include "luascript.h"
#include "scriptstate.h"
#include "server_harness.h"

namespace {

struct Called {
    int result;
    std::string err;
};

Called callGlobal(lua_State* L, const char* name, int results = 0)
{
    lua_getglobal(L, name);
    ::testing::internal::CaptureStderr();
    const int result = ScriptState::boundedCall(L, 0, results);
    return {result, ::testing::internal::GetCapturedStderr()};
}

} // namespace

TEST(ScriptBound, ARunawayCallEndsWithAReportedErrorAndTheStateServesOn)
{
    ScriptState state;
    lua_State* L = state.state();
    ASSERT_NE(L, nullptr);
    ASSERT_EQ(luaL_dostring(L, "function spin() while true do end end\n"
                               "function count() local n = 0 for i = 1, 1000000 do n = n + i end return n end\n"
                               "function fail() error('plain') end\n"
                               "function nested() pcall(spin) while true do end end\n"),
              0);
    const std::string stopped = "script stopped: it ran past 20000000 instructions";

    Called spun = callGlobal(L, "spin");
    EXPECT_NE(spun.result, 0);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find(stopped), std::string::npos);
    EXPECT_EQ(spun.err.rfind("Lua error: ", 0), 0u) << spun.err;
    EXPECT_NE(spun.err.find(stopped), std::string::npos) << spun.err;
    lua_pop(L, 1);

    // A long but finite loop ends as usual; an ordinary error is the
    // caller's to report.
    Called counted = callGlobal(L, "count", 1);
    EXPECT_EQ(counted.result, 0);
    EXPECT_EQ(lua_tonumber(L, -1), 500000500000.0);
    EXPECT_EQ(counted.err, "");
    lua_pop(L, 1);
    Called failed = callGlobal(L, "fail");
    EXPECT_NE(failed.result, 0);
    EXPECT_EQ(failed.err, "");
    lua_pop(L, 1);

    // A script that catches the bound's error and spins on is stopped too.
    Called caught = callGlobal(L, "nested");
    EXPECT_NE(caught.result, 0);
    EXPECT_NE(caught.err.find(stopped), std::string::npos) << caught.err;
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), 0);
    // The bound is gone between calls.
    EXPECT_EQ(lua_gethook(L), nullptr);
}

TEST(ScriptBound, AScriptFileThatNeverEndsFailsToRun)
{
    TempDir dir;
    writeFile(dir.file("spin.lua"), "x = 1\nwhile true do end\n");
    ScriptState state;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(state.runFile(dir.file("spin.lua")), ScriptState::RunResult::Failed);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ran past 20000000 instructions"), std::string::npos) << err;
    lua_getglobal(state.state(), "x");
    EXPECT_EQ(lua_tonumber(state.state(), -1), 1);
}

// The configuration too: "/reload config" runs it on the world's thread. A
// file that never ends fails like a broken one, and the configuration in
// use stays.
TEST(ScriptBound, AConfigurationThatNeverEndsFailsAndTheOldOneStays)
{
    TempDir dir;
    writeFile(dir.file("good.lua"), "maxplayers = \"7\"\n");
    writeFile(dir.file("spin.lua"), "maxplayers = \"9\"\nwhile true do end\n");
    LuaScript config;
    ASSERT_TRUE(config.OpenFile(dir.file("good.lua").c_str()));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(config.OpenFile(dir.file("spin.lua").c_str()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ran past 20000000 instructions"), std::string::npos) << err;
    EXPECT_EQ(config.getGlobalString("maxplayers", ""), "7");
}

// From outside, on the sample world: an item script that never returns is
// stopped, the world goes on (the player's next speech is heard, a new
// login enters) and the server stops as usual.
TEST(ScriptBoundServer, AnItemScriptThatNeverReturnsLeavesTheWorldRunning)
{
    using namespace gameclient;
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    writeFile(world.file("data/actions/scripts/text.lua"),
              "function onUse(cid, item, frompos, item2, topos)\n  while true do end\nend\n");
    Connection quill = enterAs(world, QUILL);
    ASSERT_TRUE(quill.sendBody(say("/reload actions")));
    awaitAll(quill, {textLine(25, "/reload actions")});

    Connection mirela = enterAs(world, MIRELA);
    const uint16_t letterClientId = 215;
    const int slot = openBackpackAndFind(mirela, {letterClientId})[0];
    ASSERT_GE(slot, 0) << "no letter in Mirela's backpack";
    ASSERT_TRUE(useInBackpack(mirela, slot, letterClientId));
    EXPECT_TRUE(world.server().waitFor("script stopped: it ran past 20000000 instructions", 10000))
        << world.server().output();

    ASSERT_TRUE(mirela.sendBody(say("still here")));
    const Body heard = BodyWriter().str("Mirela").u8(1).body();
    EXPECT_TRUE(waitForPacket(mirela, [&](const Body& body) { return contains(body, heard); }).size() > 0);
    Connection brann = enterAs(world, BRANN);
    const ServerRun run = world.server().stop();
    EXPECT_EQ(run.exitCode, 0) << run.out;
}

/*
 * Checks how a script object turns a Lua configuration file into typed members and keyed reads,
 * and what it keeps when a file is missing, broken or reloaded. The fixture gives every test a
 * temporary directory; tests write Lua text there, pass the path to OpenFile and then compare
 * members and getGlobal results. Members reflect the last load that succeeded, so OpenFile has to
 * come before those checks. Other tests use a bare Lua state for the table helpers and the
 * libraries, and the last one reads and reloads from several threads.
 */
#include "luascript.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test writes its files into a directory of its own.
class LuaScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / "luascript_XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so the string must be mutable and
        // holds the directory's real name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Truncates, so a second write under the default name replaces the first text. The returned
    // temporary lives until the full expression ends, which covers the OpenFile calls that use its
    // c_str().
    std::string write(const std::string& text, const std::string& name = "config.lua")
    {
        const std::string path = (dir / name).string();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        return path;
    }

    std::filesystem::path dir;
};

// Gives tests the object's own state, as the script classes have it.
class ExposedScript : public LuaScript {
public:
    lua_State* state() { return luaState; }
};

} // namespace

TEST_F(LuaScriptTest, TypedReadsOfCachedKeys)
{
    struct Case {
        const char* file;
        std::function<std::string(LuaScript&)> read;
        std::string expected;
    };
    auto protect = [](LuaScript& s) { return std::to_string(s.accessprotect); };
    auto datadir = [](LuaScript& s) { return s.datadir; };
    auto capsystem = [](LuaScript& s) { return std::string(s.capsystem ? "on" : "off"); };
    // Numbers lose their fraction towards zero (-2.9 gives -2) and are held to the int range, so
    // 1e12 gives INT_MAX. Text that reads as a number counts as one, hex and blanks included: "
    // 0x10 " gives 16. The other kinds tried here, the NaN of 0/0 among them, fall back to 3. Only
    // the exact text yes switches capsystem on; the boolean true does not.
    const std::vector<Case> cases = {
        {"accessprotect = \"5\"", protect, "5"},
        {"accessprotect = 2.9", protect, "2"},
        {"accessprotect = -2.9", protect, "-2"},
        {"accessprotect = \" 0x10 \"", protect, "16"},
        {"accessprotect = {}", protect, "3"},
        {"accessprotect = true", protect, "3"},
        {"accessprotect = function() end", protect, "3"},
        {"accessprotect = \"five\"", protect, "3"},
        {"accessprotect = 1e12", protect, std::to_string(INT_MAX)},
        {"accessprotect = -1e12", protect, std::to_string(INT_MIN)},
        {"accessprotect = 0/0", protect, "3"},
        {"", protect, "3"},
        {"datadir = 5", datadir, "5"},
        {"datadir = 2.5", datadir, "2.5"},
        {"datadir = \"data/\"", datadir, "data/"},
        {"datadir = {}", datadir, ""},
        {"capsystem = true", capsystem, "off"},
        {"capsystem = \"yes\"", capsystem, "on"},
        {"capsystem = \"Yes\"", capsystem, "off"},
        {"", capsystem, "off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        LuaScript script;
        ASSERT_TRUE(script.OpenFile(write(c.file).c_str()));
        EXPECT_EQ(c.read(script), c.expected);
    }
}

TEST_F(LuaScriptTest, EmptyTablesGiveDefaults)
{
    LuaScript script;
    ASSERT_TRUE(script.OpenFile(write("rodmana = {} wandmana = {} rodrange = {} wandrange = {}\n"
                                      "vocations = {} promoted_vocations = {}\n")
                                    .c_str()));
    const int mana[5] = {2, 3, 5, 8, 13};
    const int range[5] = {4, 3, 2, 1, 3};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(script.rodmana[i], mana[i]);
        EXPECT_EQ(script.wandmana[i], mana[i]);
        EXPECT_EQ(script.rodrange[i], range[i]);
        EXPECT_EQ(script.wandrange[i], range[i]);
        EXPECT_EQ(script.vocations[i], "");
        EXPECT_EQ(script.promoted_vocations[i], "");
    }
    EXPECT_FALSE(script.learnspells);
    EXPECT_FALSE(script.queuepremmy);
    EXPECT_EQ(script.managerexp, 4200);
    EXPECT_EQ(script.managertemplex, 160);
    EXPECT_EQ(script.managerslot10, 3322);
    EXPECT_EQ(script.accessreport, 2);
    EXPECT_EQ(script.diebless5promo, 2);
    EXPECT_EQ(script.diebless0promo, 7);
    EXPECT_EQ(script.bluerobe, 20);
    EXPECT_EQ(script.banunjust, 6);
}

TEST_F(LuaScriptTest, TableElements)
{
    LuaScript script;
    // Each element has its own default: {7} sets index 0 and leaves 3, 5, 8 and 13 behind it. An
    // element that is present but not numeric gives 0 instead of the default, as "x" does, and
    // "12abc" keeps its leading 12. Lua's element 1 lands at index 0 for the numbers but at index
    // 1 for vocations.
    ASSERT_TRUE(script.OpenFile(write("rodmana = {7} wandmana = {\"x\"} rodrange = {2.9, \"12abc\", 1e20}\n"
                                      "vocations = {\"Sorcerer\", 5}\n"
                                      "promoted_vocations = {\"Master\\0Sorcerer\"}\n")
                                    .c_str()));
    EXPECT_EQ(script.rodmana[0], 7);
    EXPECT_EQ(script.rodmana[1], 3);
    EXPECT_EQ(script.rodmana[2], 5);
    EXPECT_EQ(script.rodmana[3], 8);
    EXPECT_EQ(script.rodmana[4], 13);
    EXPECT_EQ(script.wandmana[0], 0);
    EXPECT_EQ(script.wandmana[1], 3);
    EXPECT_EQ(script.rodrange[0], 2);
    EXPECT_EQ(script.rodrange[1], 12);
    EXPECT_EQ(script.rodrange[2], 1); // "1e+20" as atoi reads it
    EXPECT_EQ(script.vocations[0], "");
    EXPECT_EQ(script.vocations[1], "Sorcerer");
    EXPECT_EQ(script.vocations[2], "5");
    EXPECT_EQ(script.vocations[3], "");
    EXPECT_EQ(script.promoted_vocations[1], "Master");
}

TEST_F(LuaScriptTest, MinuteKeysAreKeptInMilliseconds)
{
    LuaScript script;
    ASSERT_TRUE(script.OpenFile(write("hittime = 2 whitetime = 0.5 fragtime = 100000").c_str()));
    // Minutes are cut to whole numbers before the multiplication by 60000: 2 gives 120000, while
    // 0.5 gives 0 and not 30000. 100000 minutes would be 6000000000 ms, past INT_MAX, and are held
    // at that limit.
    EXPECT_EQ(script.hittime, 120000);
    EXPECT_EQ(script.whitetime, 0);
    EXPECT_EQ(script.redtime, 300 * 60000);
    EXPECT_EQ(script.fragtime, INT_MAX);
}

TEST_F(LuaScriptTest, FilesThatDoNotRunFail)
{
    LuaScript script;
    EXPECT_FALSE(script.OpenFile((dir / "missing.lua").string().c_str()));
    EXPECT_FALSE(script.OpenFile(write("accessprotect = = 4").c_str()));
    // The assignment has already run when the call to an undefined function fails, yet the 4 must
    // not show up in the reads below.
    EXPECT_FALSE(script.OpenFile(write("accessprotect = 4 error_here()").c_str()));
    // The configuration's state offers no library at all.
    EXPECT_FALSE(script.OpenFile(write("accessprotect = math.floor(4.5)").c_str()));
    EXPECT_FALSE(script.OpenFile(write("print(1)").c_str()));
    // No load has succeeded yet, so a keyed read gives the caller's fallback 9 and the member
    // still holds 0, not the default 3 that a successful load sets.
    EXPECT_EQ(script.getGlobalNumber("accessprotect", 9), 9);
    EXPECT_EQ(script.accessprotect, 0);
}

TEST_F(LuaScriptTest, FailedReloadKeepsThePreviousConfiguration)
{
    LuaScript script;
    ASSERT_TRUE(script.OpenFile(write("accessprotect = 5 datadir = \"old/\" extra = 11").c_str()));
    EXPECT_FALSE(script.OpenFile(write("accessprotect = 6 datadir = \"new/\" extra = ").c_str()));
    EXPECT_EQ(script.accessprotect, 5);
    EXPECT_EQ(script.datadir, "old/");
    EXPECT_EQ(script.getGlobalNumber("extra", 0), 11);
    EXPECT_EQ(script.getGlobalString("datadir", ""), "old/");

    // Unlike the syntax error above, this file runs and assigns 7 and 12 before it fails, so the
    // new values must not reach the state still in use.
    EXPECT_FALSE(script.OpenFile(write("accessprotect = 7 extra = 12 error_here()").c_str()));
    EXPECT_EQ(script.accessprotect, 5);
    EXPECT_EQ(script.getGlobalNumber("extra", 0), 11);

    // A successful load replaces everything: keys the new file leaves out go to their defaults
    // instead of keeping old/ and 11.
    ASSERT_TRUE(script.OpenFile(write("accessprotect = 8").c_str()));
    EXPECT_EQ(script.accessprotect, 8);
    EXPECT_EQ(script.datadir, "");
    EXPECT_EQ(script.getGlobalNumber("extra", 0), 0);
}

TEST_F(LuaScriptTest, ReadsLeaveTheStackAsItWas)
{
    ExposedScript script;
    ASSERT_TRUE(script.OpenFile(write("number = 4 text = \"a\" list = {1}").c_str()));
    lua_State* L = script.state();
    // A marker value makes the starting depth nonzero, so a read that pops too much shows up as
    // well as one that leaves something behind.
    lua_pushnumber(L, 1);
    const int top = lua_gettop(L);
    // A read that leaked even one slot per call would leave a million entries here.
    for (int i = 0; i < 1000000; ++i) {
        if (script.getGlobalNumber("missing", 3) != 3) {
            FAIL() << "missing key read as a value";
        }
    }
    EXPECT_EQ(lua_gettop(L), top);
    script.getGlobalNumber("number", 0);
    script.getGlobalString("text", "");
    script.getGlobalString("missing", "");
    script.getGlobalStringField("list", 1, "");
    script.getGlobalStringField("number", 1, "");
    script.getGlobalStringField("missing", 1, "");
    EXPECT_EQ(lua_gettop(L), top);
}

TEST_F(LuaScriptTest, ReadsByKey)
{
    LuaScript script;
    ASSERT_TRUE(script.OpenFile(write("zero = \"a\\0b\" list = {\"a\\0b\", 2.5}\n"
                                      "number = 5 text = \"x\" flag = true\n")
                                    .c_str()));
    // The length 3 is needed because the literal has a zero byte inside. A global string keeps all
    // three bytes, while the table element below stops at the zero and gives a.
    EXPECT_EQ(script.getGlobalString("zero", ""), std::string("a\0b", 3));
    EXPECT_EQ(script.getGlobalString("flag", "d"), "d");
    EXPECT_EQ(script.getGlobalStringField("list", 1, "d"), "a");
    EXPECT_EQ(script.getGlobalStringField("list", 2, "d"), "2.5");
    EXPECT_EQ(script.getGlobalStringField("list", 3, "d"), "d");
    // Element reads of a global that is no table give the default.
    EXPECT_EQ(script.getGlobalStringField("missing", 1, "d"), "d");
    EXPECT_EQ(script.getGlobalStringField("number", 1, "d"), "d");
    EXPECT_EQ(script.getGlobalStringField("text", 1, "d"), "d");
    EXPECT_EQ(script.getGlobalStringField("flag", 1, "d"), "d");

    EXPECT_EQ(script.setGlobalNumber("number", 42), 1);
    EXPECT_EQ(script.getGlobalNumber("number", 0), 42);
    EXPECT_EQ(script.setGlobalNumber("fresh", -7), 1);
    EXPECT_EQ(script.getGlobalString("fresh", ""), "-7");
    EXPECT_EQ(script.setGlobalString("text", "y"), 0);
    EXPECT_EQ(script.getGlobalString("text", ""), "x");

    LuaScript empty;
    EXPECT_EQ(empty.getGlobalNumber("number", 3), 3);
    EXPECT_EQ(empty.getGlobalString("text", "d"), "d");
    EXPECT_EQ(empty.getGlobalStringField("list", 1, "d"), "d");
}

TEST_F(LuaScriptTest, FieldsOfTheTableOnTop)
{
    lua_State* L = lua_open();
    ASSERT_NE(L, nullptr);
    lua_newtable(L);
    LuaScript::setField(L, "x", 160);
    LuaScript::setField(L, "y", -54);
    EXPECT_EQ(lua_gettop(L), 1);
    EXPECT_EQ(LuaScript::getField(L, "x"), 160);
    EXPECT_EQ(LuaScript::getField(L, "y"), -54);
    EXPECT_EQ(LuaScript::getField(L, "z"), 0);
    lua_pushstring(L, "no number");
    // The value is on top with the table below it at -2; lua_setfield pops the value, which leaves
    // the table on top for getField.
    lua_setfield(L, -2, "name");
    EXPECT_EQ(LuaScript::getField(L, "name"), 0);
    EXPECT_EQ(lua_gettop(L), 1);
    lua_close(L);

    ExposedScript script;
    ASSERT_TRUE(script.OpenFile(write("").c_str()));
    lua_newtable(script.state());
    script.setField("z", 7);
    EXPECT_EQ(script.getField("z"), 7);
    EXPECT_EQ(lua_gettop(script.state()), 1);
}

TEST(LuaScriptLibraries, ScriptStatesGetTheirLibraries)
{
    lua_State* L = lua_open();
    ASSERT_TRUE(luaOpenScriptLibraries(L));
    EXPECT_EQ(lua_gettop(L), 0);
    // A missing function would put nil into the joined text, and a missing library table would
    // raise an error, so the call would not return 0.
    ASSERT_EQ(luaL_dostring(L, "return type(print) .. type(math.floor) .. type(string.format) .. "
                               "type(io.write) .. type(os.time) .. type(package.loadlib)"),
              0);
    EXPECT_STREQ(lua_tostring(L, -1), "functionfunctionfunctionfunctionfunctionfunction");
    lua_close(L);
}

TEST_F(LuaScriptTest, ConcurrentReadsAndReloads)
{
    LuaScript script;
    const std::string path = write("accessprotect = 4 datadir = \"data/\" rodmana = {\"6\"}");
    ASSERT_TRUE(script.OpenFile(path.c_str()));
    // The file never changes, so any other value means a reader saw a load in progress. Threads
    // only set this flag; the check waits until all have joined.
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                if (script.getGlobalNumber("accessprotect", 0) != 4 ||
                    script.getGlobalString("datadir", "") != "data/" ||
                    script.getGlobalStringField("rodmana", 1, "") != "6") {
                    wrong = true;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            script.OpenFile(path.c_str());
            // rodmana is a plain member read without an accessor, so the thread holds the object's
            // lock while it looks.
            std::lock_guard<std::recursive_mutex> guard(script.getLock());
            if (script.rodmana[0] != 6) {
                wrong = true;
            }
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(wrong);
}

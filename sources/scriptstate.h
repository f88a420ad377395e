// The layer every script state of the server stands on (spells now; the
// non-player characters and the item actions use it too): one interpreter
// with the script libraries, a file runner that reports what went wrong, the
// owning object kept where a script cannot reach it, bounded readers of a
// called function's arguments, and the guard that keeps C++ exceptions out
// of the interpreter's frames.
#ifndef QM_SCRIPTSTATE_H
#define QM_SCRIPTSTATE_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "lua50.h"
#include "position.h"

class ScriptState {
public:
    // Opens a fresh state with base, math, string, io, os and package.
    ScriptState();
    virtual ~ScriptState();
    ScriptState(const ScriptState&) = delete;
    ScriptState& operator=(const ScriptState&) = delete;

    // Null when the state could not be opened.
    lua_State* state() const { return luaState; }

    enum class RunResult { Missing, Broken, Failed, Ran };
    // Runs a script file in the state. A file that cannot be opened for
    // reading is Missing, silently; a file that does not compile is Broken
    // and one that fails while it runs is Failed, each printing its Lua
    // message on standard error (what a failed file defined before the
    // error stays). The stack is as before.
    RunResult runFile(const std::string& path);
    // The same, but a file that is Missing or Broken prints nothing: why is
    // given in problem instead, as scriptFileProblem words it ("no such
    // file", "line 3: '=' expected near 'x'").
    RunResult runFile(const std::string& path, std::string& problem);

    // Keeps the owner as a light userdata in the interpreter's registry,
    // where scripts cannot change it, and sets the global of that name to an
    // inert number for scripts that look at it.
    void setOwner(void* owner, const char* globalName);
    // The owner kept by setOwner, or null.
    static void* getOwner(lua_State* L);

    // Registers a C function as a global.
    void registerFunction(const char* name, lua_CFunction function);

    // A full garbage collection in every open script state: for a driver
    // that must see each run give back what it took (the fuzz targets'
    // leak check), since the collector would otherwise free a run's garbage
    // during a later one. Caller holds the game lock.
    static void collectAllGarbage();

    // The most interpreter instructions one call (or one script file run)
    // may take: far more than any sane script needs, so that only a script
    // that never returns (`while true do end`) meets it, and the world,
    // which waits for the call under its lock, goes on.
    static constexpr int INSTRUCTION_BOUND = 20'000'000;
    // lua_pcall under the instruction bound: a call that runs past it ends
    // with a Lua error (its message on the stack, as for any error), and,
    // with reportRunaway, the message is printed on standard error as
    // "Lua error: " and the message.
    static int boundedCall(lua_State* L, int argumentCount, int resultCount, bool reportRunaway = true);

    // boundedCall for the server's call of a script's function (an item's
    // use, a spell's cast): every error, a missing function and the bound's
    // included, is printed on standard error as "Lua error: " and the
    // message, followed by the function and the script file, since an error
    // raised by a server function carries no place of its own. The message
    // stays on the stack, as for boundedCall.
    int reportedCall(const char* function, int argumentCount, int resultCount);

protected:
    // runFile without a word: the Lua message, or why the file is Missing.
    RunResult runQuietly(const std::string& path, std::string& message);

    lua_State* luaState = nullptr;
    // The script file the state runs, named in reportedCall's lines.
    std::string scriptFile;
};

// A Lua message about a script file as a problem of that file: "line 3:
// '=' expected near 'x'" for a message that begins with the file's place
// ("data/x.lua:3: ", the chunk name Lua shortens for a long path), the
// message itself otherwise.
std::string scriptFileProblem(const std::string& message, const std::string& path);

// Raised by the readers for an argument of the wrong shape; scriptCall
// turns it into a Lua error once every C++ object of the call is gone.
class ScriptArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The arguments of one call of a registered function, read from the last
// one on: each read takes the value at the top and removes it. Nothing below
// the call's own arguments is ever read; a value missing there reads as nil
// (0, false or ""). Numbers are truncated toward zero and saturated to the
// width asked for; NaN reads as 0.
class ScriptArgs {
public:
    explicit ScriptArgs(lua_State* L) : L(L) {}

    int left() const { return lua_gettop(L); }
    double popNumber();
    int32_t popInt();
    uint32_t popU32();
    uint16_t popU16();
    uint8_t popU8();
    // A Lua truth value: only false and nil (or nothing) are false.
    bool popBool();
    std::string popString();
    // A table with x, y and z read by name (missing ones read 0). Anything
    // else raises an argument error.
    Position popPosition();
    // Raises an argument error unless the top value is a table; the table
    // stays on the stack.
    void expectTable(const char* what);
    // Removes the top value.
    void drop();

    // Number conversions shared by the readers.
    static int32_t toInt(double value);
    static uint32_t toU32(double value);
    static uint16_t toU16(double value);
    static uint8_t toU8(double value);

private:
    lua_State* L;
};

// Runs body(L) for a registered function: its answer is the number of
// results it pushed. A C++ exception (an argument error included) becomes a
// Lua error raised after the body's frame is gone, so no destructor is ever
// skipped by the interpreter's jump.
int scriptCall(lua_State* L, int (*body)(lua_State*));

#endif

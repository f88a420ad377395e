/*
 * Runs Lua files and functions under an instruction bound and turns their errors into result
 * codes. Both runFile forms go through runQuietly, which loads and runs the chunk inside
 * lua_cpcall; calls to single functions go through boundedCall. Native functions find their C++
 * owner through the registry and pop their arguments from the stack, last one first, while
 * scriptCall turns C++ exceptions into Lua errors. The objects share one table of open states,
 * guarded by openStatesLock, which collectAllGarbage walks.
 */
#include "scriptstate.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>

namespace {

// Its address is the registry key of a state's owner.
const char ownerKey = 0;

// A file to run, and whether it compiled.
struct ChunkRun {
    const char* path;
    bool compiled;
};

// Runs inside lua_cpcall, with the ChunkRun as its only argument. A load error is raised again
// with the message luaL_loadfile left on the stack, so it reaches runQuietly the same way as a
// runtime error.
int runLoadedChunk(lua_State* L)
{
    ChunkRun* run = static_cast<ChunkRun*>(lua_touserdata(L, 1));
    if (luaL_loadfile(L, run->path) != 0)
        return lua_error(L);
    // Set between loading and calling: an error before this point makes the result Broken, one
    // after it Failed.
    run->compiled = true;
    lua_call(L, 0, 0);
    return 0;
}

// Whether the bound ended the current call on this thread.
thread_local bool runawayStopped = false;

void stopRunaway(lua_State* L, lua_Debug* /*where*/)
{
    // Set first, because luaL_error does not return.
    runawayStopped = true;
    luaL_error(L, "script stopped: it ran past %d instructions", ScriptState::INSTRUCTION_BOUND);
}

// Sets the instruction bound for one call and gives back whatever hook was
// set before (a nested call of the same state), so the outer call stays
// bounded too.
class InstructionBound {
public:
    explicit InstructionBound(lua_State* state)
        : L(state), hook(lua_gethook(state)), mask(lua_gethookmask(state)), count(lua_gethookcount(state)),
          stopped(runawayStopped)
    {
        // Cleared so that this call is judged by its own run; the destructor puts the outer call's
        // flag back.
        runawayStopped = false;
        lua_sethook(L, stopRunaway, LUA_MASKCOUNT, ScriptState::INSTRUCTION_BOUND);
    }
    ~InstructionBound()
    {
        lua_sethook(L, hook, mask, count);
        runawayStopped = stopped;
    }
    InstructionBound(const InstructionBound&) = delete;
    InstructionBound& operator=(const InstructionBound&) = delete;

private:
    lua_State* L;
    lua_Hook hook;
    int mask;
    int count;
    bool stopped;
};

template <class T>
T saturate(double value)
{
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    // Out-of-range values stop at the limits: for uint8_t, 300 gives 255 and -5 gives 0.
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    if (value <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    return static_cast<T>(value);
}

// Every script state object, for collectAllGarbage, with the bytes its
// interpreter held after its last collection: a state whose count did not
// change since has nothing to collect. Kept by object, since a script class
// may close its interpreter early (a script that has no file). Never
// destroyed: states held by globals close during the exit, after any local
// static would go.
std::mutex openStatesLock;
std::map<ScriptState*, int>& openStates()
{
    static std::map<ScriptState*, int>* const states = new std::map<ScriptState*, int>;
    return *states;
}

int bytesInUse(lua_State* state)
{
    // Lua gives whole kilobytes and the remaining bytes separately: 3 and 200 make 3272.
    return lua_gc(state, LUA_GCCOUNT, 0) * 1024 + lua_gc(state, LUA_GCCOUNTB, 0);
}

} // namespace

ScriptState::ScriptState() : luaState(lua_open())
{
    // Without its libraries the interpreter is given up, and the null luaState makes runFile
    // return Failed and registerFunction and setOwner do nothing.
    if (luaState && !luaOpenScriptLibraries(luaState)) {
        lua_close(luaState);
        luaState = nullptr;
    }
    std::lock_guard<std::mutex> guard(openStatesLock);
    // No byte count is negative, so -1 makes the first collectAllGarbage collect this state.
    openStates()[this] = -1;
}

ScriptState::~ScriptState()
{
    {
        // The entry goes before the interpreter closes, so collectAllGarbage cannot reach a closed
        // one. The block releases the lock before lua_close runs.
        std::lock_guard<std::mutex> guard(openStatesLock);
        openStates().erase(this);
    }
    if (luaState)
        lua_close(luaState);
}

void ScriptState::collectAllGarbage()
{
    std::lock_guard<std::mutex> guard(openStatesLock);
    for (auto& [script, held] : openStates()) {
        lua_State* state = script->luaState;
        if (state && bytesInUse(state) != held) {
            lua_gc(state, LUA_GCCOLLECT, 0);
            // Measured again after collecting, so the next round compares against what survived.
            held = bytesInUse(state);
        }
    }
}

ScriptState::RunResult ScriptState::runFile(const std::string& path)
{
    std::string message;
    // A missing file is not printed here; the caller learns of it from the result alone.
    const RunResult result = runQuietly(path, message);
    if (result == RunResult::Broken || result == RunResult::Failed)
        std::cerr << "Lua error: " << message << std::endl;
    return result;
}

ScriptState::RunResult ScriptState::runFile(const std::string& path, std::string& problem)
{
    std::string message;
    const RunResult result = runQuietly(path, message);
    // Missing and Broken are described in problem, but a runtime failure goes to the console and
    // leaves it empty. An empty problem therefore does not mean that the script ran.
    problem.clear();
    if (result == RunResult::Missing)
        problem = message;
    else if (result == RunResult::Broken)
        problem = scriptFileProblem(message, path);
    else if (result == RunResult::Failed)
        std::cerr << "Lua error: " << message << std::endl;
    return result;
}

ScriptState::RunResult ScriptState::runQuietly(const std::string& path, std::string& message)
{
    if (!luaState)
        return RunResult::Failed;
    // Opened once just to tell a missing or unreadable file from one that does not compile;
    // luaL_loadfile opens it again by path.
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        std::fclose(file);
    } else {
        // Copied at once, since later library calls may change errno.
        const int error = errno;
        message = error == ENOENT ? "no such file" : std::string("cannot be read: ") + std::strerror(error);
        return RunResult::Missing;
    }
    const int top = lua_gettop(luaState);
    // Under lua_cpcall, so that even a failed allocation while loading is
    // an error code rather than the end of the process.
    ChunkRun run{path.c_str(), false};
    int failed = 0;
    {
        const InstructionBound bound(luaState);
        failed = lua_cpcall(luaState, runLoadedChunk, &run);
    }
    if (failed != 0) {
        const char* text = lua_tostring(luaState, -1);
        // Copied before lua_settop drops the error value, after which Lua may free its text.
        message = text ? text : "(no message)";
    }
    lua_settop(luaState, top);
    if (failed == 0)
        return RunResult::Ran;
    return run.compiled ? RunResult::Failed : RunResult::Broken;
}

void ScriptState::setOwner(void* owner, const char* globalName)
{
    if (!luaState)
        return;
    // The address of ownerKey is unique in the process, so no script key can collide with it. The
    // global named globalName merely gets the number 0.
    lua_pushlightuserdata(luaState, const_cast<char*>(&ownerKey));
    lua_pushlightuserdata(luaState, owner);
    lua_rawset(luaState, LUA_REGISTRYINDEX);
    lua_pushstring(luaState, globalName);
    lua_pushnumber(luaState, 0);
    lua_rawset(luaState, LUA_GLOBALSINDEX);
}

void* ScriptState::getOwner(lua_State* L)
{
    lua_pushlightuserdata(L, const_cast<char*>(&ownerKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    // Null when setOwner was never called for this interpreter. The registry is shared by its
    // coroutines, so L may be one of them.
    void* owner = lua_islightuserdata(L, -1) ? lua_touserdata(L, -1) : nullptr;
    lua_pop(L, 1);
    return owner;
}

// Expects the function and its arguments on the stack, as lua_pcall does. On failure the error
// value stays on top for the caller to read and pop, whether or not it was printed here.
int ScriptState::boundedCall(lua_State* L, int argumentCount, int resultCount, bool reportRunaway)
{
    int result = 0;
    bool runaway = false;
    {
        const InstructionBound bound(L);
        result = lua_pcall(L, argumentCount, resultCount, 0);
        // Read inside the block, because the end of bound restores the outer flag. The result
        // counts too: a script can catch the bound's error with its own pcall and still finish
        // normally.
        runaway = result != 0 && runawayStopped;
    }
    if (runaway && reportRunaway) {
        const char* message = lua_tostring(L, -1);
        std::cerr << "Lua error: " << (message ? message : "(error object is not a string)") << std::endl;
    }
    return result;
}

int ScriptState::reportedCall(const char* function, int argumentCount, int resultCount)
{
    // Passes false so that a runaway is printed once, below, with the function and file named.
    const int result = boundedCall(luaState, argumentCount, resultCount, false);
    if (result != 0) {
        const char* message = lua_tostring(luaState, -1);
        std::cerr << "Lua error: " << (message ? message : "(error object is not a string)") << " (in " << function
                  << " of " << scriptFile << ")" << std::endl;
    }
    return result;
}

void ScriptState::registerFunction(const char* name, lua_CFunction function)
{
    if (!luaState)
        return;
    lua_pushstring(luaState, name);
    lua_pushcfunction(luaState, function);
    lua_rawset(luaState, LUA_GLOBALSINDEX);
}

std::string scriptFileProblem(const std::string& message, const std::string& path)
{
    // The first place Lua gives, "<chunk>:<line>: ".
    for (size_t colon = message.find(':'); colon != std::string::npos; colon = message.find(':', colon + 1)) {
        size_t end = colon + 1;
        while (end < message.size() && message[end] >= '0' && message[end] <= '9')
            ++end;
        // Passes over colons that are not followed by digits and ": ", such as the one after a
        // drive letter.
        if (end == colon + 1 || message.compare(end, 2, ": ") != 0)
            continue;
        const std::string chunk = message.substr(0, colon);
        // Lua cuts a long chunk name to "..." and its tail, so the part after the dots is compared
        // with the end of path.
        const bool shortened = chunk.rfind("...", 0) == 0 && chunk.size() > 3 && path.size() >= chunk.size() - 3 &&
                               path.compare(path.size() - (chunk.size() - 3), chunk.size() - 3, chunk, 3) == 0;
        // The place lies in another file, whose name the reader needs, so nothing is cut.
        if (chunk != path && !shortened)
            return message;
        return "line " + message.substr(colon + 1, end - colon - 1) + ": " + message.substr(end + 2);
    }
    return message;
}

int32_t ScriptArgs::toInt(double value) { return saturate<int32_t>(value); }
uint32_t ScriptArgs::toU32(double value) { return saturate<uint32_t>(value); }
uint16_t ScriptArgs::toU16(double value) { return saturate<uint16_t>(value); }
uint8_t ScriptArgs::toU8(double value) { return saturate<uint8_t>(value); }

double ScriptArgs::popNumber()
{
    if (lua_gettop(L) == 0)
        return 0;
    // lua_tonumber reads numbers and numeric texts; anything else is 0.
    const double value = lua_tonumber(L, -1);
    lua_pop(L, 1);
    // Fractions are cut toward zero: -2.7 gives -2. Infinities pass through and are limited by the
    // saturating conversions.
    return std::isnan(value) ? 0 : std::trunc(value);
}

int32_t ScriptArgs::popInt() { return toInt(popNumber()); }
uint32_t ScriptArgs::popU32() { return toU32(popNumber()); }
uint16_t ScriptArgs::popU16() { return toU16(popNumber()); }
uint8_t ScriptArgs::popU8() { return toU8(popNumber()); }

bool ScriptArgs::popBool()
{
    if (lua_gettop(L) == 0)
        return false;
    const bool value = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return value;
}

std::string ScriptArgs::popString()
{
    if (lua_gettop(L) == 0)
        return "";
    size_t length = 0;
    // Numbers count as strings here and are converted. The explicit length keeps zero bytes inside
    // the text.
    const char* text = lua_isstring(L, -1) ? lua_tolstring(L, -1, &length) : nullptr;
    std::string value = text ? std::string(text, length) : std::string();
    lua_pop(L, 1);
    return value;
}

void ScriptArgs::expectTable(const char* what)
{
    // Leaves the table on the stack for the caller; the exception becomes a Lua error when the
    // function runs under scriptCall.
    if (lua_gettop(L) == 0 || !lua_istable(L, -1))
        throw ScriptArgumentError(std::string(what) + " must be a table");
}

Position ScriptArgs::popPosition()
{
    expectTable("a position");
    Position pos;
    const char* names[] = {"x", "y", "z"};
    int values[3] = {};
    for (int i = 0; i < 3; ++i) {
        lua_pushstring(L, names[i]);
        // The key is on top, so the table is at -2; lua_rawget replaces the key with the field's
        // value. A missing or non-numeric field counts as 0.
        lua_rawget(L, -2);
        values[i] = toInt(lua_isnumber(L, -1) ? std::trunc(lua_tonumber(L, -1)) : 0);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    pos.x = values[0];
    pos.y = values[1];
    pos.z = values[2];
    return pos;
}

void ScriptArgs::drop()
{
    if (lua_gettop(L) > 0)
        lua_pop(L, 1);
}

int scriptCall(lua_State* L, int (*body)(lua_State*))
{
    // A plain array, because luaL_error may jump out without running destructors and a std::string
    // would leak. Longer texts are cut to 255 characters; the initial text serves exceptions not
    // derived from std::exception.
    char message[256] = "error in a server function";
    try {
        return body(L);
    } catch (const std::exception& error) {
        std::snprintf(message, sizeof message, "%s", error.what());
    } catch (...) {
    }
    // Raised outside the handlers, so the caught exception is already destroyed when Lua leaves
    // this function.
    return luaL_error(L, "%s", message);
}

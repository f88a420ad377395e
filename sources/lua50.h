// The embedded interpreter: Lua 5.1 under the Lua 5.0 names the server uses.
#ifndef QUELLMARK_LUA50_H
#define QUELLMARK_LUA50_H

extern "C" {
#include <lua.h>
#include <lualib.h>
#include <lauxlib.h>
}

// lua.h of 5.1 keeps lua_open and lua_strlen for compatibility; define them
// only where a build of the headers leaves them out.
#ifndef lua_open
#define lua_open() luaL_newstate()
#endif
#ifndef lua_strlen
#define lua_strlen(L, i) lua_objlen(L, (i))
#endif
#ifndef lua_dofile
#define lua_dofile(L, filename) luaL_dofile(L, filename)
#endif

namespace quellmark_lua_detail {

// Runs inside lua_cpcall, so that a failure while opening (out of memory)
// becomes an error code instead of a panic that ends the process.
inline int openScriptLibraries(lua_State* L)
{
    // 5.1 openers must be called as Lua functions (io sets up its own
    // environment), not as plain C calls.
    static const luaL_Reg libraries[] = {
        {"", luaopen_base},
        {LUA_MATHLIBNAME, luaopen_math},
        {LUA_STRLIBNAME, luaopen_string},
        {LUA_IOLIBNAME, luaopen_io},
        {LUA_OSLIBNAME, luaopen_os},
        {LUA_LOADLIBNAME, luaopen_package},
    };
    for (const luaL_Reg& library : libraries) {
        lua_pushcfunction(L, library.func);
        lua_pushstring(L, library.name);
        lua_call(L, 1, 0);
    }
    return 0;
}

} // namespace quellmark_lua_detail

// Opens the libraries a script state offers its scripts: base, math, string,
// io, os (5.0's io carried os) and package (5.0's loadlib). Returns false when
// the state could not take them; the stack is left as it was either way.
inline bool luaOpenScriptLibraries(lua_State* L)
{
    if (L == nullptr) {
        return false;
    }
    if (lua_cpcall(L, quellmark_lua_detail::openScriptLibraries, nullptr) != 0) {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

#endif

// The part of the Lua 5.1 C API that luahost uses, declared here because the
// module never links against Lua: every entry point is looked up by name in a
// runtime library chosen at run time (see runtime_library.cc).
#ifndef LUAHOST_LUA_API_H_
#define LUAHOST_LUA_API_H_

#include <cstddef>
#include <cstdint>

extern "C" {
struct lua_State;
typedef int (*lua_CFunction)(lua_State* L);
typedef void* (*lua_Alloc)(void* ud, void* ptr, std::size_t osize, std::size_t nsize);
// lua_Integer is ptrdiff_t in Lua 5.1: 32 bits on ia32, 64 bits on x64.
typedef std::ptrdiff_t lua_Integer;
typedef double lua_Number;
struct luaL_Reg {
  const char* name;
  lua_CFunction func;
};
// Only `event`, its first field, is read; Lua owns the rest.
struct lua_Debug {
  int event;
};
typedef void (*lua_Hook)(lua_State* L, lua_Debug* ar);
}

namespace luahost {

constexpr int LUA_GLOBALSINDEX = -10002;
constexpr int LUA_MULTRET = -1;
constexpr int LUA_MINSTACK = 20;

constexpr int LUA_HOOKCALL = 0;
constexpr int LUA_MASKCALL = 1 << LUA_HOOKCALL;
constexpr int LUA_MASKLINE = 1 << 2;
constexpr int LUA_MASKCOUNT = 1 << 3;

enum LuaType : int {
  LUA_TNONE = -1,
  LUA_TNIL = 0,
  LUA_TBOOLEAN = 1,
  LUA_TLIGHTUSERDATA = 2,
  LUA_TNUMBER = 3,
  LUA_TSTRING = 4,
  LUA_TTABLE = 5,
  LUA_TFUNCTION = 6,
  LUA_TUSERDATA = 7,
  LUA_TTHREAD = 8,
};

// The 26 entry points of a runtime library, in slot order: the five extension
// functions, then the Lua 5.1 API. Every slot is one pointer wide.
struct LuaApi {
  int (*mountROMFS)(const char* image, const char* mountPoint);
  int (*umountROMFS)(const char* mountPoint);
  int (*initVROOTUnicode)(const std::uint16_t* path);  // must be exported; never called
  int (*initVROOTUTF8)(const char* path);
  void (*resetScore)();

  void (*lua_call)(lua_State* L, int nargs, int nresults);
  void (*lua_close)(lua_State* L);
  void (*lua_getfield)(lua_State* L, int index, const char* key);
  int (*lua_gettop)(lua_State* L);
  int (*luaL_error)(lua_State* L, const char* format, ...);
  int (*lua_next)(lua_State* L, int index);
  int (*lua_pcall)(lua_State* L, int nargs, int nresults, int errfunc);
  void (*lua_pushinteger)(lua_State* L, lua_Integer n);
  void (*lua_pushnil)(lua_State* L);
  void (*lua_pushstring)(lua_State* L, const char* s);
  void (*lua_pushvalue)(lua_State* L, int index);
  void (*lua_remove)(lua_State* L, int index);
  void (*lua_settop)(lua_State* L, int index);
  int (*lua_toboolean)(lua_State* L, int index);
  const char* (*lua_tolstring)(lua_State* L, int index, std::size_t* len);
  lua_Number (*lua_tonumber)(lua_State* L, int index);
  int (*lua_type)(lua_State* L, int index);
  int (*luaL_loadstring)(lua_State* L, const char* s);
  lua_State* (*luaL_newstate)();
  void (*luaL_openlibs)(lua_State* L);
  void (*luaL_register)(lua_State* L, const char* libname, const luaL_Reg* l);
};

static_assert(sizeof(LuaApi) == 26 * sizeof(void*), "LuaApi holds 26 pointer-sized slots");

using LuaToPointer = const void* (*)(lua_State* L, int index);
using LuaCheckStack = int (*)(lua_State* L, int extra);
using LuaSetHook = int (*)(lua_State* L, lua_Hook func, int mask, int count);
using LuaGetHook = lua_Hook (*)(lua_State* L);
using LuaToThread = lua_State* (*)(lua_State* L, int index);
using LuaToCFunction = lua_CFunction (*)(lua_State* L, int index);
using LuaGetAllocF = lua_Alloc (*)(lua_State* L, void** ud);
using LuaSetAllocF = void (*)(lua_State* L, lua_Alloc f, void* ud);
using LuaPushLString = void (*)(lua_State* L, const char* s, std::size_t length);
using LuaGc = int (*)(lua_State* L, int what, int data);
// The runtime's own: 1 when a root was ever asked for in its session.
using IsSessionConfined = int (*)();

// lua_gc's requests for the memory that the state holds, in KiB and the bytes
// beyond them, and for a full collection.
constexpr int LUA_GCCOUNT = 3;
constexpr int LUA_GCCOUNTB = 4;
constexpr int LUA_GCCOLLECT = 2;

// Exports that a runtime library may lack, outside LuaApi (which must be
// complete); each is null when absent. Looked up once, with the library, by
// ResolveOptionalApi, the one place that lists them.
struct OptionalLuaApi {
  LuaToPointer lua_topointer = nullptr;
  LuaCheckStack lua_checkstack = nullptr;
  // The time limit and the end of a run whose environment goes away.
  LuaSetHook lua_sethook = nullptr;
  // Coroutines made before a watched run get luahost's hook when it resumes
  // them (coroutine_guard.cc), with lua_pushcclosure of the interop exports.
  LuaGetHook lua_gethook = nullptr;
  LuaToThread lua_tothread = nullptr;
  LuaToCFunction lua_tocfunction = nullptr;
  // The memory limit, which also needs lua_gc for the bytes in use.
  LuaGetAllocF lua_getallocf = nullptr;
  LuaSetAllocF lua_setallocf = nullptr;
  LuaPushLString lua_pushlstring = nullptr;
  LuaGc lua_gc = nullptr;
  // Whether the session is confined, so that _luajs stays shut in a sandbox
  // whichever object of the process asked for the root (eval_bridge.cc).
  IsSessionConfined isSessionConfined = nullptr;
};

}  // namespace luahost

#endif  // LUAHOST_LUA_API_H_

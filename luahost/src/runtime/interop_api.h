// The Lua API functions beyond the 26 that set, get, run, call and callAll
// need: pushing values of every type, tables, C closures with a block of
// their own, registry references and the chunk loader that takes a length.
// They are looked up as the optional exports are; a runtime that lacks any of
// them keeps dostring, and the five methods name what is missing.
#ifndef LUAHOST_INTEROP_API_H_
#define LUAHOST_INTEROP_API_H_

#include <cstddef>
#include <string>

#include "runtime/lua_api.h"
#include "runtime/runtime_library.h"

namespace luahost {

struct InteropLuaApi {
  void (*lua_pushnumber)(lua_State* L, lua_Number n) = nullptr;
  void (*lua_pushboolean)(lua_State* L, int b) = nullptr;
  void* (*lua_touserdata)(lua_State* L, int index) = nullptr;
  void (*lua_createtable)(lua_State* L, int narr, int nrec) = nullptr;
  void (*lua_rawset)(lua_State* L, int index) = nullptr;
  void (*lua_rawseti)(lua_State* L, int index, int n) = nullptr;
  void (*lua_rawgeti)(lua_State* L, int index, int n) = nullptr;
  void (*lua_gettable)(lua_State* L, int index) = nullptr;
  void (*lua_settable)(lua_State* L, int index) = nullptr;
  void (*lua_setfield)(lua_State* L, int index, const char* k) = nullptr;
  void (*lua_pushcclosure)(lua_State* L, lua_CFunction fn, int n) = nullptr;
  void* (*lua_newuserdata)(lua_State* L, std::size_t size) = nullptr;
  int (*lua_setmetatable)(lua_State* L, int index) = nullptr;
  int (*lua_error)(lua_State* L) = nullptr;
  std::size_t (*lua_objlen)(lua_State* L, int index) = nullptr;
  int (*luaL_ref)(lua_State* L, int t) = nullptr;
  void (*luaL_unref)(lua_State* L, int t, int ref) = nullptr;
  int (*luaL_loadbuffer)(lua_State* L, const char* buff, std::size_t sz, const char* name) = nullptr;
  // Of the optional exports that dostring uses when it can, these are needed.
  LuaPushLString lua_pushlstring = nullptr;
  LuaCheckStack lua_checkstack = nullptr;
  LuaToPointer lua_topointer = nullptr;
};

// Fills the record from the library; `missing` gets the names it lacks,
// separated by ", " (empty when it has them all).
InteropLuaApi ResolveInteropApi(LibraryHandle library, std::string& missing);

}  // namespace luahost

#endif  // LUAHOST_INTEROP_API_H_

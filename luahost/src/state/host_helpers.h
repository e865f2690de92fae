// Helpers that the host keeps in the registry of every Lua state it creates.
// They let the host run the steps that can raise a Lua error (calling a
// script's tostring, allocating, growing the stack) inside lua_pcall, since
// the bound API has no way to push a C function of its own: luaL_register into
// the registry table is the one way there is.
#ifndef LUAHOST_HOST_HELPERS_H_
#define LUAHOST_HOST_HELPERS_H_

#include <cstddef>

#include "runtime/lua_api.h"
#include "state/registry_keys.h"

namespace luahost {

class RunScope;

// Adds the helpers to the registry of a new state; leaves the stack as it was.
void InstallHostHelpers(const LuaApi& api, lua_State* L);

// Makes room for `slots` more values on the stack, growing it inside a
// protected call. False when the library lacks lua_checkstack or the stack
// cannot grow. Needs the scope of the script run that L belongs to.
bool ReserveStackSlots(const LuaApi& api, lua_State* L, int slots);

// A full garbage collection inside a protected call, where the __gc
// metamethods that it runs may raise. Needs lua_gc and an active run.
void CollectGarbageProtected(const LuaApi& api, lua_State* L);

// Pushes a copy of the length bytes of text. Returns false when the copy could
// not be made: the error value that the allocation raised lies on the stack
// instead. Needs the script run that L belongs to.
bool PushTextProtected(RunScope& run, lua_State* L, const char* bytes, std::size_t length);

}  // namespace luahost

#endif  // LUAHOST_HOST_HELPERS_H_

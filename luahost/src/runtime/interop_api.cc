#include "runtime/interop_api.h"

#include <cstring>

namespace luahost {

namespace {

struct Entry {
  const char* name;
  std::size_t offset;
};

#define LUAHOST_INTEROP(name) \
  { #name, offsetof(InteropLuaApi, name) }

constexpr Entry kInteropEntries[] = {
    LUAHOST_INTEROP(lua_pushnumber),   LUAHOST_INTEROP(lua_pushboolean),  LUAHOST_INTEROP(lua_touserdata),
    LUAHOST_INTEROP(lua_createtable),  LUAHOST_INTEROP(lua_rawset),       LUAHOST_INTEROP(lua_rawseti),
    LUAHOST_INTEROP(lua_rawgeti),      LUAHOST_INTEROP(lua_gettable),     LUAHOST_INTEROP(lua_settable),
    LUAHOST_INTEROP(lua_setfield),     LUAHOST_INTEROP(lua_pushcclosure), LUAHOST_INTEROP(lua_newuserdata),
    LUAHOST_INTEROP(lua_setmetatable), LUAHOST_INTEROP(lua_error),        LUAHOST_INTEROP(lua_objlen),
    LUAHOST_INTEROP(luaL_ref),         LUAHOST_INTEROP(luaL_unref),       LUAHOST_INTEROP(luaL_loadbuffer),
    LUAHOST_INTEROP(lua_pushlstring),  LUAHOST_INTEROP(lua_checkstack),   LUAHOST_INTEROP(lua_topointer),
};

#undef LUAHOST_INTEROP

static_assert(sizeof(InteropLuaApi) == sizeof(kInteropEntries) / sizeof(Entry) * sizeof(void*),
              "every export of the interop record has its entry, one pointer wide");

}  // namespace

InteropLuaApi ResolveInteropApi(LibraryHandle library, std::string& missing) {
  InteropLuaApi api;
  missing.clear();
  for (const Entry& entry : kInteropEntries) {
    void* address = FindExport(library, entry.name);
    std::memcpy(reinterpret_cast<char*>(&api) + entry.offset, &address, sizeof address);
    if (address != nullptr) continue;
    if (!missing.empty()) missing += ", ";
    missing += entry.name;
  }
  return api;
}

}  // namespace luahost

#include "runtime/runtime_library.h"

#include <cstddef>
#include <cstring>

namespace luahost {

namespace {

struct Entry {
  const char* name;
  std::size_t offset;
};

#define LUAHOST_SLOT(name) \
  { #name, offsetof(LuaApi, name) }

// Lookup order; the slot each address goes to is given by its offset.
constexpr Entry kExtensionEntries[] = {
    LUAHOST_SLOT(mountROMFS),    LUAHOST_SLOT(umountROMFS), LUAHOST_SLOT(initVROOTUnicode),
    LUAHOST_SLOT(initVROOTUTF8), LUAHOST_SLOT(resetScore),
};

// luaL_error sits in slot 10 but is looked up 17th, after lua_type.
constexpr Entry kLuaApiEntries[] = {
    LUAHOST_SLOT(lua_call),        LUAHOST_SLOT(lua_close),     LUAHOST_SLOT(lua_getfield),
    LUAHOST_SLOT(lua_gettop),      LUAHOST_SLOT(lua_next),      LUAHOST_SLOT(lua_pcall),
    LUAHOST_SLOT(lua_pushinteger), LUAHOST_SLOT(lua_pushnil),   LUAHOST_SLOT(lua_pushstring),
    LUAHOST_SLOT(lua_pushvalue),   LUAHOST_SLOT(lua_remove),    LUAHOST_SLOT(lua_settop),
    LUAHOST_SLOT(lua_toboolean),   LUAHOST_SLOT(lua_tolstring), LUAHOST_SLOT(lua_tonumber),
    LUAHOST_SLOT(lua_type),        LUAHOST_SLOT(luaL_error),    LUAHOST_SLOT(luaL_loadstring),
    LUAHOST_SLOT(luaL_newstate),   LUAHOST_SLOT(luaL_openlibs), LUAHOST_SLOT(luaL_register),
};

#undef LUAHOST_SLOT

#define LUAHOST_OPTIONAL(name) \
  { #name, offsetof(OptionalLuaApi, name) }

constexpr Entry kOptionalEntries[] = {
    LUAHOST_OPTIONAL(lua_topointer), LUAHOST_OPTIONAL(lua_checkstack),    LUAHOST_OPTIONAL(lua_pushlstring),
    LUAHOST_OPTIONAL(lua_sethook),   LUAHOST_OPTIONAL(lua_getallocf),     LUAHOST_OPTIONAL(lua_setallocf),
    LUAHOST_OPTIONAL(lua_gc),        LUAHOST_OPTIONAL(isSessionConfined), LUAHOST_OPTIONAL(lua_gethook),
    LUAHOST_OPTIONAL(lua_tothread),  LUAHOST_OPTIONAL(lua_tocfunction),
};

#undef LUAHOST_OPTIONAL

static_assert(sizeof(OptionalLuaApi) == sizeof(kOptionalEntries) / sizeof(Entry) * sizeof(void*),
              "every optional export has its entry, one pointer wide");

static_assert(sizeof(kExtensionEntries) / sizeof(Entry) == 5, "five extension entry points");
static_assert(sizeof(kLuaApiEntries) / sizeof(Entry) == 21, "21 Lua API entry points");

template <std::size_t N>
bool Resolve(LibraryHandle library, const Entry (&entries)[N], LuaApi& api) {
  for (const Entry& entry : entries) {
    void* address = FindExport(library, entry.name);
    // Every slot is one pointer wide (static_assert in lua_api.h).
    std::memcpy(reinterpret_cast<char*>(&api) + entry.offset, &address, sizeof address);
    if (address == nullptr) return false;
  }
  return true;
}

}  // namespace

std::size_t Utf16Length(const char* utf8, std::size_t length) {
  // Lead bytes of four-byte sequences (U+10000 and up) need a surrogate pair;
  // continuation bytes add nothing. The text comes from V8 and is well formed.
  std::size_t units = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(utf8[i]);
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

bool ResolveExtensions(LibraryHandle library, LuaApi& api) {
  return Resolve(library, kExtensionEntries, api);
}

bool ResolveLuaApi(LibraryHandle library, LuaApi& api) {
  return Resolve(library, kLuaApiEntries, api);
}

// Every optional export is in kOptionalEntries: one more is one more line
// there and one more member of OptionalLuaApi.
OptionalLuaApi ResolveOptionalApi(LibraryHandle library) {
  OptionalLuaApi optional;
  for (const Entry& entry : kOptionalEntries) {
    void* address = FindExport(library, entry.name);
    std::memcpy(reinterpret_cast<char*>(&optional) + entry.offset, &address, sizeof address);
  }
  return optional;
}

LibraryHandle LoadRuntimeLibrary(const std::string& path, LuaApi& api) {
  // An embedded NUL ends the path.
  const std::size_t length = std::strlen(path.c_str());
  LibraryHandle library = OpenLibrary(path.c_str(), length);
  if (library == nullptr) return nullptr;
  if (!ResolveExtensions(library, api) || !ResolveLuaApi(library, api)) {
    CloseLibrary(library);
    return nullptr;
  }
  return library;
}

}  // namespace luahost

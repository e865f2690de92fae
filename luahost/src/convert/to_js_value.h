// Turning the Lua value at a stack position into a JavaScript value.
#ifndef LUAHOST_TO_JS_VALUE_H_
#define LUAHOST_TO_JS_VALUE_H_

#include <node_api.h>

#include "runtime/lua_api.h"

namespace luahost {

// How deep tables nest before the conversion stops descending. A table nested
// deeper than the limit converts to `undefined`, like any other value that has
// no JavaScript counterpart; its parent still gets the property.
//  - kFullTableDepth when the stack could be grown for it (lua_checkstack);
//  - kMinimalTableDepth otherwise: each open level holds a key and a value on
//    the Lua stack, and without lua_checkstack only the LUA_MINSTACK slots
//    that the API guarantees are known to be free.
constexpr int kFullTableDepth = 200;
constexpr int kMinimalTableDepth = (LUA_MINSTACK - 2) / 2;
constexpr int kStackSlotsForFullDepth = 2 * kFullTableDepth + 2;

// Without lua_topointer a table met again cannot be recognised, so a walk is
// bounded by a number of table entries instead: once it is spent, the tables
// being walked keep the properties set so far and get no more.
constexpr unsigned kEntryBudgetWithoutIdentity = 1u << 16;

struct ConversionSupport {
  // Optional: with it, every table converts once, and a table met again
  // (shared, or containing itself) gives the same JavaScript object.
  LuaToPointer lua_topointer = nullptr;
  int maxTableDepth = kMinimalTableDepth;
};

// Leaves the Lua stack as it was on success; on failure the status is that of
// the failed Node-API call (last error info, or a pending exception, intact),
// and an unfinished walk may have left values on the stack.
napi_status ToJsValue(const LuaApi& api, lua_State* L, napi_env env, int position, bool stringsAsBytes,
                      const ConversionSupport& support, napi_value* result);

}  // namespace luahost

#endif  // LUAHOST_TO_JS_VALUE_H_

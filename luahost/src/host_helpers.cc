#include "host_helpers.h"

#include "active_run.h"
#include "lua_object.h"
#include "output_bridge.h"

namespace luahost {

namespace {

// Arguments for the helpers that take a C value, set just before the
// lua_pcall that runs them and read first thing by the helper, so a nested
// run started by whatever the helper calls cannot change them under it. Only
// the thread that holds the script lock runs helpers.
const char* g_textToPush = nullptr;

const LuaApi* ActiveApi() {
  return g_activeObject != nullptr ? &g_activeObject->api : nullptr;
}

int ReportFailure(lua_State* L) {
  return ForwardLuaOutput(L, kStderrChannel);
}

LuaCheckStack FindCheckStack() {
  if (g_activeObject == nullptr) return nullptr;
  return g_activeObject->optional.lua_checkstack;
}

int ReserveStack(lua_State* L) {
  const LuaApi* api = ActiveApi();
  const LuaCheckStack checkStack = FindCheckStack();
  if (api == nullptr) return 0;
  const int slots = static_cast<int>(api->lua_tonumber(L, 1));
  api->lua_pushinteger(L, checkStack != nullptr && checkStack(L, slots) != 0 ? 1 : 0);
  return 1;
}

int PushText(lua_State* L) {
  const char* text = g_textToPush;
  const LuaApi* api = ActiveApi();
  if (api == nullptr || text == nullptr) return 0;
  api->lua_pushstring(L, text);
  return 1;
}

const luaL_Reg kHelpers[] = {
    {kReportFailureKey, ReportFailure},
    {kReserveStackKey, ReserveStack},
    {kPushTextKey, PushText},
    {nullptr, nullptr},
};

}  // namespace

void InstallHostHelpers(const LuaApi& api, lua_State* L) {
  const int top = api.lua_gettop(L);
  api.lua_pushvalue(L, LUA_REGISTRYINDEX);                  // registry
  api.luaL_register(L, nullptr, kHelpers);                  // registry
  api.lua_settop(L, top);
}

bool ReserveStackSlots(const LuaApi& api, lua_State* L, int slots) {
  const LuaCheckStack checkStack = FindCheckStack();
  if (checkStack == nullptr) return false;
  const int top = api.lua_gettop(L);
  api.lua_getfield(L, LUA_REGISTRYINDEX, kReserveStackKey);
  // The helper's own frame starts two slots higher.
  api.lua_pushinteger(L, slots + 2);
  const bool grown = api.lua_pcall(L, 1, 1, 0) == 0 && api.lua_tonumber(L, -1) == 1;
  api.lua_settop(L, top);
  // With the memory there, this call has nothing to allocate and cannot
  // raise; it also lifts this frame's limit, which API-checking builds test.
  return grown && checkStack(L, slots) != 0;
}

bool PushTextProtected(const LuaApi& api, lua_State* L, const char* text) {
  g_textToPush = text;
  api.lua_getfield(L, LUA_REGISTRYINDEX, kPushTextKey);
  const bool pushed = api.lua_pcall(L, 0, 1, 0) == 0;
  g_textToPush = nullptr;
  return pushed;
}

}  // namespace luahost

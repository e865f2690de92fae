#include "state/host_helpers.h"

#include "bridges/output_bridge.h"
#include "object/lua_object.h"
#include "state/run_scope.h"

namespace luahost {

namespace {

const LuaApi* ActiveApi() {
  const RunScope* const run = RunScope::Current();
  return run != nullptr ? &run->api() : nullptr;
}

int ReportFailure(lua_State* L) {
  return ForwardLuaOutput(L, kStderrChannel);
}

LuaCheckStack FindCheckStack() {
  const RunScope* const run = RunScope::Current();
  return run != nullptr ? run->object().optional.lua_checkstack : nullptr;
}

int ReserveStack(lua_State* L) {
  const LuaApi* api = ActiveApi();
  const LuaCheckStack checkStack = FindCheckStack();
  if (api == nullptr) return 0;
  const int slots = static_cast<int>(api->lua_tonumber(L, 1));
  api->lua_pushinteger(L, checkStack != nullptr && checkStack(L, slots) != 0 ? 1 : 0);
  return 1;
}

// With lua_pushlstring the whole text goes, zero bytes included; a library
// without it gets the text up to its first zero byte.
int PushText(lua_State* L) {
  RunScope* const run = RunScope::Current();
  const char* bytes = nullptr;
  std::size_t length = 0;
  if (run == nullptr || !run->TakeTextToPush(&bytes, &length)) return 0;
  const LuaPushLString pushLString = run->object().optional.lua_pushlstring;
  if (pushLString != nullptr) {
    pushLString(L, bytes, length);
  } else {
    run->api().lua_pushstring(L, bytes);
  }
  return 1;
}

int Collect(lua_State* L) {
  const RunScope* const run = RunScope::Current();
  const LuaGc gc = run != nullptr ? run->object().optional.lua_gc : nullptr;
  if (gc != nullptr) gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

const luaL_Reg kHelpers[] = {
    {kReportFailureKey, ReportFailure},
    {kReserveStackKey, ReserveStack},
    {kPushTextKey, PushText},
    {kCollectKey, Collect},
    {nullptr, nullptr},
};

}  // namespace

void InstallHostHelpers(const LuaApi& api, lua_State* L) {
  const int top = api.lua_gettop(L);
  api.lua_pushvalue(L, LUA_REGISTRYINDEX);  // registry
  api.luaL_register(L, nullptr, kHelpers);  // registry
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

void CollectGarbageProtected(const LuaApi& api, lua_State* L) {
  const int top = api.lua_gettop(L);
  api.lua_getfield(L, LUA_REGISTRYINDEX, kCollectKey);
  api.lua_pcall(L, 0, 0, 0);
  api.lua_settop(L, top);
}

bool PushTextProtected(RunScope& run, lua_State* L, const char* bytes, std::size_t length) {
  const LuaApi& api = run.api();
  api.lua_getfield(L, LUA_REGISTRYINDEX, kPushTextKey);
  run.SetTextToPush(bytes, length);
  const bool pushed = api.lua_pcall(L, 0, 1, 0) == 0;
  run.SetTextToPush(nullptr, 0);
  return pushed;
}

}  // namespace luahost

#include "state/coroutine_guard.h"

#include "interop/interop_state.h"
#include "object/lua_object.h"
#include "state/run_limits.h"
#include "state/run_scope.h"

namespace luahost {

namespace {

constexpr int UpvalueIndex(int i) {
  return LUA_GLOBALSINDEX - i;
}

// Each guard calls the stock C function as a plain C call, in its own frame:
// the stock function sees the guard's arguments and upvalues, and its errors
// name the same caller and argument as the stock function's own call would.
// Nothing with a destructor is alive here: the stock functions raise.
LuaObject* RunningObject() {
  const RunScope* const scope = RunScope::Innermost();
  return scope != nullptr ? &scope->object() : nullptr;
}

// Upvalue 1: the stock coroutine.resume.
int GuardedResume(lua_State* L) {
  LuaObject* const object = RunningObject();
  if (object == nullptr) return 0;
  const OptionalLuaApi& optional = object->optional;
  WatchResumedCoroutine(*object, optional.lua_tothread(L, 1));
  return optional.lua_tocfunction(L, UpvalueIndex(1))(L);
}

// What coroutine.wrap returns. Upvalue 1: the coroutine, where the stock
// function that it runs finds it; upvalue 2: a function that the stock wrap
// made, whose C function runs the coroutine.
int CallWrapped(lua_State* L) {
  LuaObject* const object = RunningObject();
  if (object == nullptr) return 0;
  const OptionalLuaApi& optional = object->optional;
  WatchResumedCoroutine(*object, optional.lua_tothread(L, UpvalueIndex(1)));
  return optional.lua_tocfunction(L, UpvalueIndex(2))(L);
}

// Upvalue 1: the stock coroutine.create; upvalue 2 as for CallWrapped. Makes
// the coroutine as the stock wrap does (its refusal names 'wrap' and the
// argument), then the function that runs it.
int GuardedWrap(lua_State* L) {
  LuaObject* const object = RunningObject();
  if (object == nullptr) return 0;
  const OptionalLuaApi& optional = object->optional;
  optional.lua_tocfunction(L, UpvalueIndex(1))(L);
  object->api.lua_pushvalue(L, UpvalueIndex(2));
  object->interop->api.lua_pushcclosure(L, CallWrapped, 2);
  return 1;
}

bool HasGuardExports(const LuaObject& object) {
  const OptionalLuaApi& optional = object.optional;
  return optional.lua_sethook != nullptr && optional.lua_gethook != nullptr &&
         optional.lua_tothread != nullptr && optional.lua_tocfunction != nullptr &&
         object.interop != nullptr && object.interop->api.lua_pushcclosure != nullptr &&
         object.interop->api.lua_setfield != nullptr;
}

// Pushes the C function in field name of the table at table (an absolute
// index), or returns false with the stack as it was.
bool PushStockCFunction(const LuaObject& object, lua_State* L, int table, const char* name) {
  object.api.lua_getfield(L, table, name);
  if (object.api.lua_type(L, -1) == LUA_TFUNCTION && object.optional.lua_tocfunction(L, -1) != nullptr) {
    return true;
  }
  object.api.lua_settop(L, -2);
  return false;
}

}  // namespace

void GuardCoroutineResumes(const LuaObject& object, lua_State* L) {
  if (!HasGuardExports(object)) return;
  const LuaApi& api = object.api;
  const InteropLuaApi& interop = object.interop->api;
  const int top = api.lua_gettop(L);
  api.lua_getfield(L, LUA_GLOBALSINDEX, "coroutine");
  const int table = top + 1;
  if (api.lua_type(L, table) != LUA_TTABLE || !PushStockCFunction(object, L, table, "create") ||
      !PushStockCFunction(object, L, table, "wrap") || !PushStockCFunction(object, L, table, "resume")) {
    return api.lua_settop(L, top);
  }
  // coroutine, create, wrap, resume. A function that the stock wrap made
  // gives the C function that runs a wrapped coroutine.
  api.lua_pushvalue(L, -2);
  if (api.luaL_loadstring(L, "") != 0) return api.lua_settop(L, top);
  api.lua_call(L, 1, 1);
  api.lua_remove(L, -3);
  // coroutine, create, resume, sample
  api.lua_pushvalue(L, -2);
  interop.lua_pushcclosure(L, GuardedResume, 1);
  interop.lua_setfield(L, table, "resume");
  api.lua_remove(L, -2);
  // coroutine, create, sample
  interop.lua_pushcclosure(L, GuardedWrap, 2);
  interop.lua_setfield(L, table, "wrap");
  api.lua_settop(L, top);
}

}  // namespace luahost

// Every key that luahost keeps in the registry of a Lua state it creates, in
// one place, so that no two parts pick the same one. Each holds what its
// comment says from the state's creation on; the helpers are functions,
// called with the arguments in brackets.
#ifndef LUAHOST_REGISTRY_KEYS_H_
#define LUAHOST_REGISTRY_KEYS_H_

namespace luahost {

constexpr int LUA_REGISTRYINDEX = -10000;

// host_helpers.h
// (error value): sends it on "asynchronous-luastderr" as _luastderr would.
constexpr const char* kReportFailureKey = "luahost.reportFailure";
// (slots): grows the stack by that many slots; returns 1 if it could.
constexpr const char* kReserveStackKey = "luahost.reserveStack";
// (): pushes the text that PushTextProtected handed over through the run.
constexpr const char* kPushTextKey = "luahost.pushText";
// (): a full garbage collection.
constexpr const char* kCollectKey = "luahost.collect";

// run_limits.cc
// The state's own `error`, kept before any script could replace it.
constexpr const char* kErrorKey = "luahost.error";
// The stock debug.sethook and debug.getregistry, behind luahost's guards.
constexpr const char* kStockSetHookKey = "luahost.sethook";
constexpr const char* kStockGetRegistryKey = "luahost.getregistry";

// The value-passing methods (interop_call.h, lua_function_handle.h, js_function.h)
// (function): keeps it and returns its reference.
constexpr const char* kKeepFunctionKey = "luahost.keepFunction";
// The metatable of the userdata that carries a JavaScript function.
constexpr const char* kJsFunctionMetatableKey = "luahost.jsFunction";
// (): pushes the values planned for a call or a set.
constexpr const char* kPushValuesKey = "luahost.pushValues";
// The message handler of the methods' calls, and the traceback it keeps.
constexpr const char* kOnErrorKey = "luahost.onError";
constexpr const char* kTracebackKey = "luahost.traceback";

}  // namespace luahost

#endif  // LUAHOST_REGISTRY_KEYS_H_

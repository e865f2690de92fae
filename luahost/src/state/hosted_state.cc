#include "state/hosted_state.h"

#include <chrono>
#include <new>

#include "bridges/eval_bridge.h"
#include "bridges/output_bridge.h"
#include "interop/interop_state.h"
#include "object/lua_object.h"
#include "state/coroutine_guard.h"
#include "state/host_helpers.h"
#include "state/run_limits.h"
#include "state/run_scope.h"

namespace luahost {

namespace {

const luaL_Reg kBridges[] = {
    {"_luastdout", LuaStdout}, {"_luastderr", LuaStderr}, {"_luastdwarn", LuaStdwarn},
    {"_luajs", LuaJs},         {nullptr, nullptr},
};

constexpr const char* kShutdownChunk = "do system.shutdown() end";

// How long the close of an ending environment waits for another thread's run
// to give the lock back, which that run's own limit bounds.
constexpr std::chrono::milliseconds kEndingLockWait{100};

// Smaller changes wait for a later run, so that a run that allocates little
// (most of them) makes no call into the engine. A fresh state with the
// standard libraries holds more than this, so every object that ran a script
// is reported.
constexpr std::int64_t kReportStep = 16 * 1024;

}  // namespace

HostedState::HostedState(const LuaObject& object, lua_State* L)
    : L_(L), env_(object.Env()), optional_(object.optional) {}

HostedState::~HostedState() {
  std::int64_t total = 0;
  if (reportedMemory_ != 0) napi_adjust_external_memory(env_, -reportedMemory_, &total);
}

std::unique_ptr<HostedState> HostedState::Open(LuaObject& object) {
  const LuaApi& api = object.api;
  lua_State* const L = api.luaL_newstate();
  if (L == nullptr) return nullptr;
  std::unique_ptr<HostedState> hosted(new (std::nothrow) HostedState(object, L));
  if (hosted == nullptr) {
    api.lua_close(L);
    return nullptr;
  }
  hosted->allocator_.InstallOn(object.optional, L);
  api.luaL_openlibs(L);
  GuardHookFunctions(api, L);
  GuardCoroutineResumes(object, L);
  api.luaL_register(L, "_G", kBridges);
  InstallHostHelpers(api, L);
  KeepErrorFunction(api, L);
  InstallInteropHelpers(object, L);
  return hosted;
}

// Whatever Lua code runs here (the chunk, __gc metamethods) must find no
// script run in progress: the bridges would otherwise serve it with the
// running object's entry points and environment, which may belong to another
// library or, for a run on another thread, to another environment. The scope
// takes the lock (re-entered inside a run on this thread) and hides the
// published run until the state is closed.
//
// The close runs under the object's time limit, and in an environment that is
// ending, under one already reached (run_limits.h). There, the lock is waited
// for only briefly.
bool HostedState::Close(LuaObject& object, bool runShutdown) {
  const LuaApi& api = object.api;
  LockWait wait;
  if (EnvironmentEnding(env_)) {
    wait.bounded = true;
    wait.deadline = LimitClock::now() + kEndingLockWait;
  }
  const RunScope closing(object, wait);
  if (!closing.locked()) return false;
  BeginCloseLimits(object, env_, closing.outer() != nullptr ? &closing.outer()->object() : nullptr);
  // Errors of the shutdown chunk (a runtime without `system`, say) are ignored.
  if (runShutdown && api.luaL_loadstring(L_, kShutdownChunk) == 0) api.lua_pcall(L_, 0, LUA_MULTRET, 0);
  api.lua_close(L_);
  EndCloseLimits(object);
  return true;
}

std::int64_t HostedState::MemoryInUse() const {
  if (allocator_.counts()) return static_cast<std::int64_t>(allocator_.used());
  // Counting raises no error and runs no collection.
  if (optional_.lua_gc != nullptr)
    return static_cast<std::int64_t>(optional_.lua_gc(L_, LUA_GCCOUNT, 0)) * 1024;
  return -1;
}

void HostedState::ReportMemory() {
  const std::int64_t bytes = MemoryInUse();
  if (bytes < 0) return;
  const std::int64_t change = bytes - reportedMemory_;
  if (change > -kReportStep && change < kReportStep) return;
  std::int64_t total = 0;
  if (napi_adjust_external_memory(env_, change, &total) == napi_ok) reportedMemory_ = bytes;
}

}  // namespace luahost

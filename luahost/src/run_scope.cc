#include "run_scope.h"

#include "lua_object.h"
#include "script_lock.h"

namespace luahost {

namespace {

// The innermost scope. Written only by the thread that holds the script lock,
// as it enters and leaves a scope.
RunScope* g_innermostScope = nullptr;

}  // namespace

RunScope::RunScope(LuaObject& object, napi_env env)
    : object_(object), env_(env) {
  ScriptLock::Enter();
  outer_ = g_innermostScope;
  g_innermostScope = this;
  ++object_.activeRuns;
}

RunScope::RunScope(LuaObject& object) : RunScope(object, nullptr) {}

RunScope::~RunScope() {
  --object_.activeRuns;
  g_innermostScope = outer_;
  ScriptLock::Leave();
}

RunScope* RunScope::Current() {
  RunScope* const innermost = g_innermostScope;
  return innermost != nullptr && innermost->env_ != nullptr ? innermost : nullptr;
}

RunScope* RunScope::Innermost() {
  return g_innermostScope;
}

const LuaApi& RunScope::api() const {
  return object_.api;
}

void RunScope::SetTextToPush(const char* bytes, std::size_t length) {
  textToPush_ = bytes;
  textToPushLength_ = length;
}

bool RunScope::TakeTextToPush(const char** bytes, std::size_t* length) {
  if (textToPush_ == nullptr) return false;
  *bytes = textToPush_;
  *length = textToPushLength_;
  textToPush_ = nullptr;
  return true;
}

}  // namespace luahost

// dostring: running Lua source text in the object's state, which lives across
// calls, and handing the chunk's topmost result to JavaScript.
#include <string>

#include "bridges/output_bridge.h"
#include "convert/to_js_value.h"
#include "interop/interop_state.h"
#include "object/lua_object.h"
#include "state/host_helpers.h"
#include "state/run_limits.h"
#include "state/run_scope.h"

namespace luahost {

namespace {

Napi::Value Refuse(Napi::Env env, const char* message) {
  ThrowModuleError(env, message);
  return Napi::Value();
}

// Tables convert to the full depth only where the stack can hold it; this
// needs the run's scope, as it may call into the state.
int TableDepthFor(const LuaApi& api, lua_State* L) {
  if (api.lua_type(L, -1) != LUA_TTABLE) return kMinimalTableDepth;
  return ReserveStackSlots(api, L, kStackSlotsForFullDepth) ? kFullTableDepth : kMinimalTableDepth;
}

// The topmost result. JavaScript that the conversion sets off (a setter on
// Object.prototype, say) runs inside the run: close and free stay refused,
// and so do this object's scripts, which could change the tables being walked.
napi_status ConvertResult(const RunScope& run, napi_value* result) {
  LuaObject& object = run.object();
  ConversionSupport support;
  support.lua_topointer = object.optional.lua_topointer;
  support.maxTableDepth = TableDepthFor(object.api, object.state());
  object.resultConverting = true;
  const napi_status status = ToJsValue(object.api, object.state(), run.env(), -1, true, support, result);
  object.resultConverting = false;
  return status;
}

// The chunk, the report of its failure or the conversion of its result, and
// the stack set back. Nothing here raises a Lua error or throws: the chunk
// runs under lua_pcall, and the report of its failure runs under another.
napi_status RunChunk(const RunScope& run, const char* source, const LimitSettings& settings,
                     LimitClock::time_point start, napi_value* result) {
  LuaObject& object = run.object();
  const LuaApi& api = object.api;
  lua_State* const L = object.state();
  const int savedTop = api.lua_gettop(L);
  // The limits cover the report too: it may run the error value's __tostring.
  const bool outermost = object.activeRuns == 1;
  BeginRunLimits(object, run.env(), settings, start, outermost,
                 run.outer() != nullptr ? &run.outer()->object() : nullptr);
  int status = api.luaL_loadstring(L, source);
  if (status == 0) status = api.lua_pcall(L, 0, LUA_MULTRET, 0);
  if (status != 0) {
    ReportStopAsTheError(object, L);
    ReportChunkFailure(api, L, run.env());
  }
  EndRunLimits(object, outermost);
  napi_status converted = napi_ok;
  if (status == 0 && api.lua_gettop(L) > savedTop) {
    converted = ConvertResult(run, result);
  }
  api.lua_settop(L, savedTop);
  return converted;
}

// A run that gave up waiting for the lock fails as a stopped run does.
Napi::Value ReportUnlockedRun(Napi::Env env, const LimitSettings& settings, LockOutcome outcome) {
  char buffer[96];
  ReportFailureText(
      env, LockFailureMessage(settings, outcome == LockOutcome::kPastDeadline, buffer, sizeof buffer));
  return Napi::Value();
}

// The source text as UTF-8. Texts that fit the buffer, the usual case, are
// copied by one call; a longer one is measured first, then copied. A UTF-8
// character takes at most 4 bytes, so a copy that leaves more than 4 bytes
// of the buffer unused cannot have been cut short.
class SourceText {
 public:
  explicit SourceText(const Napi::String& text) {
    std::size_t length = 0;
    const napi_status status = napi_get_value_string_utf8(text.Env(), text, fixed_, sizeof fixed_, &length);
    if (status != napi_ok) throw Napi::Error::New(text.Env());
    if (length + 4 < sizeof fixed_ - 1) {
      text_ = fixed_;
    } else {
      long_ = text.Utf8Value();
      text_ = long_.c_str();
    }
  }
  SourceText(const SourceText&) = delete;
  SourceText& operator=(const SourceText&) = delete;

  const char* c_str() const { return text_; }

 private:
  char fixed_[1024];
  std::string long_;
  const char* text_ = nullptr;
};

}  // namespace

Napi::Value LuaObject::DoString(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Before the argument checks: a first call with a bad argument still
  // leaves a state behind. Without a library the rules refuse the call.
  if (library != nullptr && hosted == nullptr && !OpenState()) return Refuse(env, kNoSuchDevice);
  if (Admit(*this, info, kDoStringRules) != Admission::kAdmitted) return Napi::Value();
  // luaL_loadstring reads up to the first zero byte; the rest is not run.
  const SourceText source(info[0].As<Napi::String>());
  const LimitSettings settings = limits.requested;
  if (!LimitsAreValid(settings) || !LimitsAreEnforceable(settings, optional)) {
    return Refuse(env, kInvalidArgument);
  }

  napi_value result = nullptr;
  napi_status status = napi_ok;
  // The time limit counts the wait for the lock, which another thread's run
  // may hold.
  const LimitClock::time_point start = LimitClock::now();
  {
    const RunScope run(*this, env, LockWaitFor(env, settings, start));
    if (!run.locked()) return ReportUnlockedRun(env, settings, run.outcome());
    ReleaseQueuedHandles(*this);
    status = RunChunk(run, source.c_str(), settings, start, &result);
  }
  if (status != napi_ok) throw Napi::Error::New(env);
  if (hosted != nullptr) hosted->ReportMemory();
  return result != nullptr ? Napi::Value(env, result) : Napi::Value();
}

}  // namespace luahost

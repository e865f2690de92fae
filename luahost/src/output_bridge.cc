#include "output_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "active_run.h"
#include "host_helpers.h"
#include "lua_object.h"

namespace luahost {

#define LUAHOST_OUTPUT_PREFIX(channel)                                                     \
  "(function() {  var args = [].slice.call(arguments);  var ipc = "                        \
  "require('electron').ipcRenderer;  if(ipc != null) {  ipc.send('" channel "',args)  }})("

const char kStdoutPrefix[] = LUAHOST_OUTPUT_PREFIX("asynchronous-luastdout");
const char kStderrPrefix[] = LUAHOST_OUTPUT_PREFIX("asynchronous-luastderr");
const char kStdwarnPrefix[] = LUAHOST_OUTPUT_PREFIX("asynchronous-luastdwarn");

#undef LUAHOST_OUTPUT_PREFIX

static_assert(sizeof kStdoutPrefix - 1 == 161, "stdout prefix length");
static_assert(sizeof kStderrPrefix - 1 == 161, "stderr prefix length");
static_assert(sizeof kStdwarnPrefix - 1 == 162, "stdwarn prefix length");

namespace {

constexpr const char* kNotAString = "'tostring' must return a string to 'print'";

void ClearPendingException(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value exception = nullptr;
  napi_get_and_clear_last_exception(env, &exception);
}

// "%q" writes a line feed as a backslash and a raw line feed, which JavaScript
// reads as a line continuation: the line break would be lost. Turning the pair
// into backslash and n keeps it, at the same length.
void KeepLineFeeds(char* text, std::size_t length) {
  for (std::size_t i = 0; i + 1 < length; ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] == '\n') text[i + 1] = 'n';
    ++i;  // the escaped character is never an escape itself
  }
}

// Closes the call text and runs it in env. A failure of the text (no global
// `require`, no 'electron') is cleared: the script's output is best effort,
// and nothing of it may leave an exception pending in the running dostring.
void RunOutputCall(napi_env env, const char* text) {
  const std::size_t length = std::strlen(text) + 1;
  char* script = static_cast<char*>(std::malloc(length + 1));
  if (script == nullptr) return;
  std::memcpy(script, text, length - 1);
  script[length - 1] = ')';
  script[length] = '\0';
  KeepLineFeeds(script, length);

  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) == napi_ok) {
    napi_value source = nullptr;
    napi_value result = nullptr;
    if (napi_create_string_utf8(env, script, length, &source) == napi_ok &&
        napi_run_script(env, source, &result) != napi_ok) {
      ClearPendingException(env);
    }
    ClearPendingException(env);
    napi_close_handle_scope(env, scope);
  }
  std::free(script);
}

// Pushes string.format("%q", tostring(value at index)), looking both up afresh,
// as the script may have replaced them.
void PushQuoted(const LuaApi& api, lua_State* L, int index) {
  api.lua_getfield(L, LUA_GLOBALSINDEX, "string");    // string
  api.lua_getfield(L, -1, "format");                  // string format
  api.lua_remove(L, -2);                              // format
  api.lua_pushstring(L, "%q");                        // format "%q"
  api.lua_getfield(L, LUA_GLOBALSINDEX, "tostring");  // format "%q" tostring
  api.lua_pushvalue(L, index);                        // format "%q" tostring value
  api.lua_call(L, 1, 1);                              // format "%q" text
  api.lua_call(L, 2, 1);                              // quoted
  if (api.lua_tolstring(L, -1, nullptr) == nullptr) api.luaL_error(L, kNotAString);
}

// The quoting of "%q" done natively, for error values whose own quoting failed.
std::size_t QuotedLength(const char* bytes, std::size_t length) {
  std::size_t quoted = 2;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    quoted += c == '\0' ? 4 : (c == '"' || c == '\\' || c == '\n' || c == '\r') ? 2 : 1;
  }
  return quoted;
}

char* WriteQuoted(char* out, const char* bytes, std::size_t length) {
  *out++ = '"';
  for (std::size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (c == '"' || c == '\\' || c == '\n') {
      *out++ = '\\';
      *out++ = c;
    } else if (c == '\r') {
      *out++ = '\\';
      *out++ = 'r';
    } else if (c == '\0') {
      std::memcpy(out, "\\000", 4);
      out += 4;
    } else {
      *out++ = c;
    }
  }
  *out++ = '"';
  return out;
}

const char* TypeName(int type) {
  static const char* const kNames[] = {"no",     "nil",   "boolean",  "userdata", "number",
                                       "string", "table", "function", "userdata", "thread"};
  return type >= LUA_TNONE && type <= LUA_TTHREAD ? kNames[type + 1] : "unknown";
}

// Sends the error value at -1 with no Lua call that could raise.
void SendFallbackReport(const LuaApi& api, lua_State* L, napi_env env) {
  char fixed[64];
  std::size_t length = 0;
  const int type = api.lua_type(L, -1);
  const char* bytes = type == LUA_TSTRING ? api.lua_tolstring(L, -1, &length) : nullptr;
  if (bytes == nullptr) {
    std::snprintf(fixed, sizeof fixed, "(error object is a %s value)", TypeName(type));
    bytes = fixed;
    length = std::strlen(fixed);
  }
  const std::size_t prefixLength = sizeof kStderrPrefix - 1;
  char* text = static_cast<char*>(std::malloc(prefixLength + QuotedLength(bytes, length) + 2));
  if (text == nullptr) return;
  std::memcpy(text, kStderrPrefix, prefixLength);
  char* end = WriteQuoted(text + prefixLength, bytes, length);
  end[0] = ',';
  end[1] = '\0';
  RunOutputCall(env, text);
  std::free(text);
}

}  // namespace

int ForwardLuaOutput(lua_State* L, const char* prefix) {
  if (g_activeObject == nullptr) return 0;
  if (g_activeEnv == nullptr) return 0;
  const LuaApi api = g_activeObject->api;
  const napi_env env = g_activeEnv;

  // The text grows as a Lua string: a tostring that raises then leaves
  // nothing of the host's behind.
  const int count = api.lua_gettop(L);
  api.lua_pushstring(L, prefix);                             // values text
  for (int i = 1; i <= count; ++i) {
    PushQuoted(api, L, i);                                   // values text quoted
    api.lua_getfield(L, LUA_REGISTRYINDEX, kAppendQuotedKey);  // values text quoted append
    api.lua_pushvalue(L, -3);
    api.lua_pushvalue(L, -3);                                // values text quoted append text quoted
    api.lua_call(L, 2, 1);                                   // values text quoted text'
    api.lua_remove(L, -2);
    api.lua_remove(L, -2);                                   // values text'
  }
  RunOutputCall(env, api.lua_tolstring(L, -1, nullptr));
  api.lua_settop(L, count);                                  // values
  return 0;
}

int LuaStdout(lua_State* L) {
  return ForwardLuaOutput(L, kStdoutPrefix);
}

int LuaStderr(lua_State* L) {
  return ForwardLuaOutput(L, kStderrPrefix);
}

int LuaStdwarn(lua_State* L) {
  return ForwardLuaOutput(L, kStdwarnPrefix);
}

void ReportChunkFailure(const LuaApi& api, lua_State* L, napi_env env) {
  const int top = api.lua_gettop(L);                        // ... error
  api.lua_getfield(L, LUA_REGISTRYINDEX, kReportFailureKey);  // ... error report
  api.lua_pushvalue(L, -2);                                 // ... error report error
  if (api.lua_pcall(L, 1, 0, 0) != 0) {                      // ... error failure
    api.lua_settop(L, top);                                 // ... error
    SendFallbackReport(api, L, env);
  }
  api.lua_settop(L, top);
}

}  // namespace luahost

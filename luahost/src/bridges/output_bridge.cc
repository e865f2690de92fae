#include "bridges/output_bridge.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "object/addon_data.h"
#include "object/lua_object.h"
#include "state/host_helpers.h"
#include "state/run_scope.h"

namespace luahost {

namespace {

// Compiled in the global scope, so that `require` is looked up there at every
// message, as an application's renderer expects.
#define LUAHOST_OUTPUT_FUNCTION(channel)                            \
  "(function() {  var args = [].slice.call(arguments);  var ipc = " \
  "require('electron').ipcRenderer;  if(ipc != null) {  ipc.send('" channel "',args)  }})"

const char* const kOutputFunctionTexts[kOutputChannelCount] = {
    LUAHOST_OUTPUT_FUNCTION("asynchronous-luastdout"),
    LUAHOST_OUTPUT_FUNCTION("asynchronous-luastderr"),
    LUAHOST_OUTPUT_FUNCTION("asynchronous-luastdwarn"),
};

#undef LUAHOST_OUTPUT_FUNCTION

constexpr const char* kNotAString = "'tostring' must return a string to 'print'";
constexpr std::size_t kNotDecoded = SIZE_MAX;

void ClearPendingException(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value exception = nullptr;
  napi_get_and_clear_last_exception(env, &exception);
}

// The channel's function, compiled on its first message in this environment.
// Null when it cannot be had; any exception on the way is cleared.
napi_value OutputFunction(napi_env env, OutputChannel channel) {
  void* instance = nullptr;
  if (napi_get_instance_data(env, &instance) != napi_ok || instance == nullptr) return nullptr;
  napi_ref& stored = static_cast<AddonData*>(instance)->outputCalls[channel];
  napi_value function = nullptr;
  if (stored != nullptr) {
    return napi_get_reference_value(env, stored, &function) == napi_ok ? function : nullptr;
  }
  napi_value source = nullptr;
  if (napi_create_string_utf8(env, kOutputFunctionTexts[channel], NAPI_AUTO_LENGTH, &source) != napi_ok ||
      napi_run_script(env, source, &function) != napi_ok ||
      napi_create_reference(env, function, 1, &stored) != napi_ok) {
    ClearPendingException(env);
    stored = nullptr;
    return nullptr;
  }
  return function;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `count` hex digits at text, or -1.
long ReadHex(const char* text, const char* end, int count) {
  if (end - text < count) return -1;
  long value = 0;
  for (int i = 0; i < count; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

char* WriteUtf8(char* out, unsigned long code) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

bool IsOctal(char c) {
  return c >= '0' && c <= '7';
}

// A legacy octal escape as sloppy-mode JavaScript reads it: up to three digits
// when the first is 0 to 3, up to two otherwise.
unsigned long ReadOctal(const char** text, const char* end) {
  const char* p = *text;
  const int maxDigits = *p <= '3' ? 3 : 2;
  unsigned long value = 0;
  for (int i = 0; i < maxDigits && p < end && IsOctal(*p); ++i) value = value * 8 + (*p++ - '0');
  *text = p;
  return value;
}

bool IsLineSeparatorAt(const char* p, const char* end) {
  return end - p >= 3 && p[0] == '\xE2' && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9');
}

// Decodes the escape after a backslash at *text into out; returns the new end
// of out, or null for an escape that this decoder leaves to the fallback.
char* DecodeEscape(const char** text, const char* end, char* out) {
  const char* p = *text;
  const char c = *p++;
  long code = -1;
  switch (c) {
    case 'b':
      *out++ = '\b';
      break;
    case 'f':
      *out++ = '\f';
      break;
    case 'n':
      *out++ = '\n';
      break;
    case 'r':
      *out++ = '\r';
      break;
    case 't':
      *out++ = '\t';
      break;
    case 'v':
      *out++ = '\v';
      break;
    // "%q" writes a line feed as a backslash and a raw line feed, which
    // JavaScript reads as a line continuation: the line break would be lost.
    case '\n':
      *out++ = '\n';
      break;
    case '\r':
      if (p < end && *p == '\n') ++p;  // a continuation, as JavaScript reads it
      break;
    case 'x':
      code = ReadHex(p, end, 2);
      if (code < 0) return nullptr;
      p += 2;
      out = WriteUtf8(out, static_cast<unsigned long>(code));
      break;
    case 'u':
      code = ReadHex(p, end, 4);
      if (code < 0 || (code >= 0xD800 && code <= 0xDFFF)) return nullptr;
      p += 4;
      out = WriteUtf8(out, static_cast<unsigned long>(code));
      break;
    default:
      if (IsOctal(c)) {
        --p;
        out = WriteUtf8(out, ReadOctal(&p, end));
      } else if (IsLineSeparatorAt(p - 1, end)) {
        p += 2;  // a continuation
      } else {
        *out++ = c;  // \" \\ \' and every character without a meaning of its own
      }
  }
  *text = p;
  return out;
}

// Writes the string that JavaScript reads from the double-quoted literal
// quoted[0, length) and returns its length, or kNotDecoded when the text is
// not such a literal (a replaced string.format may give anything). Never
// longer than the literal.
std::size_t DecodeQuoted(const char* quoted, std::size_t length, char* out) {
  if (length < 2 || quoted[0] != '"' || quoted[length - 1] != '"') return kNotDecoded;
  const char* p = quoted + 1;
  const char* const end = quoted + length - 1;
  char* const start = out;
  while (p < end) {
    const char c = *p++;
    if (c == '"' || c == '\n' || c == '\r') return kNotDecoded;
    if (c != '\\') {
      *out++ = c;
      continue;
    }
    if (p == end) return kNotDecoded;  // the closing quote is escaped
    out = DecodeEscape(&p, end, out);
    if (out == nullptr) return kNotDecoded;
  }
  return static_cast<std::size_t>(out - start);
}

// The JavaScript string of a quoted text, decoded into scratch (at least
// length bytes).
napi_status CreateArgument(napi_env env, const char* quoted, std::size_t length, char* scratch,
                           napi_value* result) {
  const std::size_t decoded = DecodeQuoted(quoted, length, scratch);
  if (decoded == kNotDecoded) return napi_create_string_utf8(env, quoted, length, result);
  return napi_create_string_utf8(env, scratch, decoded, result);
}

// Calls the channel's function with the arguments. A failure (no global
// `require`, no 'electron') is cleared: the script's output is best effort,
// and nothing of it may leave an exception pending in the running dostring.
// The receiver is undefined, which the function, in sloppy mode and not
// using `this`, sees as the global object.
void CallOutputFunction(napi_env env, OutputChannel channel, std::size_t argc, const napi_value* argv) {
  const napi_value function = OutputFunction(env, channel);
  napi_value receiver = nullptr;
  napi_value result = nullptr;
  if (function != nullptr && napi_get_undefined(env, &receiver) == napi_ok) {
    napi_call_function(env, receiver, function, argc, argv, &result);
  }
  ClearPendingException(env);
}

// Working memory for one message: on the stack for the usual few short
// texts, from the heap beyond that.
class MessageBuffers {
 public:
  MessageBuffers(std::size_t longest, int count)
      : scratch_(longest <= sizeof fixedScratch_ ? fixedScratch_ : static_cast<char*>(std::malloc(longest))),
        argv_(count <= kFixedArgs ? fixedArgv_
                                  : static_cast<napi_value*>(std::malloc(sizeof(napi_value) * count))) {}
  ~MessageBuffers() {
    if (scratch_ != fixedScratch_) std::free(scratch_);
    if (argv_ != fixedArgv_) std::free(argv_);
  }
  MessageBuffers(const MessageBuffers&) = delete;
  MessageBuffers& operator=(const MessageBuffers&) = delete;

  bool ok() const { return scratch_ != nullptr && argv_ != nullptr; }
  char* scratch() { return scratch_; }
  napi_value* argv() { return argv_; }

 private:
  static constexpr int kFixedArgs = 8;
  char fixedScratch_[256];
  napi_value fixedArgv_[kFixedArgs];
  char* const scratch_;
  napi_value* const argv_;
};

// Sends the quoted texts at stack indexes 1 to count. Nothing here calls into
// Lua in a way that can raise, so the buffers' destructor always runs.
void SendQuotedTexts(const LuaApi& api, lua_State* L, napi_env env, OutputChannel channel, int count) {
  std::size_t longest = 1;
  for (int i = 1; i <= count; ++i) {
    std::size_t length = 0;
    api.lua_tolstring(L, i, &length);
    if (length > longest) longest = length;
  }
  MessageBuffers buffers(longest, count);
  napi_handle_scope scope = nullptr;
  if (!buffers.ok() || napi_open_handle_scope(env, &scope) != napi_ok) return;
  napi_status status = napi_ok;
  for (int i = 1; i <= count && status == napi_ok; ++i) {
    std::size_t length = 0;
    const char* quoted = api.lua_tolstring(L, i, &length);
    status = CreateArgument(env, quoted, length, buffers.scratch(), &buffers.argv()[i - 1]);
  }
  if (status == napi_ok) {
    CallOutputFunction(env, channel, static_cast<std::size_t>(count), buffers.argv());
  } else {
    ClearPendingException(env);
  }
  napi_close_handle_scope(env, scope);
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

const char* TypeName(int type) {
  static const char* const kNames[] = {"no",     "nil",   "boolean",  "userdata", "number",
                                       "string", "table", "function", "userdata", "thread"};
  return type >= LUA_TNONE && type <= LUA_TTHREAD ? kNames[type + 1] : "unknown";
}

void SendErrorText(napi_env env, const char* bytes, std::size_t length);

// Sends the error value at -1 with no Lua call that could raise: its bytes as
// they are, which is what its quoting would have given.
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
  SendErrorText(env, bytes, length);
}

void SendErrorText(napi_env env, const char* bytes, std::size_t length) {
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  napi_value text = nullptr;
  if (napi_create_string_utf8(env, bytes, length, &text) == napi_ok) {
    CallOutputFunction(env, kStderrChannel, 1, &text);
  }
  ClearPendingException(env);
  napi_close_handle_scope(env, scope);
}

}  // namespace

int ForwardLuaOutput(lua_State* L, OutputChannel channel) {
  const RunScope* const run = RunScope::Current();
  if (run == nullptr) return 0;
  const LuaApi& api = run->api();
  const napi_env env = run->env();

  // Each value in turn gives way to its quoted text, so the stack never
  // holds more than the values and one quoting's working slots; a tostring
  // that raises leaves nothing of the host's behind.
  const int count = api.lua_gettop(L);
  for (int i = 1; i <= count; ++i) {
    PushQuoted(api, L, 1);  // value_i ... value_count quoted_1 ... quoted_i
    api.lua_remove(L, 1);
  }
  SendQuotedTexts(api, L, env, channel, count);
  return 0;
}

int LuaStdout(lua_State* L) {
  return ForwardLuaOutput(L, kStdoutChannel);
}

int LuaStderr(lua_State* L) {
  return ForwardLuaOutput(L, kStderrChannel);
}

int LuaStdwarn(lua_State* L) {
  return ForwardLuaOutput(L, kStdwarnChannel);
}

void ReportFailureText(napi_env env, const char* text) {
  SendErrorText(env, text, std::strlen(text));
}

void ReportChunkFailure(const LuaApi& api, lua_State* L, napi_env env) {
  const int top = api.lua_gettop(L);                          // ... error
  api.lua_getfield(L, LUA_REGISTRYINDEX, kReportFailureKey);  // ... error report
  api.lua_pushvalue(L, -2);                                   // ... error report error
  if (api.lua_pcall(L, 1, 0, 0) != 0) {                       // ... error failure
    api.lua_settop(L, top);                                   // ... error
    SendFallbackReport(api, L, env);
  }
  api.lua_settop(L, top);
}

}  // namespace luahost

// _luastdout, _luastderr and _luastdwarn: a script's output, sent over
// Electron's renderer IPC by a JavaScript function of each channel that the
// module compiles once per environment.
#ifndef LUAHOST_OUTPUT_BRIDGE_H_
#define LUAHOST_OUTPUT_BRIDGE_H_

#include <node_api.h>

#include "runtime/lua_api.h"

namespace luahost {

enum OutputChannel { kStdoutChannel, kStderrChannel, kStdwarnChannel, kOutputChannelCount };

// Sends the values at stack indexes 1 to the top on the channel, each as the
// string that JavaScript reads from the "%q" quoting of its tostring, and
// returns 0. Does nothing outside a script run. Errors of the script's
// tostring or string.format propagate as Lua errors; the output function's
// own JavaScript exceptions are cleared.
int ForwardLuaOutput(lua_State* L, OutputChannel channel);

int LuaStdout(lua_State* L);
int LuaStderr(lua_State* L);
int LuaStdwarn(lua_State* L);

// Reports the error value at the top of the stack on "asynchronous-luastderr"
// and leaves the stack as it was. Never raises: when the report itself fails
// (no tostring, a __tostring that raises), a string error value is sent as it
// is and any other value as a fixed text naming its type.
void ReportChunkFailure(const LuaApi& api, lua_State* L, napi_env env);

// Reports a failure of the host's own, outside any Lua state, as a chunk's
// failure is reported.
void ReportFailureText(napi_env env, const char* text);

}  // namespace luahost

#endif  // LUAHOST_OUTPUT_BRIDGE_H_

// How an application uses the two modules; `tsc --noEmit` checks it against
// the package's declarations. Each @ts-expect-error marks a misuse that the
// declarations must refuse.
import luahost = require('luahost');
import plugwatch = require('luahost/plugwatch');
import runtimePath = require('luahost/runtime');

const lua: luahost.LuaObject = luahost.new(runtimePath);
lua.mount('/images/data.img', '/data');
lua.umount('/data');
lua.vroot('/srv/scripts');
lua.reset();
lua.timeLimit = 200;
lua.memoryLimit = 16 * 1024 * 1024;
lua.timeLimit = undefined;
// @ts-expect-error a limit is a number of milliseconds or bytes
lua.memoryLimit = '16 MiB';

function describe(value: luahost.LuaValue): string {
  if (value === undefined) return 'nothing';
  if (typeof value === 'number') return value.toFixed(0);
  if (typeof value === 'boolean') return value ? 'yes' : 'no';
  if (value instanceof ArrayBuffer) return `${value.byteLength} bytes`;
  return Object.entries(value).map(([key, item]) => `${key}=${describe(item)}`).join(',');
}
describe(lua.dostring('return { 1, "two", { three = true } }'));
lua.close();
lua.free();

const started: boolean = plugwatch.start(() => undefined);
const stopped: boolean = plugwatch.stop();
void [started, stopped];

const channel: luahost.OutputChannel = 'asynchronous-luastdout';
const payload: luahost.OutputPayload = ['line'];
void [channel, payload];

// @ts-expect-error dostring takes Lua source text
lua.dostring(1);
// @ts-expect-error a result may be undefined, so it is not a plain number
const n: number = lua.dostring('return 1');
// @ts-expect-error strings never arrive as JavaScript strings
const s: string = lua.dostring('return "x"');
// @ts-expect-error mount takes an image and a mount point
lua.mount('/images/data.img');
// @ts-expect-error the callback receives no event argument
plugwatch.start((event: string) => event);
// @ts-expect-error there is no LuaObject constructor on the exports
new luahost.LuaObject(runtimePath);
void [n, s];

// Values and functions both ways, without source text.
const user = { name: 'Ada', tags: ['admin'], joined: 2024, avatar: new Uint8Array([137, 80]) };
lua.set('user', user);
lua.set('lookup', (key: luahost.ExactLuaValue) => (typeof key === 'string' ? key.length : 0));
const greeting: luahost.ExactLuaValue = lua.run('return "hello, " .. user.name', { name: '@greet.lua' });
if (typeof greeting === 'string') void greeting.toUpperCase();
const scale = lua.run('return function(x, k) return x * k end');
if (typeof scale === 'function') {
  const scaled: luahost.ExactLuaValue = scale(2, 21);
  const all: luahost.ExactLuaValue[] = lua.callAll(scale, 1, 2);
  void [scaled, all, lua.call(scale, 3, 4), lua.call('print', 'by name')];
}
const fromLua = lua.get('user');
if (Array.isArray(fromLua)) void fromLua.map((item) => item);
try {
  lua.run(new Uint8Array([101, 114, 114, 111, 114, 40, 41]));
} catch (error) {
  if (error instanceof luahost.LuaError) {
    const traceback: string | undefined = error.luaTraceback;
    void [traceback, error.luaValue, error.cause, error.message];
  }
}
const made: luahost.LuaError = new luahost.LuaError('by hand', { luaTraceback: 'stack traceback:' });
void made;
// @ts-expect-error a Date has no Lua counterpart
lua.set('when', new Date());
// @ts-expect-error symbols have no Lua counterpart
lua.call('print', Symbol('s'));
// @ts-expect-error run's name is a string
lua.run('return 1', { name: 1 });
// @ts-expect-error get gives exact values, which may be undefined
const sure: string = lua.get('name');
void sure;

import output = require('luahost/output');

const stop: () => void = output.captureOutput({ stdout: (strings) => strings.join('\t'), warn: () => undefined });
stop();
const forward = output.sendOutputThrough({ send: (sent: luahost.OutputChannel, strings: string[]) => void [sent, strings] });
forward();
const listeners = new Map<string, unknown>();
const detach = output.receiveOutput({
  on: (name, listener) => listeners.set(name, listener),
  removeListener: (name) => listeners.delete(name),
}, { stderr: (strings, event) => void [strings, event] });
detach();
const stdoutChannel: luahost.OutputChannel = output.CHANNELS.stdout;
void stdoutChannel;
// @ts-expect-error a handler receives strings, not a number
output.captureOutput({ stdout: (strings: number) => strings });

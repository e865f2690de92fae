'use strict';
// What _luajs gives before and after a root is set, for objects that share one
// runtime library, in a child of its own: the confinement lasts until the
// library is unloaded. Each step's run returns the evaluated JavaScript's
// result, or the run's error on "asynchronous-luastderr".
//   node confined-luajs.js <runtime library> <result.json>
const fs = require('node:fs');
const { installIpcRecorder } = require('../../../test/support/ipc');
const paths = require('../../../test/support/paths');

const [library, resultFile] = process.argv.slice(2);
const ipc = installIpcRecorder();
const luahost = require(paths.luahostPath);
const confiner = luahost.new(library);
const object = luahost.new(library);

function tryJavaScript() {
  ipc.clear();
  const result = object.dostring('return (_luajs("String(6 * 7)"))');
  // Lua strings arrive as bytes.
  return { result: result === undefined ? null : Buffer.from(result).toString(), errors: ipc.on('asynchronous-luastderr').map((s) => s.join('\t')) };
}

const steps = {};
steps.open = tryJavaScript();
// The root goes to another object of the same library, and need not exist.
confiner.vroot(`${__dirname}/no-such-folder`);
steps.confined = tryJavaScript();
object.allowJavaScript = 'yes';
steps.optedInWithAString = tryJavaScript();
Object.getPrototypeOf(object).allowJavaScript = true;
steps.optedInThroughThePrototype = tryJavaScript();
delete Object.getPrototypeOf(object).allowJavaScript;
object.allowJavaScript = true;
steps.optedIn = tryJavaScript();
fs.writeFileSync(resultFile, JSON.stringify(steps));
object.free();
confiner.free();

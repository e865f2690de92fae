'use strict';
// Random lifecycles: dostring, close, free, mount, umount, vroot and reset on
// three objects (two of one library, which share its session, and one of
// another) in random order, also from JavaScript that a running script
// evaluates. Each call's outcome is checked against a model of the documented
// rules: a freed object refuses all but close and free; close and free are
// refused under the object's own running script; a mount point is taken
// until umount or the end of the session (close or free of a state, or the
// library's last object freed).
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('../../../test/support/paths');

const luahost = require(paths.luahostPath);

const INVALID = 'Invalid argument';
const NO_FILE = 'No such file or directory';
const POINTS = ['/a', '/b', '/a/b', '', 'é'];
const PROBE = 'local t = {} for i, m in ipairs(system.mounts()) do t[i] = m.point .. "=" .. m.image end return table.concat(t, "\\n")';

function argumentsFor(rng, method) {
  const good = {
    dostring: () => [rng.pick(['return 1', 'kept = (kept or 0) + 1 return kept', PROBE, '_luastdout("x") return "s"', 'error("e")'])],
    close: () => [], free: () => [], reset: () => [],
    mount: () => [rng.pick(['IMAGE', 'MISSING']), rng.pick(POINTS)],
    umount: () => [rng.pick(POINTS)],
    vroot: () => [rng.pick(['DIR', 'MISSING'])],
  }[method]();
  if (!rng.chance(0.15)) return good;
  return rng.pick([[], [1], [...good, 'extra'], good.map(() => 7)]);
}

function operations(rng, depth) {
  return Array.from({ length: rng.between(1, depth === 0 ? 14 : 5) }, () => {
    // An object of a fourth library, dropped without free; collected later.
    if (rng.chance(0.08)) return { method: 'abandon', source: rng.pick(['kept = 1', 'return {1, {2}}', '']) };
    if (rng.chance(0.05)) return { method: 'collect' };
    const target = rng.pick(['A', 'A', 'B', 'C']);
    if (depth < 2 && rng.chance(0.15)) return { target, method: 'nested', ops: operations(rng, depth + 1) };
    const method = rng.pick(['dostring', 'dostring', 'close', 'free', 'mount', 'mount', 'umount', 'vroot', 'reset']);
    return { target, method, args: argumentsFor(rng, method) };
  });
}

function generate(rng) {
  return { ops: operations(rng, 0) };
}

function run({ ops }) {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'luahost-fuzz-life-'));
  const files = { IMAGE: path.join(dir, 'image.img'), MISSING: path.join(dir, 'missing'), DIR: dir };
  fs.writeFileSync(files.IMAGE, Buffer.alloc(1024));
  const libraries = { A: paths.runtimePath, B: paths.runtimePath, C: paths.fixturePath('no-system') };
  const objects = {};
  const model = {};
  const sessions = new Map();
  for (const name of Object.keys(libraries)) {
    objects[name] = luahost.new(libraries[name]);
    // The lifecycles nest through _luajs, also once a vroot confined the session.
    objects[name].allowJavaScript = true;
    model[name] = { freed: false, hasState: false, running: 0 };
  }
  const session = (name) => {
    if (!sessions.has(libraries[name])) sessions.set(libraries[name], new Map());
    return sessions.get(libraries[name]);
  };
  const endSession = (name) => session(name).clear();
  const resolveArgs = (args) => args.map((a) => (typeof a === 'string' && files[a] ? files[a] : a));
  const strings = (args, n) => args.length === n && args.every((a) => typeof a === 'string');

  // The outcome the rules give: 'ok', an error message, or 'ok or NO_FILE'.
  function expected(name, method, args) {
    const m = model[name];
    if (method === 'close') return args.length !== 0 || m.running > 0 ? INVALID : 'ok';
    // free with arguments is refused, but frees all the same.
    if (method === 'free') return args.length !== 0 || m.running > 0 ? INVALID : 'ok';
    if (m.freed) return INVALID;
    switch (method) {
      case 'dostring': return strings(args, 1) ? 'ok' : INVALID;
      case 'mount': return !strings(args, 2) ? INVALID : session(name).has(args[1]) ? NO_FILE : 'either';
      case 'umount': return !strings(args, 1) ? INVALID : session(name).has(args[0]) ? 'ok' : NO_FILE;
      case 'vroot': return strings(args, 1) ? 'ok' : INVALID;
      case 'reset': return args.length === 0 ? 'ok' : INVALID;
      default: throw new Error(method);
    }
  }

  // What a call that was allowed did to the model.
  function apply(name, method, args, result) {
    const m = model[name];
    if (m.freed) return;
    if (method === 'dostring') m.hasState = true;
    if (method === 'close' && m.hasState) { endSession(name); m.hasState = false; }
    if (method === 'free') {
      if (m.hasState && args.length === 0) endSession(name);
      m.freed = true;
      m.hasState = false;
      if (Object.keys(model).every((n) => libraries[n] !== libraries[name] || model[n].freed)) endSession(name);
    }
    if (method === 'mount') session(name).set(args[1], args[0]);
    if (method === 'umount') session(name).delete(args[0]);
    if (method === 'dostring' && args[0] === PROBE && libraries[name] === paths.runtimePath) {
      const listed = [...session(name)].map(([point, image]) => `${point}=${image}`).join('\n');
      assert.equal(Buffer.from(result).toString('utf8'), listed, `${name}: the mounts its scripts see`);
    }
  }

  function perform(op, where) {
    if (op.method === 'abandon') {
      const dropped = luahost.new(paths.fixturePath('no-lua_checkstack'));
      if (op.source) dropped.dostring(op.source);
      return;
    }
    if (op.method === 'collect') {
      if (globalThis.gc) globalThis.gc();
      return;
    }
    const label = `${where} ${op.target}.${op.method}`;
    if (op.method === 'nested') {
      if (model[op.target].freed) return;
      const object = objects[op.target];
      model[op.target].hasState = true;
      // A failed check in there would reach the script as a failed
      // evaluation; it is kept and thrown again out here.
      let failure = null;
      globalThis.__fuzzNested = () => {
        model[op.target].running += 1;
        try {
          op.ops.forEach((inner, i) => perform(inner, `${label}[${i}]`));
        } catch (error) {
          failure = error;
        } finally {
          model[op.target].running -= 1;
        }
        return 'done';
      };
      const result = object.dostring('return (_luajs("globalThis.__fuzzNested()"))');
      if (failure) throw failure;
      assert.equal(result && Buffer.from(result).toString(), 'done', `${label}: the nested run`);
      return;
    }
    const args = resolveArgs(op.args);
    const want = expected(op.target, op.method, args);
    let got = 'ok';
    let result;
    try {
      result = objects[op.target][op.method](...args);
    } catch (error) {
      got = error.message;
    }
    if (want === 'either') assert.ok(got === 'ok' || got === NO_FILE, `${label}: ${got}`);
    else assert.equal(got, want, label);
    // dostring makes the state before it looks at its arguments.
    if (op.method === 'dostring' && !model[op.target].freed) model[op.target].hasState = true;
    const freedAnyway = op.method === 'free' && model[op.target].running === 0;
    if (got === 'ok' || freedAnyway) apply(op.target, op.method, args, result);
  }

  try {
    ops.forEach((op, i) => perform(op, `step ${i}`));
  } finally {
    delete globalThis.__fuzzNested;
    for (const object of Object.values(objects)) object.free();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { generate, run };

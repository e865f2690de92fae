'use strict';
// Runs one of the package's command-line tools in a child process of this
// platform's node. Output goes to files, not pipes: node.exe under Wine cannot
// write to a pipe.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const paths = require('./paths');

const toolPath = (tool) => path.join(paths.root, 'bin', `${tool}.js`);

function scratchDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'luahost-tool-'));
}

// A scratch folder that goes when the test t ends.
function scratchFor(t) {
  const dir = scratchDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Writes contents (text or bytes) to dir/name; returns the file's path.
function writeScratchFile(dir, name, contents) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, contents);
  return file;
}

function outputFiles(dir, combined, stdin, encoding = 'utf8') {
  const out = path.join(dir, 'stdout');
  const err = combined ? out : path.join(dir, 'stderr');
  const outFd = fs.openSync(out, 'w');
  const errFd = combined ? outFd : fs.openSync(err, 'w');
  const inFd = stdin ? fs.openSync(stdin, 'r') : 'ignore';
  return {
    stdio: [inFd, outFd, errFd],
    read() {
      return { stdout: fs.readFileSync(out, encoding), stderr: combined ? '' : fs.readFileSync(err, encoding) };
    },
    close() {
      if (inFd !== 'ignore') fs.closeSync(inFd);
      fs.closeSync(outFd);
      if (errFd !== outFd) fs.closeSync(errFd);
    },
  };
}

// Runs the tool to its end. With `combined`, standard output and standard
// error share one file, so that their order shows in `stdout`; `stdin` names
// a file to read standard input from; `encoding` 'latin1' reads the output's
// bytes one character each.
function runTool(tool, args, { combined = false, env = {}, nodeArgs = [], stdin = null, encoding = 'utf8' } = {}) {
  const dir = scratchDir();
  const files = outputFiles(dir, combined, stdin, encoding);
  try {
    const run = spawnSync(process.execPath, [...nodeArgs, toolPath(tool), ...args], {
      stdio: files.stdio, env: { ...process.env, ...env }, timeout: 60000,
    });
    files.close();
    if (run.error) throw run.error;
    return { status: run.status, signal: run.signal, ...files.read() };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Starts the tool and hands back the child with a way to read its output so
// far, for tests that act while it runs.
function startTool(tool, args, { env = {}, nodeArgs = [] } = {}) {
  const dir = scratchDir();
  const files = outputFiles(dir, false);
  const child = spawn(process.execPath, [...nodeArgs, toolPath(tool), ...args], {
    stdio: files.stdio, env: { ...process.env, ...env },
  });
  const exited = new Promise((resolve) => child.on('exit', (status, signal) => resolve({ status, signal })));
  return {
    child,
    read: () => files.read(),
    async waitFor(pattern, stream = 'stdout', timeoutMs = 20000) {
      for (const deadline = Date.now() + timeoutMs; Date.now() < deadline;) {
        const text = files.read()[stream];
        if (pattern.test(text)) return text;
        await new Promise((resolve) => setTimeout(resolve, 25));
      }
      throw new Error(`no ${pattern} on ${stream} within ${timeoutMs} ms: ${JSON.stringify(files.read())}`);
    },
    async finish() {
      const outcome = await exited;
      files.close();
      const output = files.read();
      fs.rmSync(dir, { recursive: true, force: true });
      return { ...outcome, ...output };
    },
  };
}

module.exports = { runTool, startTool, scratchDir, scratchFor, writeScratchFile };

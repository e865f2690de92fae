'use strict';
// Runs a fixture script, such as a scenario of fixtures/scenario.js, in a
// process of its own, which isolates crashes and the process-wide monitor, and
// returns its exit and the report it wrote as it exited. On Linux the process gets a network namespace
// of its own, so that the udev events it injects reach no other listener and
// no other test's events reach it. Under Wine node.exe cannot write to a pipe:
// the child's stdio is ignored and the report goes through a file.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('../../../test/support/paths');

const SCENARIO = path.join(__dirname, '..', 'fixtures', 'scenario.js');
const BOUND_MS = 300_000;
let sequence = 0;

// Why device-event scenarios cannot run here, or false when they can.
function eventSkipReason() {
  if (paths.isWindows) return false;
  if (process.getuid() !== 0) {
    return 'injecting udev events needs root: libudev drops events whose sender is not uid 0';
  }
  if (spawnSync('unshare', ['--net', 'true'], { stdio: 'ignore' }).status !== 0) {
    return 'needs a network namespace of its own (unshare --net) to keep injected events private';
  }
  return false;
}

// Runs a fixture script as `node SCRIPT REPORT ARGS...`; on Linux in a
// network namespace of its own when `privateNetwork` is set.
function runFixture(script, args, { privateNetwork = false } = {}) {
  const reportPath = path.join(os.tmpdir(), `plugwatch-${process.pid}-${sequence++}.json`);
  const nodeArgs = [script, reportPath, ...args];
  const [command, argv] = !paths.isWindows && privateNetwork
    ? ['unshare', ['--net', process.execPath, ...nodeArgs]]
    : [process.execPath, nodeArgs];
  const run = spawnSync(command, argv, {
    stdio: paths.isWindows ? 'ignore' : ['ignore', 'pipe', 'pipe'],
    encoding: 'utf8',
    timeout: BOUND_MS,
  });
  let report = null;
  try {
    report = JSON.parse(fs.readFileSync(reportPath, 'utf8'));
    fs.unlinkSync(reportPath);
  } catch {
    // no report: the process died or hung; the caller shows status and output
  }
  return { status: run.status, signal: run.signal, output: `${run.stdout || ''}${run.stderr || ''}`, report };
}

function runScenario(name, ...args) {
  return runFixture(SCENARIO, [name, ...args], { privateNetwork: true });
}

// The report of a scenario that must have run to its end and exited normally.
function completeReport(run, what) {
  if (run.report && run.report.error) throw new Error(`${what} failed: ${run.report.error}`);
  if (run.status !== 0 || !run.report) {
    throw new Error(`${what} exited with ${run.status} (${run.signal}) ${run.output}`);
  }
  return run.report;
}

function scenarioReport(name, ...args) {
  return completeReport(runScenario(name, ...args), `scenario ${name}`);
}

function fixtureReport(script, ...args) {
  return completeReport(runFixture(script, args), path.basename(script));
}

module.exports = { eventSkipReason, runScenario, scenarioReport, fixtureReport };

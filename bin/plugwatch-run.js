#!/usr/bin/env node
'use strict';
// plugwatch-run: prints one timestamped line each time a USB printer is
// plugged in or removed, until interrupted.
const USAGE = `Usage: plugwatch-run

Watches for USB printers and prints one line, with the local time, each time
one is plugged in or removed (the monitor does not say which of the two it
was). Ctrl-C stops the monitor.

Exit status: 0 after Ctrl-C, 1 when the monitor cannot start, 2 for wrong usage.`;

// After stop() the monitor's thread winds down on its own and the process ends
// when it has; this bounds the wait should it not.
const STOP_GRACE_MS = 3000;
const STOP_RETRY_MS = 50;

function timestamp(date) {
  const pad = (n, width = 2) => String(n).padStart(width, '0');
  const offset = -date.getTimezoneOffset();
  const sign = offset < 0 ? '-' : '+';
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.${pad(date.getMilliseconds(), 3)} ` +
    `${sign}${pad(Math.floor(Math.abs(offset) / 60))}${pad(Math.abs(offset) % 60)}`;
}

function startMonitor(plugwatch) {
  let events = 0;
  const onEvent = () => {
    events += 1;
    process.stdout.write(`${timestamp(new Date())}  USB printer plugged in or removed (event ${events})\n`);
  };
  let started;
  try {
    started = plugwatch.start(onEvent);
  } catch (error) {
    return error.message;
  }
  return started ? null : 'the monitor is already running in this process';
}

// stop() refuses while the monitor is still starting up; a Ctrl-C that comes
// that early is retried until the monitor runs and can be stopped.
function stopMonitor(plugwatch) {
  if (plugwatch.stop()) return;
  const retry = setInterval(() => {
    if (plugwatch.stop()) clearInterval(retry);
  }, STOP_RETRY_MS);
}

function main(argv) {
  if (argv.includes('-h') || argv.includes('--help')) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  if (argv.length > 0) {
    process.stderr.write(`plugwatch-run: unexpected argument ${argv[0]}\nTry plugwatch-run --help\n`);
    process.exitCode = 2;
    return;
  }
  let plugwatch;
  try {
    plugwatch = require('../lib/plugwatch');
  } catch (error) {
    process.stderr.write(`plugwatch-run: ${error.message}\n`);
    process.exitCode = 1;
    return;
  }
  const failure = startMonitor(plugwatch);
  if (failure) {
    process.stderr.write(`plugwatch-run: cannot start the printer monitor: ${failure}\n`);
    process.exitCode = 1;
    return;
  }
  process.stderr.write('plugwatch-run: watching for USB printers; Ctrl-C stops\n');
  // Whether a running monitor holds the event loop open is the module's
  // business; the tool waits for Ctrl-C either way.
  const keepAlive = setInterval(() => {}, 1 << 30);
  process.once('SIGINT', () => {
    clearInterval(keepAlive);
    process.stderr.write('plugwatch-run: stopping\n');
    stopMonitor(plugwatch);
    setTimeout(() => process.exit(0), STOP_GRACE_MS).unref();
  });
}

main(process.argv.slice(2));

'use strict';
// Runs plugwatch-run with the real monitor, sends it a printer's arrival and
// removal as udev events, then Ctrl-C, and prints a JSON report of what the
// tool wrote and how it ended. Linux, as root, inside a network namespace of
// its own (unshare --net), so that the injected events reach only this tool.
//   node plugwatch-run-events.js
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const paths = require('./paths');
const { startTool } = require('./run-tool');

const PRINTER = [
  'DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0', 'SUBSYSTEM=usb', 'DEVTYPE=usb_interface',
  'DRIVER=usblp', 'PRODUCT=4b8/1105/100', 'TYPE=0/0/0', 'INTERFACE=7/1/2',
];

// A socket of this namespace in the udev group: the monitor listens.
function udevListener() {
  return fs.readFileSync('/proc/net/netlink', 'utf8').split('\n').slice(1).some((line) => {
    const [, protocol, , groups] = line.trim().split(/\s+/);
    return protocol === '15' && (parseInt(groups, 16) & 2) !== 0;
  });
}

async function until(check, what) {
  for (const deadline = Date.now() + 20000; Date.now() < deadline;) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function inject(action) {
  const run = spawnSync(paths.nativeToolPath('uevent_inject'), [`ACTION=${action}`, ...PRINTER], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`uevent_inject ${action}: ${run.stderr}`);
}

async function main() {
  const tool = startTool('plugwatch-run', []);
  await tool.waitFor(/watching/, 'stderr');
  await until(udevListener, 'the udev listener');
  inject('add');
  await tool.waitFor(/event 1\)\n/);
  inject('remove');
  await tool.waitFor(/event 2\)\n/);
  tool.child.kill('SIGINT');
  const result = await tool.finish();
  process.stdout.write(JSON.stringify(result));
}

main().catch((error) => {
  process.stdout.write(JSON.stringify({ error: String(error.stack || error) }));
});

#!/usr/bin/env node
'use strict';

// Runs the freeport executable of this platform's package with the same
// arguments and standard streams, and ends as it ended.
const { spawn } = require('child_process');
const { executable } = require('../lib/platform.js');

function fail(message) {
  process.stderr.write(`freeport: ${message}\n`);
  process.exit(3);
}

const args = process.argv.slice(2);
// Without arguments freeport asks for the port and waits for Enter: inside
// an npm script or npx ("predev": "freeport $PORT" with PORT unset) that
// would hold the script at a prompt nobody may be reading.
if (args.length === 0 && (process.env.npm_lifecycle_event || process.env.npm_command)) {
  process.stderr.write(
      'freeport: no port given; started by npm or npx, freeport does not ask for one.\n' +
      'usage: freeport [options] PORT...  (freeport --help); for the interactive run, ' +
      'start it directly: node_modules/.bin/freeport\n');
  process.exit(2);
}

let file;
try {
  file = executable();
} catch (error) {
  fail(error.message);
}

// A signal meant for the launcher is meant for freeport: the launcher ends
// when freeport does. A terminal's Ctrl+C reaches both already, and once
// more does no harm (freeport only notes it); one sent to the launcher alone
// needs passing on. On Windows a console's Ctrl+C, Ctrl+Break and closing
// reach freeport by themselves, and a kill would end it at once, before its
// "interrupted" report: the launcher only waits. Caught from before the
// start, so that none can end the launcher alone.
const windows = process.platform === 'win32';
const forwarded = windows ? ['SIGINT', 'SIGBREAK', 'SIGHUP'] : ['SIGINT', 'SIGTERM', 'SIGHUP'];
for (const signal of forwarded) {
  process.on(signal, () => windows || child.kill(signal));
}
const child = spawn(file, args, { stdio: 'inherit' });
child.on('error', (error) => fail(`cannot start ${child.spawnfile}: ${error.message}`));
child.on('exit', (status, signal) => {
  if (signal) {
    // Dying of the same signal tells the shell what happened to freeport.
    for (const name of forwarded) {
      process.removeAllListeners(name);
    }
    process.kill(process.pid, signal);
    // A signal Node ignores (SIGPIPE) or cannot raise: the shell's number for it.
    process.exit(128 + (require('os').constants.signals[signal] || 0));
  }
  process.exit(status);
});

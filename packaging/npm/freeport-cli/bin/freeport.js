#!/usr/bin/env node
'use strict';

// Runs the freeport executable of this platform's package with the same
// arguments and standard streams, and ends as it ended.
const { spawn } = require('child_process');
const path = require('path');
const { choose, platforms } = require('../lib/platform.js');

function fail(message) {
  process.stderr.write(`freeport: ${message}\n`);
  process.exit(3);
}

const build = choose(process.platform, process.arch);
if (!build) {
  fail(`no build for ${process.platform}-${process.arch}; there are builds for ` +
       `${platforms.join(' and ')}`);
}
let folder;
try {
  folder = path.dirname(require.resolve(`${build.package}/package.json`));
} catch {
  fail(`the package ${build.package} is not installed; install freeport-cli again ` +
       'without leaving out optional dependencies');
}

// A signal meant for the launcher is meant for freeport: the launcher ends
// when freeport does. Ctrl+C reaches both already; once more does no harm.
// Caught from before the start, so that none can end the launcher alone.
const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP'];
for (const signal of forwarded) {
  process.on(signal, () => child.kill(signal));
}
const child = spawn(path.join(folder, build.executable), process.argv.slice(2),
                    { stdio: 'inherit' });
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

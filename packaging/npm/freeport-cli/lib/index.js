'use strict';

// freeport from code: runs this platform's executable with --json, without a
// shell, and gives its report. It never ends the calling process.
const { spawn } = require('child_process');
const { executable } = require('./platform.js');

// A run that gave no report: a usage error (status 2), the system's tools
// failing (3, also when the executable cannot be started), or a death by a
// signal (status null, signal set).
class FreeportError extends Error {
  constructor(message, { status = null, signal = null, stderr = '', cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'FreeportError';
    this.status = status;
    this.signal = signal;
    this.stderr = stderr;
  }
}

// The command line's options, by their names in code.
const switches = { tree: '--tree', tcp: '--tcp', udp: '--udp', dryRun: '--dry-run' };
const seconds = { wait: '--wait', graceful: '--graceful' };

function optionArguments(options, allowed) {
  if (options === undefined || options === null) {
    return [];
  }
  if (typeof options !== 'object') {
    throw new TypeError('freeport: the options must be an object');
  }
  const args = [];
  for (const [name, value] of Object.entries(options)) {
    if (value === undefined) {
      continue;
    }
    if (!allowed.includes(name)) {
      throw new TypeError(`freeport: unknown option ${JSON.stringify(name)}`);
    }
    if (name in switches) {
      if (typeof value !== 'boolean') {
        throw new TypeError(`freeport: the option ${name} is true or false`);
      }
      if (value) {
        args.push(switches[name]);
      }
    } else {
      if (typeof value !== 'number' || !Number.isFinite(value)) {
        throw new TypeError(`freeport: the option ${name} is a number of seconds`);
      }
      args.push(seconds[name], String(value));
    }
  }
  return args;
}

function portArguments(ports) {
  const list = Array.isArray(ports) ? ports : [ports];
  return list.map((port) => {
    if (typeof port !== 'number' && typeof port !== 'string') {
      throw new TypeError(`freeport: a port is a number or a string, not ${typeof port}`);
    }
    return String(port);
  });
}

// Runs freeport with these arguments and its report as JSON. Statuses 0 and
// 1 both carry a report: 1 only says that some port is still held, which the
// report tells port by port.
function run(args) {
  return new Promise((resolve, reject) => {
    let file;
    try {
      file = executable();
    } catch (error) {
      reject(new FreeportError(`freeport: ${error.message}`, { status: 3 }));
      return;
    }
    const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], windowsHide: true });
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    let failed = false;
    child.on('error', (error) => {
      failed = true;
      reject(new FreeportError(`freeport: cannot start ${file}: ${error.message}`,
                               { status: 3, cause: error }));
    });
    child.on('close', (status, signal) => {
      if (failed) {
        return;
      }
      const stderr = Buffer.concat(err).toString('utf8');
      const firstLine = stderr.split(/\r?\n/).find((line) => line !== '');
      if (signal) {
        reject(new FreeportError(`freeport: ended by ${signal}`, { signal, stderr }));
      } else if (status !== 0 && status !== 1) {
        reject(new FreeportError(firstLine || `freeport: exit status ${status}`,
                                 { status, stderr }));
      } else {
        try {
          resolve(JSON.parse(Buffer.concat(out).toString('utf8')));
        } catch (error) {
          reject(new FreeportError(`freeport: its report is not JSON (exit status ${status})`,
                                   { status, stderr, cause: error }));
        }
      }
    });
  });
}

// Ends the holders of the ports (a number, a string such as '3000-3005', or
// an array of them) and resolves to the report once the ports are free or
// the wait is over.
function free(ports, options) {
  let args;
  try {
    args = ['--json', ...optionArguments(options, ['wait', 'graceful', 'tree', 'tcp', 'udp',
                                                   'dryRun']),
            '--', ...portArguments(ports)];
  } catch (error) {
    return Promise.reject(error);
  }
  return run(args);
}

// Every port held now and its holders; ends nothing.
function list(options) {
  let args;
  try {
    args = ['--list', '--json', ...optionArguments(options, ['tcp', 'udp'])];
  } catch (error) {
    return Promise.reject(error);
  }
  return run(args);
}

module.exports = { free, list, FreeportError };

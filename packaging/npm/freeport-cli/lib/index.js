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

// What a run abandoned through its AbortSignal rejects with, as Node's own
// APIs do: the signal's reason is its cause.
class AbortError extends Error {
  constructor(reason) {
    super('The operation was aborted', { cause: reason });
    this.name = 'AbortError';
    this.code = 'ABORT_ERR';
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
    if (value === undefined || name === 'signal') {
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

function abortSignal(options) {
  const signal = options === undefined || options === null ? undefined : options.signal;
  // By its shape, as Node checks it: one of another realm (jest's jsdom)
  // is no instance of this one's AbortSignal.
  if (signal !== undefined && (signal === null || typeof signal !== 'object' ||
                               !('aborted' in signal) ||
                               typeof signal.addEventListener !== 'function')) {
    throw new TypeError('freeport: the option signal is an AbortSignal');
  }
  return signal;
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
// report tells port by port. freeport ends as if interrupted when this
// process does, or when `signal` aborts: then the promise rejects once it
// has ended, so that nothing is signalled after.
function run(args, signal) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(new AbortError(signal.reason));
      return;
    }
    let file;
    try {
      file = executable();
    } catch (error) {
      reject(new FreeportError(`freeport: ${error.message}`, { status: 3 }));
      return;
    }
    // On Windows a kill ends the child at once, before its report: there,
    // the end of its standard input is its interrupt.
    const windows = process.platform === 'win32';
    const child = spawn(file, ['--end-with-parent', ...args],
                        { stdio: [windows ? 'pipe' : 'ignore', 'pipe', 'pipe'], windowsHide: true });
    const abort = () => (windows ? child.stdin.end() : child.kill('SIGTERM'));
    if (signal) {
      signal.addEventListener('abort', abort, { once: true });
    }
    const settle = (how, value) => {
      if (signal) {
        signal.removeEventListener('abort', abort);
      }
      if (signal && signal.aborted) {
        reject(new AbortError(signal.reason));
      } else {
        how(value);
      }
    };
    if (child.stdin) {
      // A child already gone closes the pipe under us.
      child.stdin.on('error', () => {});
    }
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    let failed = false;
    child.on('error', (error) => {
      failed = true;
      settle(reject, new FreeportError(`freeport: cannot start ${file}: ${error.message}`,
                                       { status: 3, cause: error }));
    });
    child.on('close', (status, death) => {
      if (failed) {
        return;
      }
      const stderr = Buffer.concat(err).toString('utf8');
      const firstLine = stderr.split(/\r?\n/).find((line) => line !== '');
      if (death) {
        settle(reject, new FreeportError(`freeport: ended by ${death}`,
                                         { signal: death, stderr }));
      } else if (status !== 0 && status !== 1) {
        settle(reject, new FreeportError(firstLine || `freeport: exit status ${status}`,
                                         { status, stderr }));
      } else {
        let report;
        try {
          report = JSON.parse(Buffer.concat(out).toString('utf8'));
        } catch (error) {
          settle(reject, new FreeportError(
              `freeport: its report is not JSON (exit status ${status})`,
              { status, stderr, cause: error }));
          return;
        }
        settle(resolve, report);
      }
    });
  });
}

// Ends the holders of the ports (a number, a string such as '3000-3005', or
// an array of them) and resolves to the report once the ports are free or
// the wait is over.
function free(ports, options) {
  let args;
  let signal;
  try {
    args = ['--json', ...optionArguments(options, ['wait', 'graceful', 'tree', 'tcp', 'udp',
                                                   'dryRun', 'signal']),
            '--', ...portArguments(ports)];
    signal = abortSignal(options);
  } catch (error) {
    return Promise.reject(error);
  }
  return run(args, signal);
}

// Every port held now and its holders; ends nothing.
function list(options) {
  let args;
  let signal;
  try {
    args = ['--list', '--json', ...optionArguments(options, ['tcp', 'udp', 'signal'])];
    signal = abortSignal(options);
  } catch (error) {
    return Promise.reject(error);
  }
  return run(args, signal);
}

module.exports = { free, list, FreeportError };

'use strict';

// freeport from code: runs this platform's executable with --json, without a
// shell, and gives its report. It never ends the calling process.
const { spawn } = require('child_process');
const { executable } = require('./platform.js');

// A run that did not free its ports: `code` says why (EPORTHELD: some port
// is still held, the report says which and why; EUSAGE: status 2; ESYSTEM:
// status 3, or freeport could not start or gave no report; ESIGNAL: a
// signal not of ours ended or interrupted freeport). An abort is the
// caller's doing, no failure of freeport's: it stays an AbortError, as in
// Node's own APIs, for code that already tells those apart by name.
class FreeportError extends Error {
  constructor(message, { code = 'ESYSTEM', status = null, signal = null, stderr = '',
                         report = null, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'FreeportError';
    this.code = code;
    this.status = status;
    this.signal = signal;
    this.stderr = stderr;
    this.report = report;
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

// Node's own shape for a bad argument: its class and a code.
function argumentError(Kind, code, message) {
  const error = new Kind(message);
  error.code = code;
  return error;
}

function received(value) {
  if (value === null || value === undefined) {
    return ` Received ${value}`;
  }
  if (typeof value === 'function') {
    return ` Received function ${value.name}`;
  }
  if (typeof value === 'object') {
    return ` Received an instance of ${value.constructor ? value.constructor.name : 'Object'}`;
  }
  const shown = String(value).length > 28 ? `${String(value).slice(0, 25)}...` : String(value);
  return ` Received type ${typeof value} (${typeof value === 'string' ? `'${shown}'` : shown})`;
}

function typeError(name, expected, value) {
  return argumentError(TypeError, 'ERR_INVALID_ARG_TYPE',
                       `The "${name}" ${name.includes('.') ? 'property' : 'argument'} must be ` +
                       `${expected}.${received(value)}`);
}

// The command line's options, by their names in code; the timings are
// milliseconds here, as in every Node API, and seconds there.
const switches = { tree: '--tree', tcp: '--tcp', udp: '--udp', dryRun: '--dry-run' };
const milliseconds = { wait: '--wait', graceful: '--graceful' };
const kMaxMilliseconds = 3600 * 1000;
const kMaxPorts = 1024;

// Whole milliseconds, a fraction rounded up so that 0.5 ms is not 0, as
// exact decimal seconds: 1 ms is 0.001 s, 2500 ms 2.5 s.
function seconds(ms) {
  const whole = Math.ceil(ms);
  const fraction = String(whole % 1000).padStart(3, '0').replace(/0+$/, '');
  return `${Math.floor(whole / 1000)}${fraction ? `.${fraction}` : ''}`;
}

function checkOptions(options, allowed) {
  if (options === undefined || options === null) {
    return {};
  }
  if (typeof options !== 'object' || Array.isArray(options)) {
    throw typeError('options', 'of type object', options);
  }
  for (const [name, value] of Object.entries(options)) {
    if (value === undefined) {
      continue;
    }
    if (!allowed.includes(name)) {
      throw argumentError(TypeError, 'ERR_INVALID_ARG_VALUE',
                          `The option ${JSON.stringify(name)} is not one of freeport's: ` +
                          `${allowed.join(', ')}`);
    }
    if (name in switches || name === 'reject') {
      if (typeof value !== 'boolean') {
        throw typeError(`options.${name}`, 'of type boolean', value);
      }
    } else if (name in milliseconds) {
      if (typeof value !== 'number') {
        throw typeError(`options.${name}`, 'of type number (milliseconds)', value);
      }
      if (!(value >= 0 && value <= kMaxMilliseconds)) {
        throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
                            `The value of "options.${name}" is out of range. It must be ` +
                            `>= 0 && <= ${kMaxMilliseconds} (milliseconds). Received ${value}`);
      }
    } else if (name === 'signal') {
      // By its shape, as Node checks it: one of another realm (jest's jsdom)
      // is no instance of this one's AbortSignal.
      if (value === null || typeof value !== 'object' || !('aborted' in value) ||
          typeof value.addEventListener !== 'function') {
        throw typeError('options.signal', 'an instance of AbortSignal', value);
      }
    }
  }
  return options;
}

function optionArguments(options) {
  const args = [];
  for (const [name, value] of Object.entries(options)) {
    if (name in switches && value === true) {
      args.push(switches[name]);
    } else if (name in milliseconds && value !== undefined) {
      args.push(milliseconds[name], seconds(value));
    }
  }
  return args;
}

// What freeport writes last when a signal stopped it, in either of its
// languages (the caller's locale chooses).
const interruptedLines = ['freeport: interrupted', 'freeport：已中断'];

const portForm = /^:?(\d{1,5})(?:-(\d{1,5}))?$/;

// The ports as the command line takes them, each checked as it would check
// it, so that a bad one throws here and nothing runs: a number, a string
// ('3000', ':3000', '3000-3005'), or any iterable of those.
function portArguments(ports, name) {
  let items;
  if (typeof ports === 'number' || typeof ports === 'string') {
    items = [ports];
  } else if (ports !== null && typeof ports === 'object' &&
             typeof ports[Symbol.iterator] === 'function') {
    items = [...ports];
  } else {
    throw typeError(name, 'a port (a number or a string such as \'3000-3005\') or an ' +
                    'iterable of ports', ports);
  }
  if (items.length === 0) {
    throw argumentError(RangeError, 'ERR_INVALID_ARG_VALUE',
                        `The argument '${name}' names no port. Received an empty list`);
  }
  const named = new Set();
  const args = items.map((port, i) => {
    if (typeof port === 'number') {
      if (!Number.isInteger(port) || port < 1 || port > 65535) {
        throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
                            `The value of "${name}" is out of range. It must be an integer ` +
                            `>= 1 && <= 65535. Received ${port}`);
      }
      named.add(port);
      return String(port);
    }
    if (typeof port !== 'string') {
      throw typeError(typeof ports === 'object' ? `${name}[${i}]` : name,
                      'a number or a string', port);
    }
    const match = portForm.exec(port);
    const low = match && Number(match[1]);
    const high = match && (match[2] === undefined ? low : Number(match[2]));
    if (!match || low < 1 || high > 65535 || high < low) {
      throw argumentError(RangeError, 'ERR_INVALID_ARG_VALUE',
                          `The argument '${name}' is not a port: it is a number from 1 to ` +
                          `65535, ':PORT' or 'FIRST-LAST'. Received '${port}'`);
    }
    for (let p = low; p <= high && named.size <= kMaxPorts; ++p) {
      named.add(p);
    }
    return port;
  });
  if (named.size > kMaxPorts) {
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
                        `The argument '${name}' names more than ${kMaxPorts} ports`);
  }
  return args;
}

// Where the caller called, to be the stack of an error made later in a
// child's exit handler, where no frame of the caller's is left.
function callSite(fn) {
  const holder = {};
  Error.captureStackTrace(holder, fn);
  return holder.stack.slice(holder.stack.indexOf('\n'));
}

function withStack(error, site) {
  Object.defineProperty(error, 'stack', {
    value: `${error.name}: ${error.message}${site}`, writable: true, configurable: true,
  });
  return error;
}

// The first thing the user can act on: a refused or failed holder's reason,
// else any holder's note, else that the wait was over.
function heldMessage(report) {
  const held = report.ports.filter((port) => !port.free);
  if (held.length === 0) {
    return 'freeport: some port is still held';
  }
  const owners = held.flatMap((port) => port.owners.map((owner) => [port, owner]));
  const [port, owner] =
      owners.find(([, o]) => (o.result === 'refused' || o.result === 'failed') && o.error) ||
      owners.find(([, o]) => o.error) || [held[0], null];
  const more = held.length > 1 ? ` (and ${held.length - 1} more port` +
                                 `${held.length > 2 ? 's' : ''})` : '';
  if (!owner) {
    return `freeport: port ${port.port} is still in use when the wait is over${more}`;
  }
  const who = owner.pid === null ? '' : ` by ${owner.name || 'a process'} (pid ${owner.pid})`;
  return `freeport: port ${port.port} is still in use${who}: ${owner.error}${more}`;
}

// Runs freeport with these arguments and gives what it said: its status,
// its report (null where it wrote none that parses) and its standard error.
// freeport ends as if interrupted when this process does, or when `signal`
// aborts: then the promise rejects once it has ended, so that nothing is
// signalled after. Every error has the caller's stack, `site`.
function run(args, signal, site) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(withStack(new AbortError(signal.reason), site));
      return;
    }
    let file;
    try {
      file = executable();
    } catch (error) {
      reject(withStack(new FreeportError(`freeport: ${error.message}`, { status: 3 }), site));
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
        reject(withStack(new AbortError(signal.reason), site));
      } else {
        how(how === reject ? withStack(value, site) : value);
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
      const lines = stderr.split(/\r?\n/).filter((line) => line !== '');
      let report = null;
      let unreadable;
      try {
        report = JSON.parse(Buffer.concat(out).toString('utf8'));
      } catch (error) {
        unreadable = error;
      }
      if (death) {
        settle(reject, new FreeportError(`freeport: ended by ${death}`,
                                         { code: 'ESIGNAL', signal: death, stderr, report }));
      } else if (status === 2) {
        settle(reject, new FreeportError(lines[0] || 'freeport: usage error',
                                         { code: 'EUSAGE', status, stderr }));
      } else if (status !== 0 && status !== 1) {
        settle(reject, new FreeportError(lines[lines.length - 1] ||
                                         `freeport: exit status ${status}`,
                                         { status, stderr, report }));
      } else if (!report) {
        settle(reject, new FreeportError(
            `freeport: its report is not JSON (exit status ${status})`,
            { status, stderr, cause: unreadable }));
      } else {
        settle(resolve, { status, report, stderr,
                          interrupted: lines.some((line) => interruptedLines.includes(line)) });
      }
    });
  });
}

// Throws an argument error as Node's own are thrown: from the caller's call.
function checked(fn, check) {
  try {
    return check();
  } catch (error) {
    Error.captureStackTrace(error, fn);
    if (error.code) {
      error.stack = error.stack.replace(/^[A-Za-z]*Error/, (name) => `${name} [${error.code}]`);
    }
    throw error;
  }
}

// Ends the holders of the ports and resolves to the report once the ports
// are free; rejects with a FreeportError (EPORTHELD, with the report) when
// some port is still held at the end, unless `reject` is false. A dry run
// is a question: it resolves to the report whatever it shows.
function free(ports, options) {
  const { args, opts } = checked(free, () => {
    const opts = checkOptions(options, ['wait', 'graceful', 'tree', 'tcp', 'udp', 'dryRun',
                                        'signal', 'reject']);
    return { opts, args: ['--json', ...optionArguments(opts), '--',
                          ...portArguments(ports, 'ports')] };
  });
  const site = callSite(free);
  return run(args, opts.signal, site).then(({ status, report, stderr, interrupted }) => {
    if (status === 0 || opts.dryRun || opts.reject === false) {
      return report;
    }
    const message = interrupted ? 'freeport: interrupted before the ports were free'
                                : heldMessage(report);
    throw withStack(new FreeportError(message, { code: interrupted ? 'ESIGNAL' : 'EPORTHELD',
                                                 status, stderr, report }), site);
  });
}

// A port's holder as a list shows it.
function entry(port, owner) {
  return {
    port: port.port, protocol: owner.protocol, local: owner.local, pid: owner.pid,
    name: owner.name, container: owner.container, unit: owner.unit, service: owner.service,
    note: owner.error,
  };
}

// The sockets held now, one entry each, ordered by port; of these ports
// only where `ports` is given. Ends nothing.
function list(options) {
  const { args, opts } = checked(list, () => {
    const opts = checkOptions(options, ['ports', 'tcp', 'udp', 'signal']);
    const ports = opts.ports === undefined ? null : portArguments(opts.ports, 'options.ports');
    const protocols = optionArguments({ tcp: opts.tcp, udp: opts.udp });
    return { opts, args: ports ? ['--dry-run', '--json', ...protocols, '--', ...ports]
                               : ['--list', '--json', ...protocols] };
  });
  return run(args, opts.signal, callSite(list)).then(
      ({ report }) => report.ports.flatMap((port) => port.owners.map((o) => entry(port, o))));
}

const freeport = { free, list, FreeportError };
module.exports = { ...freeport, default: freeport };

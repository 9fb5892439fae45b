// The report is the one that `freeport --json` writes, field for field.

/**
 * What became of one holder: `listed` on a dry run and in a list; `exited`
 * when it had exited by itself before anything was done to it.
 */
export type Result = 'ended' | 'exited' | 'listed' | 'refused' | 'failed';

/** The container whose port forwarder or process held the port; stopped, not killed. */
export interface Container {
  id: string;
  name: string;
  image: string;
}

/** A systemd unit or a Windows service that kept the holder: stopped through its manager, not killed. */
export interface Managed {
  /** As its manager names it: `nginx.service`, `MSSQLSERVER`. */
  name: string;
  /** The unit's description, the service's display name; empty where unknown. */
  displayName: string;
}

/** What restarted a holder that came back after the first look. */
export interface StartedBy {
  pid: number | null;
  name: string | null;
  /** A systemd unit or a Windows service. */
  unit: string | null;
}

/**
 * Whose a process is: its real uid (on Windows its token's SID instead), and
 * that user's name where the system has one.
 */
export interface User {
  uid?: number;
  sid?: string;
  name: string | null;
}

/** One of a holder's parents, nearest first. */
export interface Parent {
  pid: number;
  name: string;
}

/**
 * What a holder is, as far as the system let freeport read it (never
 * guessed): present on every entry that names a process.
 */
export interface Identity {
  /** Its arguments, as it was started; null where unreadable. */
  commandLine?: string[] | null;
  /** Its working folder; null where unreadable. */
  cwd?: string | null;
  user?: User | null;
  /** When it started, ISO 8601 UTC (`2027-01-02T09:15:04Z`); null where unreadable. */
  started?: string | null;
  /** Up to freeport's own parent or ancestor, or init. */
  parents?: Parent[];
}

/** One socket of a port and its holder. */
export interface Owner extends Identity {
  /** null where no process can be named (out of sight, a reserved port). */
  pid: number | null;
  /** The executable's file name; null where it cannot be seen. */
  name: string | null;
  protocol: 'TCP' | 'UDP';
  /** The local address, as `0.0.0.0:3000` or `[::1]:3000`. */
  local: string;
  result: Result;
  /** Why it was refused or failed (or, for `exited` and `ended`, a note); null otherwise. */
  error: string | null;
  container: Container | null;
  unit: Managed | null;
  service: Managed | null;
  startedBy: StartedBy | null;
}

export interface Port {
  port: number;
  /** Free at the end (with `dryRun`: free now). */
  free: boolean;
  /**
   * Free, but some container engine could not be asked whether a restarting
   * container binds the port again: why. Absent otherwise.
   */
  enginesNotAsked?: string;
  owners: Owner[];
}

export interface Report {
  ports: Port[];
}

/**
 * Ports as freeport takes them: a number (`3000`), a string (`'3000'`,
 * `':3000'`, a range `'3000-3005'`), or any iterable of those (an array, a
 * `Set`); 1024 ports at most. A bad one throws a `RangeError` at the call
 * (`code` `'ERR_OUT_OF_RANGE'` for a number, `'ERR_INVALID_ARG_VALUE'` for a
 * string or an empty list), a value of another type a `TypeError`
 * (`'ERR_INVALID_ARG_TYPE'`); nothing runs.
 */
export type Ports = number | string | Iterable<number | string>;

export interface FreeOptions {
  /**
   * Milliseconds to wait for the ports to be free (default 5000; 0: do not
   * wait); at most 3600000. Passed to the command line as exact decimal
   * seconds (`--wait 0.25`), a fraction of a millisecond rounded up.
   */
  wait?: number;
  /** Ask first; force those still running after this many milliseconds (as `wait`). */
  graceful?: number;
  /** End each holder with its descendants. */
  tree?: boolean;
  /** TCP only. */
  tcp?: boolean;
  /** UDP only. */
  udp?: boolean;
  /** Show the holders, end nothing: resolves to the report whatever it shows. */
  dryRun?: boolean;
  /**
   * End only holders whose program (or container, unit, service) matches a
   * pattern (`*`, `?`); a pattern with a space or a `/` is matched against
   * the command line. A port with a holder outside it keeps every holder.
   */
  only?: string | string[];
  /** End only holders whose working folder is this folder or below it. */
  within?: string;
  /** End only this user's holders: a name or a uid (Windows: an account or a SID). */
  user?: string | number;
  /** With `graceful`, ask by this signal on Linux (`'SIGINT'`, `'INT'`, 2); default SIGTERM. */
  killSignal?: string | number;
  /**
   * `false`: a port still held resolves to the report (`free: false`)
   * instead of rejecting with a `FreeportError` whose `code` is `'EPORTHELD'`.
   * Default `true`.
   */
  reject?: boolean;
  /**
   * Stops the run as an interrupt does (nothing more is signalled); the
   * promise then rejects, once freeport has ended, with an `Error` whose
   * `name` is `'AbortError'`, `code` `'ABORT_ERR'` and `cause` the signal's
   * reason. Already aborted: rejects at once and starts nothing.
   */
  signal?: AbortSignal;
}

export interface ListOptions {
  /** Only these ports (as {@link Ports}); every port held when absent. */
  ports?: Ports;
  tcp?: boolean;
  udp?: boolean;
  /** Only the holders that these guards let through, as for {@link FreeOptions}. */
  only?: string | string[];
  within?: string;
  user?: string | number;
  /** As for {@link FreeOptions.signal}. */
  signal?: AbortSignal;
}

/** One socket held now and its holder, as {@link list} gives it. */
export interface ListEntry extends Identity {
  port: number;
  protocol: 'TCP' | 'UDP';
  /** The local address, as `0.0.0.0:3000` or `[::1]:3000`. */
  local: string;
  /** null where no process can be named (out of sight, a reserved port). */
  pid: number | null;
  /** The executable's file name; null where it cannot be seen. */
  name: string | null;
  /** The container whose port forwarder or process holds it. */
  container: Container | null;
  /** The systemd unit that keeps the holder. */
  unit: Managed | null;
  /** The Windows service that keeps the holder. */
  service: Managed | null;
  /** Why the holder cannot be named or be ended, where freeport knows; null otherwise. */
  note: string | null;
}

/**
 * Why a run did not free its ports:
 * - `'EPORTHELD'`: some port is still held at the end (exit status 1); `report` says
 *   which and why, and the message the first reason to act on;
 * - `'EUSAGE'`: freeport refused its arguments (exit status 2);
 * - `'ESYSTEM'`: the system's tools failed, the executable could not start, or no
 *   report came (exit status 3, or another);
 * - `'ESIGNAL'`: freeport was ended (`signal` set) or interrupted by a signal
 *   that was not the API's.
 *
 * An abort through `options.signal` is no `FreeportError`: it rejects with an
 * `AbortError`, as Node's own APIs do.
 */
export type FreeportErrorCode = 'EPORTHELD' | 'EUSAGE' | 'ESYSTEM' | 'ESIGNAL';

/** A run that did not free its ports; its stack is that of the call. */
export declare class FreeportError extends Error {
  code: FreeportErrorCode;
  /** freeport's exit status; null when a signal ended it. */
  status: number | null;
  signal: string | null;
  /** freeport's standard error. */
  stderr: string;
  /** The whole report, where freeport wrote one (always with `'EPORTHELD'`). */
  report: Report | null;
}

/**
 * Ends the holders of the ports and resolves to the report once they are
 * free; a port still held at the end rejects with a {@link FreeportError}
 * (`code` `'EPORTHELD'`, `report` set), unless `options.reject` is false.
 * Bad arguments throw at the call. The run stops as if interrupted when
 * this process ends (`--end-with-parent`) or `options.signal` aborts.
 */
export declare function free(ports: Ports, options?: FreeOptions): Promise<Report>;

/** The sockets held now, one entry each, ordered by port; ends nothing. */
export declare function list(options?: ListOptions): Promise<ListEntry[]>;

declare const freeport: {
  free: typeof free;
  list: typeof list;
  FreeportError: typeof FreeportError;
};
export default freeport;

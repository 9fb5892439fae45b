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

/** One socket of a port and its holder. */
export interface Owner {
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

export interface FreeOptions {
  /** Seconds to wait for the ports to be free (default 5; 0: do not wait). */
  wait?: number;
  /** Ask first; force those still running after this many seconds. */
  graceful?: number;
  /** End each holder with its descendants. */
  tree?: boolean;
  /** TCP only. */
  tcp?: boolean;
  /** UDP only. */
  udp?: boolean;
  /** Show the holders, end nothing. */
  dryRun?: boolean;
  /**
   * Stops the run as an interrupt does (nothing more is signalled); the
   * promise then rejects, once freeport has ended, with an `Error` whose
   * `name` is `'AbortError'`, `code` `'ABORT_ERR'` and `cause` the signal's
   * reason. Already aborted: rejects at once and starts nothing.
   */
  signal?: AbortSignal;
}

export interface ListOptions {
  tcp?: boolean;
  udp?: boolean;
  /** As for {@link FreeOptions.signal}. */
  signal?: AbortSignal;
}

/**
 * A run that gave no report: a usage error (status 2), the system's tools
 * failing or the executable not starting (3), or a death by a signal
 * (status null, signal set).
 */
export declare class FreeportError extends Error {
  status: number | null;
  signal: string | null;
  /** freeport's standard error. */
  stderr: string;
}

/**
 * Ends the holders of the ports (a number, a string such as `'3000-3005'`,
 * or an array of them) and resolves to the report once the ports are free
 * or the wait is over; a port still held is `free: false` in the report,
 * not a rejection. The run stops as if interrupted when this process ends
 * (`--end-with-parent`) or `options.signal` aborts.
 */
export declare function free(
  ports: number | string | ReadonlyArray<number | string>,
  options?: FreeOptions,
): Promise<Report>;

/** Every port held now and its holders; ends nothing. */
export declare function list(options?: ListOptions): Promise<Report>;

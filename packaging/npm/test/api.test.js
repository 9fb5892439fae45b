'use strict';

// The API against a stand-in executable in a platform package of its own:
// what freeport-cli does with each way a run can end.
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { pathToFileURL } = require('url');
const { inspect } = require('util');
const test = require('node:test');
const { choose } = require('../freeport-cli/lib/platform.js');

const build = choose(process.platform, process.arch);
const skip = (!build || process.platform === 'win32') && 'the stand-in is a script with #!';

// node_modules with freeport-cli as packed and a platform package whose
// executable does what FAKE_FREEPORT says, writing its arguments to
// FAKE_FREEPORT_ARGS.
function install() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'freeport-api-'));
  const modules = path.join(root, 'node_modules');
  const cli = path.join(modules, 'freeport-cli');
  fs.mkdirSync(cli, { recursive: true });
  fs.cpSync(path.join(__dirname, '..', 'freeport-cli', 'lib'), path.join(cli, 'lib'),
            { recursive: true });
  const manifest = fs.readFileSync(path.join(__dirname, '..', 'freeport-cli', 'package.json.in'),
                                   'utf8').replace(/@[A-Z]+@/g, '1.0.0');
  fs.writeFileSync(path.join(cli, 'package.json'), manifest);
  const platform = path.join(modules, build.package);
  const exe = path.join(platform, build.executable);
  fs.mkdirSync(path.dirname(exe), { recursive: true });
  fs.writeFileSync(path.join(platform, 'package.json'),
                   JSON.stringify({ name: build.package, version: '1.0.0' }));
  fs.writeFileSync(exe, `#!${process.execPath}
const fs = require('fs');
fs.writeFileSync(process.env.FAKE_FREEPORT_ARGS, JSON.stringify(process.argv.slice(2)));
const report = { ports: [{ port: 3000, free: false, owners: [] }] };
switch (process.env.FAKE_FREEPORT) {
  case 'free': process.stdout.write(JSON.stringify({ ports: [] }) + '\\n'); break;
  case 'held': process.stdout.write(JSON.stringify(report)); process.stderr.write('3000: still in use\\n'); process.exitCode = 1; break;
  case 'refused': process.stdout.write(JSON.stringify(JSON.parse(process.env.FAKE_REPORT))); process.exitCode = 1; break;
  case 'listed': process.stdout.write(process.env.FAKE_REPORT); process.exitCode = Number(process.env.FAKE_STATUS || 0); break;
  case 'interrupted': process.stdout.write(JSON.stringify(report)); process.stderr.write('3000: still in use\\nfreeport: interrupted\\n'); process.exitCode = 1; break;
  case 'interrupted-zh': process.stdout.write(JSON.stringify(report)); process.stderr.write('3000：仍被占用\\nfreeport：已中断\\n'); process.exitCode = 1; break;
  case 'usage': process.stderr.write("freeport: bad port '70000'\\nusage: freeport\\n"); process.exitCode = 2; break;
  case 'tools': process.stderr.write('freeport: the connection listing failed\\n'); process.exitCode = 3; break;
  case 'other': process.exitCode = 86; break;
  case 'killed': process.kill(process.pid, 'SIGKILL'); break;
  case 'garbage': process.stdout.write('{"ports": ['); break;
  case 'stdin': process.stdout.write(JSON.stringify({ ports: [], stdin: fs.readFileSync(0, 'utf8') })); break;
  case 'slow':
    // Says it has started, and on SIGTERM writes what an interrupted run does.
    process.on('SIGTERM', () => {
      fs.appendFileSync(process.env.FAKE_FREEPORT_ARGS + '.signals', 'SIGTERM\\n');
      process.stdout.write(JSON.stringify(report));
      process.stderr.write('freeport: interrupted\\n');
      process.exit(1);
    });
    fs.writeFileSync(process.env.FAKE_FREEPORT_ARGS + '.pid', String(process.pid));
    setInterval(() => {}, 1000);
    break;
}
`, { mode: 0o755 });
  return { root, cli, exe };
}

function run(root, behaviour) {
  process.env.FAKE_FREEPORT = behaviour;
  process.env.FAKE_FREEPORT_ARGS = path.join(root, 'args.json');
  fs.rmSync(process.env.FAKE_FREEPORT_ARGS, { force: true });
}

function argsOf(root) {
  return JSON.parse(fs.readFileSync(path.join(root, 'args.json'), 'utf8'));
}

test('the API', { skip }, async (t) => {
  const { root, cli, exe } = install();
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const { free, list, FreeportError } = require(path.join(cli, 'lib', 'index.js'));

  await t.test('options become the command line, milliseconds as seconds, ports after --',
               async () => {
    const signal = new AbortController().signal;
    const cases = [
      [3000, {}, ['--json', '--', '3000']],
      [['3000-3005', 8080], undefined, ['--json', '--', '3000-3005', '8080']],
      [3000, { wait: 0, graceful: 2500, tree: true, tcp: true, udp: false, dryRun: true },
       ['--json', '--wait', '0', '--graceful', '2.5', '--tree', '--tcp', '--dry-run', '--',
        '3000']],
      // Rounded up to the millisecond, never down to 0 s.
      [3000, { wait: 1, graceful: 0.2 }, ['--json', '--wait', '0.001', '--graceful', '0.001', '--',
                                          '3000']],
      [3000, { wait: 3600000, graceful: 1999.5, reject: true },
       ['--json', '--wait', '3600', '--graceful', '2', '--', '3000']],
      [3000, { wait: 10050, graceful: undefined, signal },
       ['--json', '--wait', '10.05', '--', '3000']],
      // The guards as one argument each, so that a pattern or a folder
      // that starts with a dash is never taken for an option.
      [3000, { only: ['vite*', '*next dev*'], within: '-web', user: 2601, killSignal: 'SIGINT',
               graceful: 2000 },
       ['--json', '--only=vite*', '--only=*next dev*', '--within=-web', '--user=2601',
        '--signal=SIGINT', '--graceful', '2', '--', '3000']],
      [3000, { only: 'node', user: 'alice', killSignal: 2 },
       ['--json', '--only=node', '--user=alice', '--signal=2', '--', '3000']],
    ];
    for (const [ports, options, expected] of cases) {
      run(root, 'free');
      assert.deepStrictEqual(await free(ports, options), { ports: [] });
      assert.deepStrictEqual(argsOf(root), ['--end-with-parent', ...expected]);
    }
  });

  await t.test('every form of ports: a number, a string, an iterable of them', async () => {
    function* generated() {
      yield 5000;
      yield '5001-5002';
    }
    for (const [ports, expected] of [
      [1, ['1']], [65535, ['65535']], ['3000', ['3000']], [':3000', [':3000']],
      ['3000-3005', ['3000-3005']], [':1-1024', [':1-1024']], [[3000, '4000'], ['3000', '4000']],
      [new Set([3000, ':3001']), ['3000', ':3001']], [generated(), ['5000', '5001-5002']],
      [new Map([[1, 2]]).keys(), ['1']],
    ]) {
      run(root, 'free');
      await free(ports);
      assert.deepStrictEqual(argsOf(root).slice(3), expected, String(ports));
    }
  });

  await t.test('bad arguments throw at the call, as Node\'s do, and nothing runs', () => {
    const [range, value, type] = ['ERR_OUT_OF_RANGE', 'ERR_INVALID_ARG_VALUE',
                                  'ERR_INVALID_ARG_TYPE'];
    const cases = [
      // ports
      [0, {}, RangeError, range], [70000, {}, RangeError, range], [NaN, {}, RangeError, range],
      [1.5, {}, RangeError, range], [-80, {}, RangeError, range],
      [Infinity, {}, RangeError, range], [[3000, 0], {}, RangeError, range],
      [['1-1024', 2000], {}, RangeError, range],
      ['abc', {}, RangeError, value], ['', {}, RangeError, value], ['0', {}, RangeError, value],
      ['65536', {}, RangeError, value], ['3005-3000', {}, RangeError, value],
      ['3000-', {}, RangeError, value], ['--list', {}, RangeError, value],
      [' 3000', {}, RangeError, value], ['1e3', {}, RangeError, value],
      ['0x50', {}, RangeError, value], [[], {}, RangeError, value],
      [new Set(), {}, RangeError, value],
      [undefined, {}, TypeError, type], [null, {}, TypeError, type],
      [{ port: 3000 }, {}, TypeError, type], [[3000, null], {}, TypeError, type],
      [[[3000]], {}, TypeError, type], [3000n, {}, TypeError, type],
      // options
      [3000, 'fast', TypeError, type], [3000, [], TypeError, type],
      [3000, { dryrun: true }, TypeError, value],
      [3000, { wait: '5' }, TypeError, type], [3000, { graceful: null }, TypeError, type],
      [3000, { wait: NaN }, RangeError, range], [3000, { wait: -1 }, RangeError, range],
      [3000, { wait: 3600001 }, RangeError, range],
      [3000, { graceful: Infinity }, RangeError, range],
      [3000, { tree: 'yes' }, TypeError, type], [3000, { reject: 0 }, TypeError, type],
      [3000, { dryRun: 1 }, TypeError, type],
      [3000, { signal: { aborted: true } }, TypeError, type],
      [3000, { signal: 'abort' }, TypeError, type], [3000, { signal: null }, TypeError, type],
      [3000, { only: 5 }, TypeError, type], [3000, { only: ['vite', 1] }, TypeError, type],
      [3000, { within: 3 }, TypeError, type], [3000, { user: 1.5 }, TypeError, type],
      [3000, { killSignal: true }, TypeError, type],
    ];
    const listCases = [
      [{ wait: 1 }, TypeError, value], [{ ports: 'abc' }, RangeError, value],
      [{ ports: 0 }, RangeError, range], [{ ports: null }, TypeError, type],
      [{ tcp: 'yes' }, TypeError, type], [7, TypeError, type],
      [{ killSignal: 'INT' }, TypeError, value], [{ within: null }, TypeError, type],
    ];
    const calls = [
      ...cases.map(([ports, options, ...rest]) => [() => free(ports, options), ...rest,
                                                   `free${inspect([ports, options])}`]),
      ...listCases.map(([options, ...rest]) => [() => list(options), ...rest,
                                                `list${inspect([options])}`]),
    ];
    for (const [call, Kind, code, shown] of calls) {
      run(root, 'free');
      const thrown = (() => {
        try {
          call();
        } catch (error) {
          return error;
        }
        return null;
      })();
      assert.ok(thrown instanceof Kind, `${shown}: ${thrown}`);
      assert.strictEqual(thrown.code, code, shown);
      assert.ok(thrown.stack.startsWith(`${Kind.name} [${code}]: `), thrown.stack);
      // From the caller's call, not from inside the package.
      assert.ok(!thrown.stack.includes('freeport-cli'), thrown.stack);
      assert.ok(!fs.existsSync(path.join(root, 'args.json')), `${shown} ran`);
    }
  });

  await t.test('a port still held rejects with EPORTHELD and the report', async () => {
    run(root, 'held');
    const report = { ports: [{ port: 3000, free: false, owners: [] }] };
    const error = await free(3000).then(() => null, (e) => e);
    assert.ok(error instanceof FreeportError);
    assert.deepStrictEqual([error.code, error.status, error.signal, error.report],
                           ['EPORTHELD', 1, null, report]);
    assert.strictEqual(error.message, 'freeport: port 3000 is still in use when the wait is over');
    assert.strictEqual(error.stderr, '3000: still in use\n');
    // Resolved with the report where the caller asks, and for a dry run,
    // which is a question.
    for (const options of [{ reject: false }, { dryRun: true }, { dryRun: true, reject: true }]) {
      run(root, 'held');
      assert.deepStrictEqual(await free(3000, options), report, JSON.stringify(options));
    }
  });

  await t.test('the message is the first reason the user can act on', async () => {
    const owner = (pid, name, result, error) => ({
      pid, name, protocol: 'TCP', local: '0.0.0.0:1', result, error, container: null,
      unit: null, service: null, startedBy: null,
    });
    const root_ = 'owner not visible to this user: run as root (sudo)';
    const cases = [
      [[{ port: 80, free: false, owners: [owner(null, null, 'refused', root_)] }],
       `freeport: port 80 is still in use: ${root_}`],
      [[{ port: 3000, free: true, owners: [owner(5, 'node', 'ended', 'a note')] },
        { port: 3001, free: false, owners: [owner(6, 'node', 'ended', 'but it lives on'),
                                            owner(7, 'sshd', 'refused', 'system process')] },
        { port: 3002, free: false, owners: [] }, { port: 3003, free: false, owners: [] }],
       'freeport: port 3001 is still in use by sshd (pid 7): system process (and 2 more ports)'],
      [[{ port: 3001, free: false, owners: [owner(6, null, 'exited', 'it lives on in a child')] },
        { port: 3002, free: false, owners: [] }],
       'freeport: port 3001 is still in use by a process (pid 6): it lives on in a child ' +
       '(and 1 more port)'],
    ];
    for (const [ports, message] of cases) {
      run(root, 'refused');
      process.env.FAKE_REPORT = JSON.stringify({ ports });
      const error = await free([80, 3000]).then(() => null, (e) => e);
      assert.strictEqual(error.code, 'EPORTHELD');
      assert.strictEqual(error.message, message);
      assert.deepStrictEqual(error.report, { ports });
    }
  });

  await t.test('each way a run ends without its ports free has its code', async () => {
    for (const [behaviour, code, status, message] of [
      ['usage', 'EUSAGE', 2, /^freeport: bad port '70000'$/],
      ['tools', 'ESYSTEM', 3, /listing failed/],
      ['other', 'ESYSTEM', 86, /exit status 86/],
      ['garbage', 'ESYSTEM', 0, /not JSON/],
      ['interrupted', 'ESIGNAL', 1, /^freeport: interrupted before the ports were free$/],
      ['interrupted-zh', 'ESIGNAL', 1, /^freeport: interrupted before the ports were free$/],
    ]) {
      // No report to resolve with: rejected whatever `reject` says; an
      // interrupted run's report is given where the caller asks for it.
      for (const reject of behaviour.startsWith('interrupted') ? [true] : [true, false]) {
        run(root, behaviour);
        const error = await free(3000, { reject }).then(() => null, (e) => e);
        assert.ok(error instanceof FreeportError, behaviour);
        assert.ok(error instanceof Error);
        assert.strictEqual(error.name, 'FreeportError');
        assert.deepStrictEqual([error.code, error.status, error.signal], [code, status, null],
                               behaviour);
        assert.match(error.message, message);
        assert.strictEqual(typeof error.stderr, 'string');
        if (behaviour === 'usage') {
          assert.strictEqual(error.stderr, "freeport: bad port '70000'\nusage: freeport\n");
        }
        if (behaviour.startsWith('interrupted')) {
          assert.strictEqual(error.report.ports[0].port, 3000);
        }
      }
    }
    run(root, 'interrupted');
    assert.strictEqual((await free(3000, { reject: false })).ports[0].free, false);
    run(root, 'killed');
    const error = await list().then(() => null, (e) => e);
    assert.ok(error instanceof FreeportError);
    assert.deepStrictEqual([error.code, error.status, error.signal], ['ESIGNAL', null, 'SIGKILL']);
  });

  await t.test('an error\'s stack is the caller\'s, not the child\'s exit handler\'s', async () => {
    async function theCallersFunction(behaviour, call) {
      run(root, behaviour);
      return call().then(() => null, (e) => e);
    }
    for (const [behaviour, call] of [['held', () => free(3000)], ['usage', () => free(3000)],
                                     ['killed', () => free(3000)], ['tools', () => list()]]) {
      const error = await theCallersFunction(behaviour, call);
      assert.ok(error.stack.startsWith(`FreeportError: ${error.message}\n`), error.stack);
      assert.match(error.stack, /theCallersFunction|api\.test\.js/);
      assert.doesNotMatch(error.stack, /child_process|ChildProcess|onExit|emit/, error.stack);
    }
  });

  await t.test('list: every socket, or those of the ports asked, one entry each', async () => {
    const owner = (pid, protocol, error, extra = {}) => ({
      pid, name: pid && 'node', protocol, local: `127.0.0.1:${pid}`, result: 'listed', error,
      container: null, unit: null, service: null, startedBy: null, ...extra,
    });
    const container = { id: 'c0ffee', name: 'web', image: 'nginx' };
    const unit = { name: 'web.service', displayName: 'Web' };
    // What a report without them says of a holder's identity: nothing read.
    const unread = { commandLine: null, cwd: null, user: null, started: null, parents: [] };
    process.env.FAKE_REPORT = JSON.stringify({ ports: [
      { port: 22, free: false,
        owners: [owner(null, 'TCP', 'owner not visible to this user: run as root (sudo)')] },
      { port: 3000, free: true, owners: [] },
      { port: 8080, free: false, owners: [owner(5, 'TCP', null, { container }),
                                          owner(6, 'UDP', null, { unit })] },
    ] });
    const entries = [
      { port: 22, protocol: 'TCP', local: '127.0.0.1:null', pid: null, name: null, container: null,
        unit: null, service: null, note: 'owner not visible to this user: run as root (sudo)',
        ...unread },
      { port: 8080, protocol: 'TCP', local: '127.0.0.1:5', pid: 5, name: 'node', container,
        unit: null, service: null, note: null, ...unread },
      { port: 8080, protocol: 'UDP', local: '127.0.0.1:6', pid: 6, name: 'node', container: null,
        unit, service: null, note: null, ...unread },
    ];
    for (const [options, status, args] of [
      [undefined, 0, ['--list', '--json']],
      [{ udp: true, tcp: false }, 0, ['--list', '--json', '--udp']],
      [{ ports: 8080 }, 1, ['--dry-run', '--json', '--', '8080']],
      [{ ports: new Set([22, '3000-3001']), tcp: true }, 1,
       ['--dry-run', '--json', '--tcp', '--', '22', '3000-3001']],
      [{ ports: [3000] }, 0, ['--dry-run', '--json', '--', '3000']],
      [{ within: '/w', only: 'node', user: 'ann' }, 0,
       ['--list', '--json', '--only=node', '--within=/w', '--user=ann']],
    ]) {
      run(root, 'listed');
      process.env.FAKE_STATUS = String(status);
      assert.deepStrictEqual(await list(options), entries, JSON.stringify(options));
      assert.deepStrictEqual(argsOf(root), ['--end-with-parent', ...args]);
    }
    run(root, 'listed');
    process.env.FAKE_REPORT = JSON.stringify({ ports: [{ port: 3000, free: true, owners: [] }] });
    assert.deepStrictEqual(await list({ ports: 3000 }), []);
    delete process.env.FAKE_STATUS;
  });

  await t.test('an AbortSignal: aborted before, nothing runs; during, an interrupt', async () => {
    const isAbort = (reason) => (error) => {
      assert.strictEqual(error.name, 'AbortError');
      assert.strictEqual(error.code, 'ABORT_ERR');
      assert.ok(error instanceof Error);
      assert.ok(!(error instanceof FreeportError));
      assert.strictEqual(error.cause, reason);
      return true;
    };
    const signals = path.join(root, 'args.json.signals');
    for (const reason of [undefined, new Error('gave up'), 'timeout']) {
      run(root, 'slow');
      const before = new AbortController();
      before.abort(reason);
      await assert.rejects(free(3000, { signal: before.signal }), isAbort(before.signal.reason));
      await assert.rejects(list({ signal: before.signal }), isAbort(before.signal.reason));
      assert.ok(!fs.existsSync(path.join(root, 'args.json')), 'started though aborted');

      run(root, 'slow');
      fs.rmSync(signals, { force: true });
      const during = new AbortController();
      const pending = free(3000, { signal: during.signal });
      let settled = false;
      pending.then(() => {}, () => {}).finally(() => { settled = true; });
      while (!fs.existsSync(path.join(root, 'args.json.pid'))) {
        assert.ok(!settled, 'the run ended before it started');
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      const pid = Number(fs.readFileSync(path.join(root, 'args.json.pid'), 'utf8'));
      fs.rmSync(path.join(root, 'args.json.pid'));
      during.abort(reason);
      await assert.rejects(pending, isAbort(during.signal.reason));
      // Rejected once the run had ended: signalled once, and gone.
      assert.strictEqual(fs.readFileSync(signals, 'utf8'), 'SIGTERM\n');
      assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
      during.abort();
      assert.strictEqual(fs.readFileSync(signals, 'utf8'), 'SIGTERM\n');
    }
    // Aborted after the run: the report stands.
    run(root, 'free');
    const after = new AbortController();
    assert.deepStrictEqual(await free(3000, { signal: after.signal }), { ports: [] });
    after.abort();
  });

  await t.test('standard input is not the caller\'s', async () => {
    run(root, 'stdin');
    assert.deepStrictEqual(await free(1), { ports: [], stdin: '' });
  });

  await t.test('an executable that cannot start: status 3', async () => {
    fs.chmodSync(exe, 0o644);
    const error = await free(3000).then(() => null, (e) => e);
    fs.chmodSync(exe, 0o755);
    assert.ok(error instanceof FreeportError);
    assert.strictEqual(error.status, 3);
    assert.match(error.message, /cannot start .*EACCES/);
  });

  await t.test('ES modules get the same functions through exports', async () => {
    const probe = path.join(root, 'probe.mjs');
    fs.writeFileSync(probe, `import * as api from 'freeport-cli';
import { createRequire } from 'module';
const require = createRequire(import.meta.url);
const cjs = require('freeport-cli');
export default { api, cjs, manifest: require('freeport-cli/package.json').name };
`);
    const { default: loaded } = await import(pathToFileURL(probe));
    assert.deepStrictEqual(Object.keys(loaded.api).sort(),
                           ['FreeportError', 'default', 'free', 'list']);
    // The default export is the named ones together, from either face.
    for (const face of [loaded.api.default, loaded.cjs.default]) {
      assert.deepStrictEqual(Object.keys(face).sort(), ['FreeportError', 'free', 'list']);
      assert.strictEqual(face.free, free);
      assert.strictEqual(face.list, loaded.cjs.list);
      assert.strictEqual(face.FreeportError, FreeportError);
    }
    assert.strictEqual(loaded.api.default, loaded.cjs.default);
    assert.strictEqual(loaded.api.free, loaded.cjs.free);
    assert.strictEqual(loaded.api.list, loaded.cjs.list);
    assert.strictEqual(loaded.cjs.free, free);
    assert.strictEqual(loaded.manifest, 'freeport-cli');
    // The launcher is no API: requiring it would run the host's command line.
    const bin = path.join(root, 'bin.cjs');
    fs.writeFileSync(bin, "require('freeport-cli/bin/freeport.js');\n");
    assert.throws(() => require(bin), { code: 'ERR_PACKAGE_PATH_NOT_EXPORTED' });
  });
});

test('a platform without a build: rejected with status 3, the process goes on', () => {
  const script = `
const { free } = require(${JSON.stringify(path.join(__dirname, '..', 'freeport-cli', 'lib',
                                                    'index.js'))});
Object.defineProperty(process, 'platform', { value: 'freebsd' });
free(3000).then(() => console.log('resolved'),
                (e) => console.log(JSON.stringify([e.name, e.status, e.message])));
setTimeout(() => console.log('still running'), 100);
`;
  const { spawnSync } = require('child_process');
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.strictEqual(result.status, 0, result.stderr);
  const [first, second] = result.stdout.trim().split('\n');
  const [name, status, message] = JSON.parse(first);
  assert.deepStrictEqual([name, status], ['FreeportError', 3]);
  assert.match(message, /no build for freebsd-.*linux-x64.*darwin-x64/);
  assert.strictEqual(second, 'still running');
});

'use strict';

// The API against a stand-in executable in a platform package of its own:
// what freeport-cli does with each way a run can end.
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { pathToFileURL } = require('url');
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

  await t.test('options become the command line, ports after --', async () => {
    const cases = [
      [[3000], {}, ['--end-with-parent', '--json', '--', '3000']],
      [['3000-3005', 8080], undefined, ['--end-with-parent', '--json', '--', '3000-3005', '8080']],
      ['--list', { wait: 0, graceful: 2.5, tree: true, tcp: true, udp: false, dryRun: true },
       ['--end-with-parent', '--json', '--wait', '0', '--graceful', '2.5', '--tree', '--tcp',
        '--dry-run', '--', '--list']],
      [[], { wait: undefined, signal: new AbortController().signal },
       ['--end-with-parent', '--json', '--']],
    ];
    for (const [ports, options, expected] of cases) {
      run(root, 'free');
      assert.deepStrictEqual(await free(ports, options), { ports: [] });
      assert.deepStrictEqual(argsOf(root), expected);
    }
    run(root, 'free');
    assert.deepStrictEqual(await list({ udp: true }), { ports: [] });
    assert.deepStrictEqual(argsOf(root), ['--end-with-parent', '--list', '--json', '--udp']);
  });

  await t.test('a port still held resolves to the report that says so', async () => {
    run(root, 'held');
    const report = await free(3000);
    assert.strictEqual(report.ports[0].free, false);
  });

  await t.test('no report: rejected with the status and standard error', async () => {
    for (const [behaviour, status, message] of [['usage', 2, /^freeport: bad port '70000'$/],
                                                ['tools', 3, /listing failed/],
                                                ['other', 86, /exit status 86/],
                                                ['garbage', 0, /not JSON/]]) {
      run(root, behaviour);
      const error = await free(3000).then(() => null, (e) => e);
      assert.ok(error instanceof FreeportError, behaviour);
      assert.ok(error instanceof Error);
      assert.strictEqual(error.status, status, behaviour);
      assert.strictEqual(error.signal, null);
      assert.match(error.message, message);
      assert.strictEqual(typeof error.stderr, 'string');
      if (behaviour === 'usage') {
        assert.strictEqual(error.stderr, "freeport: bad port '70000'\nusage: freeport\n");
      }
    }
    run(root, 'killed');
    const error = await list().then(() => null, (e) => e);
    assert.ok(error instanceof FreeportError);
    assert.deepStrictEqual([error.status, error.signal], [null, 'SIGKILL']);
  });

  await t.test('bad arguments are rejected before anything runs', async () => {
    for (const [ports, options] of [[3000, { dryrun: true }], [3000, { wait: '5' }],
                                    [3000, { wait: NaN }], [3000, { tree: 'yes' }],
                                    [{ port: 3000 }, {}], [[3000, null], {}], [3000, 'fast'],
                                    [3000, { wait: 1, graceful: Infinity }],
                                    [3000, { signal: { aborted: true } }],
                                    [3000, { signal: 'abort' }]]) {
      run(root, 'free');
      await assert.rejects(free(ports, options), TypeError);
      assert.ok(!fs.existsSync(path.join(root, 'args.json')), JSON.stringify([ports, options]));
    }
    await assert.rejects(list({ wait: 1 }), TypeError);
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
    assert.deepStrictEqual(Object.keys(loaded.api).sort(), ['FreeportError', 'free', 'list']);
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

'use strict';

const assert = require('assert');
const { spawnSync } = require('child_process');
const path = require('path');
const test = require('node:test');
const { choose, platforms } = require('../freeport-cli/lib/platform.js');

const launcher = path.join(__dirname, '..', 'freeport-cli', 'bin', 'freeport.js');

test('each supported platform has its package and executable', () => {
  const cases = [
    ['linux', 'x64', 'freeport-cli-linux-x64', 'bin/freeport'],
    ['linux', 'arm64', 'freeport-cli-linux-arm64', 'bin/freeport'],
    ['win32', 'x64', 'freeport-cli-win32-x64', 'freeport.exe'],
    // Windows on Arm runs the x64 build.
    ['win32', 'arm64', 'freeport-cli-win32-x64', 'freeport.exe'],
    ['darwin', 'arm64', 'freeport-cli-darwin-arm64', 'bin/freeport'],
    ['darwin', 'x64', 'freeport-cli-darwin-x64', 'bin/freeport'],
  ];
  for (const [platform, arch, pkg, executable] of cases) {
    assert.deepStrictEqual(choose(platform, arch), { package: pkg, executable }, platform);
  }
  assert.deepStrictEqual(platforms, ['linux-x64', 'linux-arm64', 'win32-x64', 'win32-arm64',
                                     'darwin-arm64', 'darwin-x64']);
});

test('other platforms and architectures have none', () => {
  for (const [platform, arch] of [['darwin', 'ia32'], ['darwin', 'arm'], ['linux', 'arm'],
                                  ['win32', 'ia32'], ['linux', 'ia32'], ['freebsd', 'x64'],
                                  ['aix', 'ppc64'], ['', ''], ['constructor', ''],
                                  ['linux-x64', '']]) {
    assert.strictEqual(choose(platform, arch), null, `${platform} ${arch}`);
  }
});

// The launcher with these arguments, as npm does not start it.
function launch(env, nodeArgs, args) {
  const clean = { ...process.env };
  delete clean.npm_lifecycle_event;
  delete clean.npm_command;
  return spawnSync(process.execPath, [...nodeArgs, launcher, ...args],
                   { encoding: 'utf8', env: { ...clean, ...env }, input: '', timeout: 60000 });
}

function run(env, ...nodeArgs) {
  return launch(env, nodeArgs, ['-V']);
}

test('an unknown platform names the ones there are and exits 3', () => {
  const result = run({ FAKE_PLATFORM: 'sunos' }, '--require',
                     path.join(__dirname, 'fake-platform.js'));
  assert.strictEqual(result.status, 3);
  assert.strictEqual(result.stdout, '');
  assert.match(result.stderr, /sunos-/);
  assert.match(result.stderr,
               /linux-x64, linux-arm64, win32-x64, win32-arm64, darwin-arm64 and darwin-x64/);
});

test('a platform package left out is named, with exit status 3',
     { skip: process.arch !== 'x64' && 'the Linux package is for x64' }, () => {
  // Beside its sources the launcher finds no platform package.
  const result = run({ FAKE_PLATFORM: 'linux', NODE_PATH: '' }, '--require',
                     path.join(__dirname, 'fake-platform.js'));
  assert.strictEqual(result.status, 3);
  assert.match(result.stderr, /freeport-cli-linux-x64 is not installed/);
});

test('each platform\'s package is the one asked for, and its absence named, with status 3',
     () => {
  // Beside its sources the launcher finds no platform package.
  for (const [platform, arch, pkg] of [['linux', 'x64', 'freeport-cli-linux-x64'],
                                       ['linux', 'arm64', 'freeport-cli-linux-arm64'],
                                       ['win32', 'x64', 'freeport-cli-win32-x64'],
                                       ['win32', 'arm64', 'freeport-cli-win32-x64'],
                                       ['darwin', 'arm64', 'freeport-cli-darwin-arm64'],
                                       ['darwin', 'x64', 'freeport-cli-darwin-x64']]) {
    const result = run({ FAKE_PLATFORM: platform, FAKE_ARCH: arch, NODE_PATH: '' }, '--require',
                       path.join(__dirname, 'fake-platform.js'));
    assert.strictEqual(result.status, 3, `${platform}-${arch}`);
    assert.strictEqual(result.stdout, '');
    assert.strictEqual(result.stderr, `freeport: the package ${pkg} is not installed; install ` +
                       'freeport-cli again without leaving out optional dependencies\n');
  }
});

test('started by npm or npx without a port: a usage error, not a prompt', () => {
  const fake = ['--require', path.join(__dirname, 'fake-platform.js')];
  for (const env of [{ npm_lifecycle_event: 'predev' }, { npm_command: 'exec' },
                     { npm_lifecycle_event: 'dev', npm_command: 'run-script' }]) {
    // On a platform without a build, so that nothing but the refusal can answer 2.
    const result = launch({ FAKE_PLATFORM: 'sunos', ...env }, fake, []);
    assert.strictEqual(result.status, 2, JSON.stringify(env));
    assert.strictEqual(result.stdout, '');
    assert.match(result.stderr, /^freeport: no port given/);
    assert.match(result.stderr, /start it directly: node_modules\/\.bin\/freeport/);
  }
  // With arguments, or outside npm, the launcher goes on to the platform.
  for (const [env, args] of [[{ npm_command: 'exec' }, ['-V']], [{ npm_lifecycle_event: '' }, []],
                             [{}, []]]) {
    const result = launch({ FAKE_PLATFORM: 'sunos', ...env }, fake, args);
    assert.strictEqual(result.status, 3, JSON.stringify([env, args]));
    assert.match(result.stderr, /no build for sunos-/);
  }
});

// On Windows the console's Ctrl+C reaches freeport by itself, and a kill
// would end it before its report: played here by a launcher that believes it
// runs on Windows, a stand-in freeport.exe, and the test as the console.
test('on Windows the launcher passes no Ctrl+C on, waits and ends as freeport did',
     { skip: process.platform === 'win32' && 'the stand-in is a script with #!' }, async () => {
  const fs = require('fs');
  const os = require('os');
  const { spawn } = require('child_process');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'freeport-launcher-'));
  try {
    const pkg = path.join(root, 'node_modules', 'freeport-cli-win32-x64');
    fs.mkdirSync(pkg, { recursive: true });
    fs.writeFileSync(path.join(pkg, 'package.json'), '{"name": "freeport-cli-win32-x64"}');
    fs.writeFileSync(path.join(pkg, 'freeport.exe'), `#!${process.execPath}
let count = 0;
process.on('SIGINT', () => console.log('SIGINT ' + ++count));
process.stdin.on('data', () => { console.log('interrupted ' + count); process.exit(1); });
console.log('ready ' + process.pid);
`, { mode: 0o755 });
    const clean = { ...process.env };
    delete clean.npm_lifecycle_event;
    delete clean.npm_command;
    const started = spawn(process.execPath,
                           ['--require', path.join(__dirname, 'fake-platform.js'), launcher,
                            '3000'],
                           { env: { ...clean, FAKE_PLATFORM: 'win32', FAKE_ARCH: 'x64',
                                    NODE_PATH: path.join(root, 'node_modules') } });
    const ended = new Promise((resolve) => started.on('exit', (...status) => resolve(status)));
    let out = '';
    const line = (word) => new Promise((resolve) => {
      const look = () => {
        const found = out.split('\n').find((l) => l.startsWith(word));
        if (found) {
          started.stdout.off('data', more);
          resolve(found);
        }
      };
      const more = (chunk) => {
        out += chunk;
        look();
      };
      started.stdout.on('data', more);
      look();
    });
    const child = Number((await line('ready ')).split(' ')[1]);
    for (const signal of ['SIGINT', 'SIGBREAK', 'SIGHUP']) {
      if (os.constants.signals[signal]) {
        started.kill(signal);
      }
    }
    process.kill(child, 'SIGINT');
    await line('SIGINT 1');
    // Time for a signal passed on to come, were there one.
    await new Promise((resolve) => setTimeout(resolve, 300));
    started.stdin.end('\n');
    assert.strictEqual(await line('interrupted '), 'interrupted 1');
    assert.deepStrictEqual(await ended, [1, null]);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

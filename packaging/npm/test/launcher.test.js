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
    ['win32', 'x64', 'freeport-cli-win32-x64', 'freeport.exe'],
  ];
  for (const [platform, arch, pkg, executable] of cases) {
    assert.deepStrictEqual(choose(platform, arch), { package: pkg, executable }, platform);
  }
  assert.deepStrictEqual(platforms, ['linux-x64', 'win32-x64']);
});

test('other platforms and architectures have none', () => {
  for (const [platform, arch] of [['darwin', 'arm64'], ['linux', 'arm64'], ['win32', 'ia32'],
                                  ['aix', 'ppc64'], ['', ''], ['constructor', ''],
                                  ['linux-x64', '']]) {
    assert.strictEqual(choose(platform, arch), null, `${platform} ${arch}`);
  }
});

function run(env, ...args) {
  return spawnSync(process.execPath, [...args, launcher, '-V'],
                   { encoding: 'utf8', env: { ...process.env, ...env } });
}

test('an unknown platform names the ones there are and exits 3', () => {
  const result = run({ FAKE_PLATFORM: 'sunos' }, '--require',
                     path.join(__dirname, 'fake-platform.js'));
  assert.strictEqual(result.status, 3);
  assert.strictEqual(result.stdout, '');
  assert.match(result.stderr, /sunos-/);
  assert.match(result.stderr, /linux-x64 and win32-x64/);
});

test('a platform package left out is named, with exit status 3',
     { skip: process.arch !== 'x64' && 'the Linux package is for x64' }, () => {
  // Beside its sources the launcher finds no platform package.
  const result = run({ FAKE_PLATFORM: 'linux', NODE_PATH: '' }, '--require',
                     path.join(__dirname, 'fake-platform.js'));
  assert.strictEqual(result.status, 3);
  assert.match(result.stderr, /freeport-cli-linux-x64 is not installed/);
});

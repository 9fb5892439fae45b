'use strict';

const path = require('path');

// The package that holds freeport for each platform npm installs on, and
// where its executable lies inside it. Windows on Arm runs x64 programs: the
// x64 build serves it, and its package declares both processors. The macOS
// builds are made on Linux and have not yet run on a Mac.
const builds = new Map([
  ['linux-x64', { package: 'freeport-cli-linux-x64', executable: 'bin/freeport' }],
  ['linux-arm64', { package: 'freeport-cli-linux-arm64', executable: 'bin/freeport' }],
  ['win32-x64', { package: 'freeport-cli-win32-x64', executable: 'freeport.exe' }],
  ['win32-arm64', { package: 'freeport-cli-win32-x64', executable: 'freeport.exe' }],
  ['darwin-arm64', { package: 'freeport-cli-darwin-arm64', executable: 'bin/freeport' }],
  ['darwin-x64', { package: 'freeport-cli-darwin-x64', executable: 'bin/freeport' }],
]);

// The build for a platform and architecture as Node names them, or null.
function choose(platform, arch) {
  return builds.get(`${platform}-${arch}`) || null;
}

const platforms = [...builds.keys()];

// Why this machine cannot run freeport, in words for its user.
function unsupported(platform, arch) {
  return `no build for ${platform}-${arch}; there are builds for ` +
         `${platforms.slice(0, -1).join(', ')} and ${platforms[platforms.length - 1]}`;
}

// The path of this platform's freeport executable; throws an Error that says
// what is missing when there is none.
function executable(platform = process.platform, arch = process.arch) {
  const build = choose(platform, arch);
  if (!build) {
    throw new Error(unsupported(platform, arch));
  }
  let folder;
  try {
    folder = path.dirname(require.resolve(`${build.package}/package.json`));
  } catch {
    throw new Error(`the package ${build.package} is not installed; install freeport-cli ` +
                    'again without leaving out optional dependencies');
  }
  return path.join(folder, build.executable);
}

module.exports = { choose, executable, platforms };

'use strict';

// The package that holds freeport for each platform npm installs on, and
// where its executable lies inside it.
const builds = new Map([
  ['linux-x64', { package: 'freeport-cli-linux-x64', executable: 'bin/freeport' }],
  ['win32-x64', { package: 'freeport-cli-win32-x64', executable: 'freeport.exe' }],
]);

// The build for a platform and architecture as Node names them, or null.
function choose(platform, arch) {
  return builds.get(`${platform}-${arch}`) || null;
}

module.exports = { choose, platforms: [...builds.keys()] };

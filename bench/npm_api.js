'use strict';
// What free() from Node costs beside running the executable directly, on a
// port that is free (the case where freeport's own work is smallest, so the
// API's share is largest). In one Node process, alternating, median of each:
//   node bench/npm_api.js PROJECT [ROUNDS]
// PROJECT is a folder where freeport-cli and its platform package are
// installed. Prints the figures and their ratio; asserts nothing.
const { spawnSync } = require('child_process');
const net = require('net');
const path = require('path');

const [project, rounds = '200'] = process.argv.slice(2);
const { free } = require(require.resolve('freeport-cli', { paths: [project] }));
const { executable } = require(path.join(
    path.dirname(require.resolve('freeport-cli/package.json', { paths: [project] })), 'lib',
    'platform.js'));

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function main() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await new Promise((resolve) => server.once('listening', resolve));
  const port = server.address().port;
  await new Promise((resolve) => server.close(resolve));
  const file = executable();
  const api = [];
  const direct = [];
  for (let i = 0; i < Number(rounds); ++i) {
    let start = process.hrtime.bigint();
    const report = await free(port, { wait: 0 });
    api.push(Number(process.hrtime.bigint() - start) / 1e6);
    start = process.hrtime.bigint();
    const run = spawnSync(file, ['--json', '--wait', '0', '--', String(port)]);
    direct.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (run.status !== 0 || !report.ports[0].free) {
      throw new Error(`port ${port} was not free: ${run.stderr}`);
    }
  }
  const a = median(api);
  const d = median(direct);
  console.log(`free(${port}, { wait: 0 }): ${a.toFixed(2)} ms; the executable run directly ` +
              `(spawnSync, same arguments): ${d.toFixed(2)} ms; ratio ${(a / d).toFixed(2)}, ` +
              `${(a - d).toFixed(2)} ms more per call (median of ${rounds}, Node ${process.version})`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});

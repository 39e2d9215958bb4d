// Peer figure for bench_agent: graphql-js parse + print of the same customer
// dashboard query (examples/agent/queries/passed.graphql), the JavaScript
// counterpart of BM_ParsePrint/example. Run: node bench/agent/peer.mjs
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'package.json'));
const { parse, print, stripIgnoredCharacters, version } = require('graphql');

const query = readFileSync(join(here, '../../examples/agent/queries/passed.graphql'), 'utf8');

// Wall time and CPU time per call (CPU time is what the C++ benchmark's
// "CPU" column reports, and stays meaningful on a loaded machine).
function measure(name, fn) {
  const warm = process.hrtime.bigint();
  while (process.hrtime.bigint() - warm < 1_000_000_000n) fn();
  let n = 0;
  const cpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 3e9) {
    for (let i = 0; i < 100; i++) fn();
    n += 100;
    elapsed = Number(process.hrtime.bigint() - start);
  }
  const used = process.cpuUsage(cpu);
  const wallUs = elapsed / n / 1000;
  const cpuUs = (used.user + used.system) / n;
  console.log(`${name}: ${wallUs.toFixed(2)} us wall, ${cpuUs.toFixed(2)} us cpu, ${n} calls`);
}

console.log(`graphql-js ${version}, node ${process.version}, ${Buffer.byteLength(query)} bytes`);
measure('graphql-js parse+print/example', () => print(parse(query)));
measure('graphql-js parse+strip/example', () => stripIgnoredCharacters(print(parse(query))));
measure('graphql-js parse/example', () => parse(query));

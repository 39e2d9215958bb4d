// Peer figure for bench_gql_normalize: graphql-js parse + print of the same
// shop query (graphql-js has no fragment inliner; parse and print are the
// comparable share of the work). Run: node bench/gql_normalize/peer.mjs
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'package.json'));
const { parse, print, stripIgnoredCharacters } = require('graphql');

const query = readFileSync(join(here, 'shop-query.graphql'), 'utf8');

// Wall time and CPU time per call (CPU time is what the C++ benchmark's
// "CPU" column reports, and stays meaningful on a loaded machine).
function measure(name, fn) {
  for (let i = 0; i < 20000; i++) fn();
  const n = 100000;
  const cpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) fn();
  const wallUs = Number(process.hrtime.bigint() - start) / n / 1000;
  const used = process.cpuUsage(cpu);
  const cpuUs = (used.user + used.system) / n;
  console.log(`${name}: ${wallUs.toFixed(2)} us wall, ${cpuUs.toFixed(2)} us cpu`);
}

measure('graphql-js parse+print/shop', () => print(parse(query)));
measure('graphql-js parse/shop', () => parse(query));
measure('graphql-js stripIgnoredCharacters/shop', () => stripIgnoredCharacters(query));

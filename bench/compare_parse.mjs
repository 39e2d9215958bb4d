// graphql-js 16 `parse` on the same inputs as bench_gql_parser, and the ratio
// of the two when the benchmark program is given:
//   (cd bench && npm ci)
//   node bench/compare_parse.mjs [build/bench/gql_parser/bench_gql_parser]
// Both wall-clock and CPU time are reported, since a busy machine inflates
// wall-clock figures of either side.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parse, version } from 'graphql';

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = process.env.TARVO_FIXTURES_DIR ?? join(here, '../tests/fixtures');

function measure(source, minSeconds) {
  const warm = process.hrtime.bigint();
  while (process.hrtime.bigint() - warm < 1_000_000_000n) parse(source);
  let iterations = 0;
  const wall0 = process.hrtime.bigint();
  const cpu0 = process.cpuUsage();
  let elapsed = 0;
  while (elapsed < minSeconds * 1e9) {
    for (let i = 0; i < 10; ++i) parse(source);
    iterations += 10;
    elapsed = Number(process.hrtime.bigint() - wall0);
  }
  const cpu = process.cpuUsage(cpu0);
  return { iterations, wallNs: elapsed / iterations, cpuNs: ((cpu.user + cpu.system) * 1e3) / iterations };
}

const cases = [
  { name: 'BM_ParseSchema/github', file: 'github-schema.graphql' },
  { name: 'BM_ParseQuery/kitchen_sink', file: 'kitchen-sink-query.graphql' },
];

const peer = {};
console.log(`graphql-js ${version} parse, node ${process.version}`);
for (const c of cases) {
  const source = readFileSync(join(fixtures, 'graphql', c.file), 'utf8');
  const bytes = Buffer.byteLength(source);
  const m = measure(source, 3);
  peer[c.name] = { ...m, bytes };
  console.log(
    `  ${c.name.padEnd(28)} wall ${(m.wallNs / 1e3).toFixed(2)} us  cpu ${(m.cpuNs / 1e3).toFixed(2)} us  ` +
      `${((bytes / m.cpuNs) * 1e3).toFixed(1)} MB/s (cpu)  ${m.iterations} iterations`,
  );
}

const program = process.argv[2];
if (program) {
  if (!existsSync(program)) {
    console.error(`no benchmark program at ${program}`);
    process.exit(2);
  }
  const out = execFileSync(program, ['--benchmark_format=json', '--benchmark_min_time=3'], {
    encoding: 'utf8',
    maxBuffer: 1 << 24,
  });
  const toNs = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 };
  console.log('tarvo (same run)');
  for (const b of JSON.parse(out).benchmarks) {
    const p = peer[b.name];
    if (!p) continue;
    const wall = b.real_time * toNs[b.time_unit];
    const cpu = b.cpu_time * toNs[b.time_unit];
    console.log(
      `  ${b.name.padEnd(28)} wall ${(wall / 1e3).toFixed(2)} us  cpu ${(cpu / 1e3).toFixed(2)} us  ` +
        `${((p.bytes / cpu) * 1e3).toFixed(1)} MB/s (cpu)  ` +
        `speed-up over graphql-js: ${(p.wallNs / wall).toFixed(1)}x wall, ${(p.cpuNs / cpu).toFixed(1)}x cpu`,
    );
  }
}

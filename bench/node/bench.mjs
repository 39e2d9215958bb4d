// Added latency of the agent in a graphql-yoga server, against yoga alone and yoga with
// graphql-armor, in one run: each server in a child process of its own, autocannon here.
//
//   node bench/node/bench.mjs [--duration S] [--connections N] [--rounds R]
//
// The three servers take turns, R rounds of S seconds each (after a 2 s warm-up); the table
// gives the median of the rounds, so that a slow moment of the machine hits one round.
//
// TARVO_LIBRARY and TARVO_BINARY name the library and the tarvo program (default: the first
// build*/ tree that has both). The request is examples/agent/queries/passed.graphql with the
// back office's token: 43 fields selected, a 1.2 kB response (the back office's account, one
// order) in which the agent masks a card number; the back office has no rate limits, so every
// request runs.
import { spawn } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';
import autocannon from 'autocannon';

const root = new URL('../..', import.meta.url).pathname;
const { values: args } = parseArgs({
  options: {
    duration: { type: 'string', default: '5' },
    connections: { type: 'string', default: '16' },
    rounds: { type: 'string', default: '3' },
    // Every server parses and validates each request anew (yoga's document cache off), so a
    // plugin's checks run per request rather than once per distinct document.
    'no-cache': { type: 'boolean', default: false },
  },
});

function findBuild() {
  if (process.env.TARVO_LIBRARY && process.env.TARVO_BINARY) return;
  for (const d of readdirSync(root).filter((n) => n.startsWith('build')).sort()) {
    const lib = join(root, d, 'src/capi/libtarvo.so.1');
    const bin = join(root, d, 'tools/tarvo/tarvo');
    if (existsSync(lib) && existsSync(bin)) {
      process.env.TARVO_LIBRARY ??= lib;
      process.env.TARVO_BINARY ??= bin;
      return;
    }
  }
  throw new Error('no build with libtarvo.so.1 and tarvo: set TARVO_LIBRARY and TARVO_BINARY');
}
findBuild();
const { readExample, startDevplane, tokens } = await import('../../bindings/node/test/harness.mjs');

const body = JSON.stringify({ query: readExample('queries/passed.graphql') });
const headers = { 'content-type': 'application/json', authorization: `Bearer ${tokens.admin}` };

function startServer(mode, env) {
  return new Promise((resolveStart, reject) => {
    const child = spawn(process.execPath, [join(root, 'bench/node/server.mjs'), mode], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    const timer = setTimeout(() => reject(new Error(`${mode}: not ready in 60 s`)), 60000);
    child.once('exit', (code) => reject(new Error(`${mode} server exited with ${code}`)));
    createInterface({ input: child.stderr }).on('line', (line) => {
      if (!line.startsWith('{"listen"')) return process.stderr.write(`${mode}: ${line}\n`);
      clearTimeout(timer);
      resolveStart({ child, url: `http://${JSON.parse(line).listen}/graphql` });
    });
  });
}

function cannon(url, duration) {
  return autocannon({
    url,
    method: 'POST',
    headers,
    body,
    connections: Number(args.connections),
    duration,
  });
}

const devplane = await startDevplane();
const rounds = { plain: [], tarvo: [], armor: [] };
try {
  for (let round = 0; round < Number(args.rounds); round++) {
    for (const mode of Object.keys(rounds)) {
      const { child, url } = await startServer(mode, {
        TARVO_BENCH_TOKEN: devplane.token,
        TARVO_BENCH_SERVICE: devplane.agentURL,
        TARVO_BENCH_NO_CACHE: args['no-cache'] ? '1' : '',
      });
      try {
        const check = await (await fetch(url, { method: 'POST', headers, body })).json();
        if (!check.data?.me?.orders) throw new Error(`${mode}: unexpected answer ${JSON.stringify(check).slice(0, 300)}`);
        const masked = JSON.stringify(check).includes('*******************');
        if (masked !== (mode === 'tarvo')) throw new Error(`${mode}: masking ${masked}`);
        await cannon(url, 2); // warm-up
        const r = await cannon(url, Number(args.duration));
        if (r.non2xx || r.errors) throw new Error(`${mode}: ${r.non2xx} non-2xx, ${r.errors} errors`);
        const m = {
          mean: r.latency.average,
          p50: r.latency.p50,
          p99: r.latency.p99,
          rps: r.requests.average,
          requests: r.requests.total,
          bytesPerResponse: Math.round(r.throughput.total / Math.max(1, r.requests.total)),
        };
        rounds[mode].push(m);
        process.stderr.write(`round ${round + 1} ${mode}: ${JSON.stringify(m)}\n`);
      } finally {
        child.kill('SIGTERM');
        await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      }
    }
  }
} finally {
  await devplane.stop();
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const results = Object.fromEntries(
  Object.entries(rounds).map(([mode, rs]) => [
    mode,
    {
      mean: median(rs.map((r) => r.mean)),
      p50: median(rs.map((r) => r.p50)),
      p99: median(rs.map((r) => r.p99)),
      rps: median(rs.map((r) => r.rps)),
    },
  ]),
);
const base = results.plain;
// autocannon gives percentiles in whole milliseconds; the mean has the finer grain.
console.log(`| server | mean ms | p50 ms | p99 ms | req/s | added mean ms | added p50 ms | added p99 ms |`);
console.log(`|---|---|---|---|---|---|---|---|`);
for (const [mode, r] of Object.entries(results)) {
  console.log(
    `| ${mode} | ${r.mean.toFixed(2)} | ${r.p50} | ${r.p99} | ${Math.round(r.rps)} | ` +
      (mode === 'plain' ? '- | - | - |' : `${(r.mean - base.mean).toFixed(2)} | ${r.p50 - base.p50} | ${r.p99 - base.p99} |`),
  );
}
console.log(
  JSON.stringify({ connections: Number(args.connections), duration: Number(args.duration), cache: !args['no-cache'], rounds }),
);

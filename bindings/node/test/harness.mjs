// What the tests run against: `tarvo devplane` serving the example shop's policy from a folder
// of the test's own, and the example shop's GraphQL server. Everything started here is stopped
// by `stop()`, also when a test fails.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const exampleDir = join(repoRoot, 'examples/agent');
export const readExample = (name) => readFileSync(join(exampleDir, name), 'utf8');
export const schema = readExample('schema.graphql');
export const tokens = {
  customer: readExample('customer.jwt').trim(),
  admin: readExample('admin.jwt').trim(),
};

const WAIT_MS = 30000;

// Reads the first line a child prints, at most WAIT_MS.
function firstLine(child, what) {
  return new Promise((resolveLine, reject) => {
    const rl = createInterface({ input: child.stdout });
    let stderr = '';
    child.stderr?.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => reject(new Error(`${what}: no ready line in ${WAIT_MS} ms; stderr: ${stderr}`)), WAIT_MS);
    rl.once('line', (line) => {
      clearTimeout(timer);
      rl.close();
      resolveLine(line);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code} before it was ready; stderr: ${stderr}`));
    });
  });
}

export function tarvoBinary() {
  const p = process.env.TARVO_BINARY;
  if (!p) throw new Error('TARVO_BINARY (the tarvo program) is not set');
  return p;
}

// Starts the devplane on the example policy (or `policy`, an object) and makes a service
// token it accepts. TARVO_STORAGE_URL and a short reporting batch time are set in this
// process's environment for the agent that createAgent makes next.
export async function startDevplane({ policy } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tarvo-node-'));
  const policyPath = join(dir, 'policy.json');
  writeFileSync(policyPath, policy ? JSON.stringify(policy) : readExample('config.json'));
  const data = join(dir, 'data');
  const child = spawn(tarvoBinary(), ['devplane', '--listen', '127.0.0.1:0', '--policy', policyPath, '--data', data], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(t);
    }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const ready = JSON.parse(await firstLine(child, 'tarvo devplane'));
    const token = execFileSync(
      tarvoBinary(),
      ['devplane', 'token', '--data', data, '--service-id', '41', '--org-id', '7', '--name', 'shop/storefront'],
      { encoding: 'utf8' },
    ).trim();
    process.env.TARVO_STORAGE_URL = ready.storage;
    process.env.TARVO_QUERYDATABATCH_MAX_TIME = '200ms';
    const base = ready.agent.replace(/\/agent\/query$/, '');
    // Rows of query data the devplane has received, by its own count.
    const uploadedRows = async () => {
      const r = await fetch(`${base}/devplane/state`, { headers: { authorization: `Bearer ${token}` } });
      if (!r.ok) throw new Error(`devplane state: HTTP ${r.status}`);
      const state = await r.json();
      return (state.uploads ?? []).reduce((n, u) => n + (u.count ?? 0), 0);
    };
    return { dir, data, agentURL: ready.agent, storageURL: ready.storage, token, uploadedRows, state: async () => {
      const r = await fetch(`${base}/devplane/state`, { headers: { authorization: `Bearer ${token}` } });
      return r.json();
    }, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Polls `pred` until it holds, at most `ms`; fails with `what` otherwise.
export async function eventually(pred, what, ms = WAIT_MS) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The rows of query data the devplane has received (every upload it lists), read with DuckDB
// from tests/node. `sql` is a query over the table `rows`.
export async function queryRows(devplane, sql) {
  const modules = process.env.TARVO_NODE_MODULES ?? join(repoRoot, 'tests/node/node_modules');
  const { createRequire } = await import('node:module');
  const { gunzipSync } = await import('node:zlib');
  const require = createRequire(join(modules, '..', 'package.json'));
  const { DuckDBInstance } = await import(require.resolve('@duckdb/node-api'));
  const state = await devplane.state();
  const dir = mkdtempSync(join(tmpdir(), 'tarvo-rows-'));
  try {
    const files = (state.uploads ?? []).map((u, i) => {
      const p = join(dir, `${i}.parquet`);
      writeFileSync(p, gunzipSync(readFileSync(join(devplane.data, u.path))));
      return `'${p.replaceAll("'", "''")}'`;
    });
    if (files.length === 0) return [];
    const db = await DuckDBInstance.create(':memory:');
    const conn = await db.connect();
    await conn.run(`CREATE VIEW rows AS SELECT * FROM read_parquet([${files.join(',')}])`);
    const result = await conn.runAndReadAll(sql);
    const out = result.getRowObjectsJS();
    conn.closeSync?.();
    return out;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

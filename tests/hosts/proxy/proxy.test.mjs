// tarvo proxy against real parts: the example shop server (graphql-yoga) and
// `tarvo devplane` with the example policy, both on 127.0.0.1, plus a
// scripted server for the upstream's failures. Every request gets exactly one
// answer, and every request the agent saw ends as exactly one uploaded record.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const src = process.env.TARVO_SOURCE_DIR;
const bin = process.env.TARVO_BIN;
const agentDir = path.join(src, 'examples/agent');
const shopServer = path.join(src, 'examples/shop-server/server.mjs');
const readParquet = path.join(src, 'tests/node/read_parquet.mjs');
const haveModules =
  fs.existsSync(path.join(src, 'examples/shop-server/node_modules/graphql-yoga')) &&
  fs.existsSync(path.join(src, 'tests/node/node_modules/@duckdb/node-api'));
if (!haveModules) {
  if (process.env.CI === 'true') throw new Error('node modules missing (scripts/install-deps.sh)');
  console.warn('warning: node modules missing; the proxy tests are skipped');
  process.exit(0);
}

const query = (name) => fs.readFileSync(path.join(agentDir, 'queries', `${name}.graphql`), 'utf8');
const token = (name) => fs.readFileSync(path.join(agentDir, `${name}.jwt`), 'utf8').trim();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-proxy-'));
const children = [];
const traced = new Set(); // trace ids of requests the agent saw
let traceSeq = 0;

// Starts a program and resolves with its ready line (the first JSON line on
// standard output with a "listen" member); fails after 60 s.
function startReady(cmd, args, env = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${args[0]} not ready: ${err}`)), 60000);
    child.stdout.on('data', (d) => {
      out += d;
      for (const line of out.split('\n')) {
        try {
          const j = JSON.parse(line);
          if (j.listen) {
            clearTimeout(timer);
            resolve({ child, ready: j, firstLine: out.split('\n')[0], stderr: () => err });
            return;
          }
        } catch {}
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${args[0]} exited with ${code}: ${err}`));
    });
  });
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode);
    else child.on('exit', (code) => resolve(code));
  });
}

// A scripted upstream: mode decides its next answers.
let mode = 'ok';
let onMockRequest = () => {};
const mock = http.createServer((req, res) => {
  onMockRequest();
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const reply = () => {
      if (mode === '500') {
        res.writeHead(500, { 'content-type': 'application/json', 'x-upstream': 'mock' });
        res.end('{"errors":[{"message":"server exploded"}]}');
      } else if (mode === 'text') {
        res.writeHead(200, { 'content-type': 'text/plain' });
        res.end('not json at all');
      } else {
        res.writeHead(200, { 'content-type': 'application/json', 'x-upstream': 'mock' });
        res.end(JSON.stringify({ data: { products: { totalCount: 1, nodes: [] } }, echo: req.url, method: req.method }));
      }
    };
    if (mode === 'slow') setTimeout(reply, 1500);
    else if (mode === 'lagging') setTimeout(reply, 100);
    else reply();
  });
});

let devplane, shop, proxy, mockProxy;
const baseEnv = {};

async function startProxy(args, env = {}) {
  return startReady(bin, ['proxy', '--listen', '127.0.0.1:0', ...args], { ...baseEnv, ...env });
}

before(async () => {
  fs.copyFileSync(path.join(agentDir, 'config.json'), path.join(dir, 'policy.json'));
  const secret = 'proxy-test-secret';
  devplane = await startReady(bin, ['devplane', '--listen', '127.0.0.1:0', '--policy', path.join(dir, 'policy.json'),
    '--data', path.join(dir, 'data'), '--secret', secret]);
  const serviceToken = execFileSync(bin, ['devplane', 'token', '--secret', secret, '--service-id', '7',
    '--org-id', '3', '--name', 'acme/shop']).toString().trim();
  Object.assign(baseEnv, {
    TARVO_SERVICE_URL: devplane.ready.agent,
    TARVO_STORAGE_URL: devplane.ready.storage,
    TARVO_SERVICE_TOKEN: serviceToken,
    TARVO_QUERYDATABATCH_MAX_TIME: '200ms',
    TARVO_QUERYDATABATCH_MAX_COUNT: '1000',
    LOG_LEVEL: 'error',
  });
  shop = await startReady('node', [shopServer, '--port', '0']);
  await new Promise((r) => mock.listen(0, '127.0.0.1', r));
  const mockURL = `http://127.0.0.1:${mock.address().port}`;
  // The shop's schema comes from the server itself; the mock's from a file.
  // This proxy's threads poll for a while before they sleep; the mock's
  // sleep at once.
  proxy = await startProxy(['--egress', `http://${shop.ready.listen}/graphql`, '--pass-through', mockURL,
    '--max-request-size', '65536', '--body-timeout', '500ms', '--threads', '3', '--busy-poll', '200us']);
  // Standard output carries the ready line alone; the agent's own prints go
  // to standard error.
  assert.deepEqual(JSON.parse(proxy.firstLine), { listen: proxy.ready.listen });
  mockProxy = await startProxy(['--egress', `${mockURL}/graphql`, '--schema', path.join(agentDir, 'schema.graphql'),
    '--upstream-timeout', '500ms']);
});

after(async () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  mock.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// One GraphQL POST through a proxy; the trace id is remembered when the
// agent is expected to see the request.
async function gql(p, body, { jwt, headers = {}, seen = true } = {}) {
  const trace = `trace-${++traceSeq}`;
  if (seen) traced.add(trace);
  const h = { 'content-type': 'application/json', 'x-trace-id': trace, ...headers };
  if (jwt) h.authorization = `Bearer ${token(jwt)}`;
  const res = await fetch(`http://${p.ready.listen}/query`, {
    method: 'POST', headers: h, body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch {}
  return { status: res.status, headers: res.headers, text, json, trace };
}

test('each outcome of the example policy through the real server', async (t) => {
  await t.test('passed: the customer gets data, with personal data masked', async () => {
    const r = await gql(proxy, { query: query('passed'), operationName: 'CustomerDashboard' }, { jwt: 'customer' });
    assert.equal(r.status, 200, r.text);
    assert.ok(r.json.data, r.text);
    assert.ok(!r.text.includes('4111-1111-1111-1111'), 'the card number is masked');
    assert.equal(Number(r.headers.get('content-length')), Buffer.byteLength(r.text));
  });
  await t.test('stripped: the field comes back null with an error', async () => {
    const r = await gql(proxy, { query: query('stripped'), operationName: 'CustomerProfile' }, { jwt: 'customer' });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.data.me.ssn, null, r.text);
    assert.ok(r.json.data.me.email, r.text);
    assert.ok(r.json.errors.some((e) => e.message === 'invalid access'), r.text);
  });
  await t.test('variables reach the server', async () => {
    const variables = JSON.parse(fs.readFileSync(path.join(agentDir, 'queries/mutation.variables.json'), 'utf8'));
    const r = await gql(proxy, { query: query('mutation'), operationName: 'PlaceOrder', variables }, { jwt: 'customer' });
    assert.equal(r.status, 200, r.text);
    assert.ok(r.json.data.createOrder.order.id, r.text);
    assert.equal(r.json.errors, undefined, r.text);
  });
  await t.test('depth block: answered by the proxy', async () => {
    const r = await gql(proxy, { query: query('deep'), operationName: 'ReviewersOfMyPurchases' }, { jwt: 'customer' });
    assert.equal(r.status, 200, r.text);
    assert.match(r.text, /query has depth 7 which is greater than configured max depth 6/);
    assert.equal(r.json.data, undefined);
  });
  await t.test('introspection for two roles', async () => {
    const types = async (jwt) => {
      const r = await gql(proxy, { query: query('introspection'), operationName: 'IntrospectionQuery' }, { jwt });
      assert.equal(r.status, 200, r.text);
      const q = r.json.data.__schema.types.find((x) => x.name === 'Query');
      return q.fields.map((f) => f.name);
    };
    const customer = await types('customer');
    const admin = await types('admin');
    assert.ok(!customer.includes('users') && admin.includes('users'), `${customer} / ${admin}`);
    const anonymous = await gql(proxy, { query: query('introspection') });
    assert.match(anonymous.text, /introspection is blocked/);
  });
  await t.test('a rate-limited caller', async () => {
    // A visitor may call query.products 20 times a minute.
    let limited = null;
    for (let i = 0; i < 25 && !limited; i++) {
      const r = await gql(proxy, { query: query('catalog') });
      assert.equal(r.status, 200, r.text);
      if (!r.json.data) limited = r;
    }
    assert.ok(limited, 'the caller was never limited');
    assert.match(limited.text, /rate/i);
  });
  await t.test('GET with query parameters', async () => {
    const q = encodeURIComponent('query Cats { categories { id name } }');
    const trace = `trace-${++traceSeq}`;
    traced.add(trace);
    const r = await fetch(`http://${proxy.ready.listen}/query?query=${q}&operationName=Cats`, {
      headers: { 'x-trace-id': trace, authorization: `Bearer ${token('customer')}` },
    });
    const j = await r.json();
    assert.equal(r.status, 200);
    assert.ok(Array.isArray(j.data.categories), JSON.stringify(j));
  });
});

test('requests the proxy cannot read are refused, never forwarded', async () => {
  const cases = [
    { name: 'not JSON', body: '{"query":', status: 400 },
    { name: 'not an object', body: '[{"query":"{ categories { id } }"}]', status: 400 },
    { name: 'query not a string', body: '{"query":1}', status: 400 },
    { name: 'a member in another spelling', body: '{"query":"{ categories { id } }","QUERY":"{ users { ssn } }"}', status: 400 },
    { name: 'a member twice', body: '{"query":"{ categories { id } }","query":"{ users { ssn } }"}', status: 400 },
    { name: 'another content type', body: '{ categories { id } }', status: 415, type: 'application/graphql' },
  ];
  for (const c of cases) {
    const r = await gql(proxy, c.body, { seen: false, headers: c.type ? { 'content-type': c.type } : {} })
      .catch((e) => assert.fail(`${c.name}: ${e.cause ?? e}`));
    assert.equal(r.status, c.status, `${c.name}: ${r.text}`);
    assert.ok(r.json && r.json.errors, `${c.name}: ${r.text}`);
  }
  // Too large, by its length and by what it sends: 413 before the body is read.
  const [host, port] = proxy.ready.listen.split(':');
  for (const head of ['Content-Length: 70000', 'Transfer-Encoding: chunked']) {
    const sock = net.connect(Number(port), host);
    let reply = '';
    sock.on('data', (d) => (reply += d));
    sock.on('error', () => {});
    const closed = new Promise((r) => sock.on('close', r));
    sock.write(`POST /query HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n${head}\r\n\r\n`);
    if (head.startsWith('Transfer')) sock.write(`11170\r\n${' '.repeat(70000)}\r\n0\r\n\r\n`);
    await closed;
    assert.match(reply, /^HTTP\/1.1 413 /, head);
  }
  const put = await fetch(`http://${proxy.ready.listen}/query`, { method: 'PUT', body: '{}' });
  assert.equal(put.status, 405);
  const get = await fetch(`http://${proxy.ready.listen}/query?query=a&query=b`);
  assert.equal(get.status, 400);
});

test('other paths, health and metrics', async () => {
  const other = await fetch(`http://${proxy.ready.listen}/static/app.js?v=1`);
  const j = await other.json();
  assert.equal(other.status, 200);
  assert.equal(j.echo, '/static/app.js?v=1');
  assert.equal(other.headers.get('x-upstream'), 'mock');
  const none = await fetch(`http://${mockProxy.ready.listen}/elsewhere`);
  assert.equal(none.status, 404);
  await none.text();
  const health = await fetch(`http://${proxy.ready.listen}/healthz`);
  assert.equal(health.status, 200);
  await health.text();
  const metrics = await (await fetch(`http://${proxy.ready.listen}/metrics`)).text();
  assert.match(metrics, /tarvo_proxy_requests_total\{outcome="forward",status="200"\} \d+/);
  assert.match(metrics, /tarvo_proxy_requests_total\{outcome="block",status="200"\} \d+/);
  assert.match(metrics, /tarvo_proxy_agent_seconds_count \d+/);
  assert.match(metrics, /tarvo_proxy_in_flight_requests \d+/);
});

test('an upstream that fails', async (t) => {
  const ask = () => gql(mockProxy, { query: 'query P { products { totalCount } }', operationName: 'P' }, { jwt: 'admin' });
  await t.test('answers 500: status and body are the server\'s, processed', async () => {
    mode = '500';
    const r = await ask();
    assert.equal(r.status, 500);
    assert.equal(r.headers.get('x-upstream'), 'mock');
    assert.match(r.text, /server exploded/);
  });
  await t.test('answers a body that is not JSON', async () => {
    mode = 'text';
    const r = await ask();
    assert.equal(r.status, 200);
    assert.ok(r.text.length > 0);
  });
  await t.test('is slow: 504 after the upstream timeout', async () => {
    mode = 'slow';
    const r = await ask();
    assert.equal(r.status, 504, r.text);
  });
  await t.test('is down: 502', async () => {
    mode = 'ok';
    const down = await startProxy(['--egress', 'http://127.0.0.1:1/graphql', '--schema', path.join(agentDir, 'schema.graphql')]);
    const r = await gql(down, { query: 'query P { products { totalCount } }', operationName: 'P' });
    assert.equal(r.status, 502, r.text);
    down.child.kill('SIGTERM');
    assert.equal(await exited(down.child), 0);
  });
});

test('a client that sends its body slowly is cut off', async () => {
  const [host, port] = proxy.ready.listen.split(':');
  const sock = net.connect(Number(port), host);
  await new Promise((r) => sock.on('connect', r));
  sock.write('POST /query HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"qu');
  const closed = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the connection stayed open')), 10000);
    sock.on('close', () => { clearTimeout(timer); resolve(true); });
    sock.on('error', () => {});
    sock.resume();
  });
  assert.ok(closed);
});

test('200 concurrent connections each get their answer', async () => {
  const n = 200;
  const agent = new http.Agent({ keepAlive: false, maxSockets: n });
  const [host, port] = proxy.ready.listen.split(':');
  const one = (i) => new Promise((resolve, reject) => {
    const trace = `trace-${++traceSeq}`;
    traced.add(trace);
    const body = JSON.stringify({ query: `query C${i} { categories { id name } }`, operationName: `C${i}` });
    const req = http.request({ host, port, path: '/query', method: 'POST', agent,
      headers: { 'content-type': 'application/json', 'x-trace-id': trace, authorization: `Bearer ${token('admin')}` } },
    (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
  const results = await Promise.all(Array.from({ length: n }, (_, i) => one(i)));
  for (const r of results) {
    assert.equal(r.status, 200, r.text);
    assert.ok(JSON.parse(r.text).data.categories, r.text);
  }
  agent.destroy();
});

test('SIGTERM in the middle of traffic: every accepted request is answered', async () => {
  mode = 'lagging';
  const p = await startProxy(['--egress', `http://127.0.0.1:${mock.address().port}/graphql`,
    '--schema', path.join(agentDir, 'schema.graphql'), '--flush-wait', '1s', '--threads', '2',
    '--busy-poll', '1ms']);
  const [host, port] = p.ready.listen.split(':');
  const outcomes = await new Promise((resolve) => {
    const results = [];
    const n = 60;
    for (let i = 0; i < n; i++) {
      const trace = `trace-${++traceSeq}`;
      const req = http.request({ host, port, path: '/query', method: 'POST',
        headers: { 'content-type': 'application/json', 'x-trace-id': trace, connection: 'close',
          authorization: `Bearer ${token('admin')}` } }, (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => {
          results.push({ trace, status: res.statusCode, text });
          if (results.length === n) resolve(results);
        });
      });
      req.on('error', (e) => {
        results.push({ trace, error: e.code });
        if (results.length === n) resolve(results);
      });
      req.end(JSON.stringify({ query: 'query P { products { totalCount } }', operationName: 'P' }));
    }
    // Stop once ten requests are held by the server, so some are in flight.
    let held = 0;
    onMockRequest = () => {
      if (++held === 10) p.child.kill('SIGTERM');
    };
  });
  assert.equal(await exited(p.child), 0, p.stderr());
  let answered = 0;
  for (const r of outcomes) {
    if (r.error) {
      // Never accepted: the listening socket was already closed.
      assert.ok(['ECONNREFUSED', 'ECONNRESET'].includes(r.error), r.error);
      continue;
    }
    assert.equal(r.status, 200, r.text);
    assert.ok(JSON.parse(r.text).data, r.text);
    traced.add(r.trace);
    answered++;
  }
  assert.ok(answered >= 10, `only ${answered} answered`);
  mode = 'ok';
  onMockRequest = () => {};
});

test('SIGTERM with requests that outlast the drain: they still end as records', async () => {
  mode = 'slow';
  const p = await startProxy(['--egress', `http://127.0.0.1:${mock.address().port}/graphql`,
    '--schema', path.join(agentDir, 'schema.graphql'), '--drain-timeout', '100ms', '--flush-wait', '1s']);
  const [host, port] = p.ready.listen.split(':');
  const n = 3;
  let held = 0;
  const allHeld = new Promise((resolve) => {
    onMockRequest = () => {
      if (++held === n) resolve();
    };
  });
  const answers = Array.from({ length: n }, () => {
    const trace = `trace-${++traceSeq}`;
    traced.add(trace);
    return new Promise((resolve) => {
      const req = http.request({ host, port, path: '/query', method: 'POST',
        headers: { 'content-type': 'application/json', 'x-trace-id': trace, authorization: `Bearer ${token('admin')}` } },
      (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
      req.on('error', (e) => resolve(e.code));
      req.end(JSON.stringify({ query: 'query P { products { totalCount } }', operationName: 'P' }));
    });
  });
  await allHeld;
  p.child.kill('SIGTERM');
  assert.equal(await exited(p.child), 0, p.stderr());
  for (const a of await Promise.all(answers)) assert.equal(a, 'ECONNRESET');
  mode = 'ok';
  onMockRequest = () => {};
});

// Runs last (node:test runs top-level tests in order): every request the
// agent saw is one uploaded row.
test('every request the agent saw ends as exactly one record', async () => {
  const deadline = Date.now() + 60000;
  let rows = [];
  for (;;) {
    rows = [];
    for (const f of fs.readdirSync(path.join(dir, 'data'), { recursive: true })) {
      if (!String(f).endsWith('.parquet.gz')) continue;
      const out = execFileSync('node', [readParquet, path.join(dir, 'data', String(f)), '--gunzip']).toString();
      for (const r of JSON.parse(out).duckdb.rows) rows.push(r.row);
    }
    const seen = new Set(rows.map((r) => r.trace_id));
    if ([...traced].every((t) => seen.has(t)) || Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  const counts = new Map();
  for (const r of rows) counts.set(r.trace_id, (counts.get(r.trace_id) ?? 0) + 1);
  const missing = [...traced].filter((t) => !counts.has(t));
  assert.deepEqual(missing, [], 'requests without a record');
  const twice = [...counts].filter(([t, n]) => traced.has(t) && n > 1);
  assert.deepEqual(twice, [], 'requests with more than one record');
});

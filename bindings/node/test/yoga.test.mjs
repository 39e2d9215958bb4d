// The binding against a real control plane (`tarvo devplane` with the example shop's policy) and
// a real graphql-yoga 5 server for the example schema, with the agent as a yoga plugin and as
// middleware in front of a plain node:http handler.
import assert from 'node:assert/strict';
import { Agent as HttpAgent, createServer, request as httpRequest } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { createAgent, tarvoMiddleware, useTarvo } from '../index.mjs';
import koffi from 'koffi';
import { eventually, queryRows, readExample, schema, startDevplane, tokens } from './harness.mjs';

const shop = await import('../../../examples/shop-server/shop.mjs');
const { graphql } = await import('../../../examples/shop-server/node_modules/graphql/index.js');

const query = (name) => readExample(`queries/${name}.graphql`);

function listen(handler) {
  return new Promise((resolveListen, reject) => {
    const server = createServer(handler);
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolveListen(server));
  });
}

function close(server) {
  if (!server) return Promise.resolve();
  server.closeAllConnections();
  return new Promise((r) => server.close(r));
}

let devplane;
let agent;
let yogaServer;
let plainServer;
let url;
const handles = [];
let checkedRequests = 0; // requests the agent checked: each one is a row of query data

// What process_response says about a request handle without a pending request: "request handle
// not found" once it is released, "request already finished" while it is still registered.
let probed;
function probe() {
  if (!probed) {
    const lib = koffi.load(agent.libraryPath);
    probed = {
      processResponse: lib.func('void process_response(uintptr_t, uintptr_t, const char *, int64_t, _Out_ void **, _Out_ int64_t *)'),
      disposeMemory: lib.func('void disposeMemory(void *)'),
      updateSchema: lib.func('uint8_t update_schema(uintptr_t, const char *)'),
    };
  }
  return probed;
}

function probeHandle(handle) {
  const { processResponse, disposeMemory } = probe();
  const out = [null];
  const len = [0];
  processResponse(agent._instance, handle, '', 0, out, len);
  if (out[0] === null) return null;
  const text = Buffer.from(new Uint8Array(koffi.view(out[0], Number(len[0])))).toString();
  disposeMemory(out[0]);
  return JSON.parse(text).errors[0].message;
}

async function rowsReported() {
  return devplane.uploadedRows();
}

const connections = new HttpAgent({ keepAlive: true, maxSockets: 64 });

function send(target, { method = 'POST', headers = {}, body = '' }) {
  return new Promise((resolveSend, reject) => {
    const req = httpRequest(target, { method, headers, agent: connections }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolveSend({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// POSTs one GraphQL request; the parsed body and the status.
async function post(target, body, who) {
  const headers = { 'content-type': 'application/json' };
  if (who) headers.authorization = `Bearer ${tokens[who]}`;
  const r = await send(target, { headers, body: JSON.stringify(body) });
  let json;
  try {
    json = JSON.parse(r.text);
  } catch {
    assert.fail(`not JSON (HTTP ${r.status}): ${r.text.slice(0, 500)}`);
  }
  return { status: r.status, body: json };
}

const messages = (body) => (body.errors ?? []).map((e) => e.message);

before(async () => {
  devplane = await startDevplane();
  agent = await createAgent({ token: devplane.token, schema, service: devplane.agentURL });
  // Every request handle the agent hands out, to check afterwards that each was released.
  const processRequest = agent.processRequest.bind(agent);
  agent.processRequest = (args) => {
    const r = processRequest(args);
    checkedRequests++;
    if (r.request) handles.push(r.request.handle);
    return r;
  };
  yogaServer = await listen(shop.createShop({ plugins: [useTarvo(agent)] }));
  url = `http://127.0.0.1:${yogaServer.address().port}/graphql`;
});

after(async () => {
  connections.destroy();
  await Promise.all([close(yogaServer), close(plainServer)]);
  agent?.close();
  await devplane?.stop();
});

describe('useTarvo in a yoga server', () => {
  test('a customer query passes, with personal data masked in the response', async () => {
    const { status, body } = await post(url, { query: query('passed') }, 'customer');
    assert.equal(status, 200);
    assert.deepEqual(messages(body), ['pii violation']);
    const order = body.data.me.orders[0];
    assert.equal(order.payment.cardNumber, '*******************');
    assert.match(order.note, /it is \*{11}\.$/);
    assert.equal(body.data.me.email, 'mari.tamm@example.com');
    assert.equal(body.extensions.tarvo.status, 'PASSED');
  });

  test('admins see the SSN; card numbers stay masked', async () => {
    const { body } = await post(url, { query: query('passed') }, 'admin');
    // The admin's own account has no orders with card numbers shown in clear.
    assert.equal(body.data.me.id, 'usr_0007');
    assert.ok(!JSON.stringify(body).includes('5500-0000-0000-0004'), 'the card number is masked');
    const profile = await post(url, { query: query('stripped') }, 'admin');
    assert.equal(profile.body.data.me.ssn, '078-05-1120');
  });

  test('a field the role may not read is stripped and comes back null with an error', async () => {
    const { status, body } = await post(url, { query: query('stripped') }, 'customer');
    assert.equal(status, 200);
    assert.deepEqual(body.data.me, {
      id: 'usr_1001',
      name: 'Mari Tamm',
      email: 'mari.tamm@example.com',
      phone: '+372 5550 1234',
      ssn: null,
    });
    assert.deepEqual(body.errors, [{ message: 'invalid access', path: ['me', 'ssn'] }]);
  });

  test("the client's variables survive the rewriting", async () => {
    const q = 'query Mine($first: Int, $status: OrderStatus) { me { id ssn orders(first: $first, status: $status) { id status } } }';
    const { body } = await post(url, { query: q, operationName: 'Mine', variables: { first: 1, status: 'DELIVERED' } }, 'customer');
    assert.deepEqual(messages(body), ['invalid access']);
    assert.deepEqual(body.data.me.orders, [{ id: 'ord_20388', status: 'DELIVERED' }]);
    const v = JSON.parse(readExample('queries/mutation.variables.json'));
    const m = await post(url, { query: query('mutation'), variables: v, operationName: 'PlaceOrder' }, 'customer');
    assert.deepEqual(m.body.data.createOrder.order.total, { amount: 58.9, currency: 'EUR' });
  });

  test('blocked requests are answered with the agent document and never run', async () => {
    const cases = [
      { name: 'deep', who: 'customer', message: 'query has depth 7 which is greater than configured max depth 6' },
      { name: 'catalog', who: 'admin', message: 'nameless operations are not allowed' },
      { name: 'mutation', who: null, message: 'empty operation' },
      { name: 'bad-argument', who: 'customer', message: "argument name '<script>alert(1)</script>' does not comply with rule '^[A-Za-z0-9 _.:=+/-]{0,64}$'" },
    ];
    for (const c of cases) {
      const { status, body } = await post(url, { query: query(c.name) }, c.who);
      assert.equal(status, 200, c.name);
      assert.equal(body.status, 'BLOCKED', c.name);
      assert.equal(body.data, undefined, c.name);
      assert.ok(messages(body).includes(c.message), `${c.name}: ${JSON.stringify(body.errors)}`);
      assert.equal(messages(body).at(-1), 'request blocked', c.name);
      assert.equal(body.extensions.tarvo.status, 'BLOCKED');
    }
  });

  test('introspection is answered by the agent, filtered by role', async () => {
    const typeFields = (body, name) => body.data.__schema.types.find((t) => t.name === name)?.fields?.map((f) => f.name) ?? [];
    const customer = (await post(url, { query: query('introspection') }, 'customer')).body;
    assert.ok(typeFields(customer, 'Query').includes('me'));
    assert.ok(!typeFields(customer, 'Query').includes('users'));
    assert.ok(!typeFields(customer, 'User').includes('ssn'));
    assert.ok(!typeFields(customer, 'Mutation').includes('deleteUser'));
    const admin = (await post(url, { query: query('introspection') }, 'admin')).body;
    assert.ok(typeFields(admin, 'Query').includes('users'));
    assert.ok(typeFields(admin, 'User').includes('ssn'));
    const visitor = await post(url, { query: query('introspection') });
    assert.equal(visitor.status, 200);
    assert.deepEqual(messages(visitor.body), ['introspection is blocked']);
    assert.equal(visitor.body.data, null);
  });

  test('a caller over its rate limit is blocked', async () => {
    const q = 'query Find { search(text: "lamp", first: 1) { ... on Product { id } } }';
    let limited = null;
    for (let i = 0; i < 30 && !limited; i++) {
      const { body } = await post(url, { query: q });
      if (body.status === 'BLOCKED') limited = body;
      else assert.equal(body.data.search[0].id, 'prd_lamp_01');
    }
    assert.ok(limited, 'no request was limited');
    assert.ok(messages(limited).some((m) => /rate|limit|exceed/i.test(m)), JSON.stringify(limited.errors));
  });

  test('a server error goes through the agent and is recorded', async () => {
    const { body } = await post(url, { query: 'query Broken { product(id: "prd_error") { id name } }' }, 'customer');
    assert.deepEqual(body.data, { product: null });
    assert.deepEqual(messages(body), ['Unexpected error.']);
    assert.deepEqual(body.errors[0].path, ['product']);
    assert.equal(body.extensions.tarvo.status, 'PASSED');
    const trace = body.extensions.tarvo.trace_id;
    const row = await eventually(async () => {
      const rows = await queryRows(devplane, `SELECT to_json(t)::VARCHAR AS j FROM rows t WHERE trace_id = '${trace}'`);
      return rows.length ? JSON.parse(rows[0].j) : null;
    }, "the request's row at the devplane");
    assert.equal(row.has_errors, true);
    assert.deepEqual(Object.keys(row.error_reasons_map), ['SERVER_ERROR']);
    assert.equal(row.user_id, 'usr_1001');
    assert.equal(row.client_addr, '127.0.0.1');
  });
});

describe('failures in the host', () => {
  test('a server that throws: the error is answered and every handle released', async () => {
    // Execution that throws inside yoga: yoga makes an error result, which the agent processes.
    const throwsInExecute = { onExecute: () => { throw new Error('executor exploded'); } };
    // A params handler that rejects: the plugin finishes the request without a response.
    const rejectsParams = {
      onParams: ({ setParamsHandler }) => setParamsHandler(() => Promise.reject(new Error('handler exploded'))),
    };
    for (const [plugins, status, body] of [
      [[useTarvo(agent), throwsInExecute], 500, { errors: [{ message: 'Unexpected error.' }], processed: true }],
      [[rejectsParams, useTarvo(agent)], 500, { errors: [{ message: 'Unexpected error.' }], processed: false }],
    ]) {
      const server = await listen(shop.createShop({ plugins }));
      try {
        const target = `http://127.0.0.1:${server.address().port}/graphql`;
        const first = handles.length;
        const r = await post(target, { query: 'query Cat { categories { id } }' }, 'admin');
        assert.equal(r.status, status);
        assert.deepEqual(messages(r.body), messages(body));
        assert.equal(r.body.extensions?.tarvo?.status === 'PASSED', body.processed);
        assert.equal(agent.openRequests, 0);
        assert.equal(handles.length, first + 1);
        await eventually(() => probeHandle(handles[first]) === 'request handle not found', 'the handle to be released');
      } finally {
        await close(server);
      }
    }
  });

  test('a request whose response never comes is finished by ingest', async () => {
    const r = agent.processRequest({ query: query('stripped'), headers: { authorization: `Bearer ${tokens.customer}` } });
    assert.equal(r.outcome, 'forward');
    r.request.ingest();
    assert.throws(() => r.request.ingest(), /already finished/);
    assert.throws(() => r.request.processResponse('{}'), /already finished/);
  });
});

describe('tarvoMiddleware in front of a plain node:http handler', () => {
  test('passes, strips and blocks like the plugin', async () => {
    const tarvo = tarvoMiddleware(agent);
    plainServer = await listen((req, res) =>
      tarvo(req, res, async () => {
        const result = await graphql({
          schema: shop.schema,
          source: req.body.query,
          variableValues: req.body.variables,
          operationName: req.body.operationName,
          contextValue: { request: { headers: new Headers(req.headers) } },
        });
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(result));
      }),
    );
    const target = `http://127.0.0.1:${plainServer.address().port}/graphql`;
    const stripped = await post(target, { query: query('stripped') }, 'customer');
    assert.equal(stripped.body.data.me.ssn, null);
    assert.deepEqual(messages(stripped.body), ['invalid access']);
    // (The back office: the customer's credits of this minute went to the tests above.)
    const passed = await post(target, { query: query('passed') }, 'admin');
    assert.equal(passed.body.data.me.orders[0].payment.cardNumber, '*******************');
    const deep = await post(target, { query: query('deep') }, 'customer');
    assert.equal(deep.body.status, 'BLOCKED');
    const bad = await send(target, { body: 'not json' });
    assert.equal(bad.status, 400);
    const batch = await send(target, { body: '[{"query":"{ categories { id } }"}]' });
    assert.equal(batch.status, 400);
    // GET: the rewritten request reaches the handler in req.body and in the URL.
    const get = await send(`${target}?query=${encodeURIComponent(query('stripped'))}`, {
      method: 'GET',
      headers: { authorization: `Bearer ${tokens.customer}` },
    });
    assert.deepEqual(JSON.parse(get.text).data?.me?.ssn, null, get.text);
    assert.equal(agent.openRequests, 0);
  });
});

describe('many requests at once', () => {
  test('1,000 concurrent requests: each answered, each finished and released once', async () => {
    // Rows of the earlier tests first, so that the count below is this test's alone.
    await eventually(async () => (await rowsReported()) >= checkedRequests, 'the earlier rows');
    const rowsBefore = await rowsReported();
    const first = handles.length;
    // The back office has no rate limits, so that every answer is known in advance.
    const kinds = [
      { q: 'query Pay { order(id: "ord_19950") { id payment { cardNumber } } }', who: 'admin', check: (b) => b.data.order.payment.cardNumber === '*******************' },
      { q: query('catalog'), who: 'admin', check: (b) => b.status === 'BLOCKED' },
      { q: 'query Cat { categories { id name } }', who: 'admin', check: (b) => b.data.categories.length === 5 },
    ];
    const results = await Promise.all(
      Array.from({ length: 1000 }, async (_, i) => {
        const k = kinds[i % kinds.length];
        const { body } = await post(url, { query: k.q, operationName: undefined }, k.who);
        let ok = false;
        try {
          ok = k.check(body);
        } catch {
          // reported below
        }
        return ok ? null : JSON.stringify(body).slice(0, 300);
      }),
    );
    assert.deepEqual(results.filter(Boolean), []);
    assert.equal(agent.openRequests, 0, 'requests left open by the binding');
    // Each request finished exactly once is one row at the control plane.
    await eventually(async () => (await rowsReported()) - rowsBefore >= 1000, '1,000 rows at the devplane');
    assert.equal((await rowsReported()) - rowsBefore, 1000);
    const [counts] = await queryRows(devplane, 'SELECT count(*)::INTEGER AS n, count(DISTINCT trace_id)::INTEGER AS traces FROM rows');
    assert.equal(counts.n, counts.traces, 'a request reported twice');
    // Every forwarded request's handle is released.
    const mine = handles.slice(first);
    assert.equal(mine.length, 667);
    await eventually(
      () => mine.every((h) => probeHandle(h) === 'request handle not found'),
      'every request handle to be released',
    );
  });

  test('1,000 requests open at once, finished in another order: each released once', async () => {
    await eventually(async () => (await rowsReported()) >= checkedRequests, 'the earlier rows');
    const rowsBefore = await rowsReported();
    const headers = { authorization: `Bearer ${tokens.admin}` };
    const open = Array.from({ length: 1000 }, () => agent.processRequest({ query: 'query Cat { categories { id } }', headers }));
    assert.ok(open.every((r) => r.outcome === 'forward'));
    assert.equal(agent.openRequests, 1000);
    // A fixed shuffle: every seventh from the back, and so on.
    const order = Array.from({ length: 1000 }, (_, i) => (i * 7919) % 1000);
    assert.equal(new Set(order).size, 1000);
    for (const i of order) {
      const { request } = open[i];
      if (i % 5 === 0) request.ingest();
      else if (i % 5 === 1) assert.match(request.processResponse('<html>bad gateway</html>'), /./);
      else assert.equal(JSON.parse(request.processResponse('{"data":{"categories":[{"id":"cat_home"}]}}')).data.categories[0].id, 'cat_home');
    }
    assert.equal(agent.openRequests, 0);
    await eventually(async () => (await rowsReported()) - rowsBefore >= 1000, '1,000 rows at the devplane');
    assert.equal((await rowsReported()) - rowsBefore, 1000);
    await eventually(
      () => open.every((r) => probeHandle(r.request.handle) === 'request handle not found'),
      'every request handle to be released',
    );
  });
});

describe('closing the agent', () => {
  test('open requests still finish; the instance goes with the last of them', () => {
    assert.equal(agent.updateSchema(schema), true);
    const r = agent.processRequest({ query: query('stripped'), headers: { authorization: `Bearer ${tokens.admin}` } });
    assert.equal(r.outcome, 'forward');
    agent.close();
    assert.throws(() => agent.processRequest({ query: '{ categories { id } }' }), /closed/);
    assert.equal(agent.updateSchema(schema), false);
    assert.equal(probe().updateSchema(agent._instance, schema), 1, 'the instance is released while a request is open');
    const body = JSON.parse(r.request.processResponse(readExample('responses/admin-profile.json')));
    assert.equal(body.data.me.ssn, '078-05-1120');
    assert.equal(probe().updateSchema(agent._instance, schema), 0, 'the instance is still registered');
  });
});

// A real server of the "graphql-ws" protocol for the subscription client tests.
//   node sidecar_update_server.cjs NODE_MODULES_DIR
// Listens on 127.0.0.1 at a free port and prints one JSON line per event on
// stdout: {"port":N} first, then connect / operation / operationComplete /
// disconnect. Commands arrive as JSON lines on stdin:
//   {"publish":{"version":1,"instanceId":2}}  a value for every subscriber
//   {"fail":"text"}                           a result whose field failed
//   {"complete":true}                         ends every subscription
const path = require('path');
const http = require('http');
const readline = require('readline');

const nm = process.argv[2];
const { buildSchema, execute, subscribe } = require(path.join(nm, 'graphql'));
const { SubscriptionServer } = require(path.join(nm, 'subscriptions-transport-ws'));

const schema = buildSchema(`
  type SidecarUpdate { version: Float instanceId: Float }
  type Query { ok: Boolean }
  type Subscription { onSidecarUpdate: SidecarUpdate }
`);

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// One queue per running subscription.
const queues = new Set();
function iterator() {
  const q = { items: [], waiting: null, done: false };
  queues.add(q);
  const finish = () => {
    q.done = true;
    queues.delete(q);
    if (q.waiting) q.waiting({ value: undefined, done: true });
    q.waiting = null;
  };
  q.finish = finish;
  return {
    next() {
      if (q.items.length) return Promise.resolve({ value: q.items.shift(), done: false });
      if (q.done) return Promise.resolve({ value: undefined, done: true });
      return new Promise((resolve) => { q.waiting = resolve; });
    },
    return() { finish(); return Promise.resolve({ value: undefined, done: true }); },
    [Symbol.asyncIterator]() { return this; },
  };
}
function push(event) {
  for (const q of queues) {
    if (q.waiting) { const w = q.waiting; q.waiting = null; w({ value: event, done: false }); }
    else q.items.push(event);
  }
}

const rootValue = {
  onSidecarUpdate: () => { const it = iterator(); out({ event: 'subscribed' }); return it; },
};

const server = http.createServer();
SubscriptionServer.create({
  schema, execute, subscribe, rootValue,
  onConnect: (params) => { out({ event: 'connect', params }); return true; },
  onOperation: (msg, params) => { out({ event: 'operation', query: msg.payload.query }); return params; },
  onOperationComplete: (ws, id) => out({ event: 'operationComplete', id }),
  onDisconnect: () => out({ event: 'disconnect' }),
}, { server, path: '/graphql' });

server.listen(0, '127.0.0.1', () => out({ port: server.address().port }));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  if (cmd.publish) push({ onSidecarUpdate: cmd.publish });
  if (cmd.fail) push({ onSidecarUpdate: () => { throw new Error(cmd.fail); } });
  if (cmd.complete) for (const q of [...queues]) q.finish();
});
process.stdin.on('end', () => process.exit(0));

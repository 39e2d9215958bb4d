#!/usr/bin/env node
// Serves the example shop at http://HOST:PORT/graphql.
//
//   node server.mjs [--port N] [--host ADDR]     (defaults: 127.0.0.1, port 0 = any free port)
//
// Once listening it prints one JSON line to stdout, {"listen":"HOST:PORT"}, and nothing else
// there; SIGTERM or SIGINT closes it and exits with status 0.
import { createServer } from 'node:http';
import { parseArgs } from 'node:util';
import { createShop } from './shop.mjs';

let args;
try {
  ({ values: args } = parseArgs({
    options: { port: { type: 'string', default: '0' }, host: { type: 'string', default: '127.0.0.1' } },
  }));
} catch (e) {
  console.error(`shop-server: ${e.message}\nusage: node server.mjs [--port N] [--host ADDR]`);
  process.exit(2);
}
const port = Number(args.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`shop-server: invalid port '${args.port}'`);
  process.exit(2);
}

const server = createServer(createShop());
server.on('error', (e) => {
  console.error(`shop-server: ${e.message}`);
  process.exit(1);
});
server.listen(port, args.host, () => {
  const a = server.address();
  const host = a.family === 'IPv6' ? `[${a.address}]` : a.address;
  process.stdout.write(`${JSON.stringify({ listen: `${host}:${a.port}` })}\n`);
});

const stop = () => {
  server.close(() => process.exit(0));
  server.closeAllConnections();
  setTimeout(() => process.exit(0), 2000).unref();
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

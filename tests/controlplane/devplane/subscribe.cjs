// A graphql-ws client of the npm package subscriptions-transport-ws: opens the
// OnSidecarUpdate subscription and prints every event as one JSON line.
// usage: node subscribe.cjs NODE_MODULES WS_URL TOKEN
'use strict';
const path = require('path');
const { createRequire } = require('module');

const [modules, url, token] = process.argv.slice(2);
const load = createRequire(path.join(modules, 'subscriptions-transport-ws', 'package.json'));
const { SubscriptionClient } = load('subscriptions-transport-ws');
const WebSocket = load('ws');

const out = (event) => process.stdout.write(JSON.stringify(event) + '\n');

const client = new SubscriptionClient(
  url,
  {
    reconnect: false,
    connectionParams: token ? { Authorization: 'Bearer ' + token } : {},
    connectionCallback: (error) => {
      if (error) out({ event: 'connection_error', error: error.message || String(error) });
    },
  },
  WebSocket,
);
client.onConnected(() => out({ event: 'connected' }));
client.onDisconnected(() => out({ event: 'disconnected' }));
client
  .request({ query: 'subscription OnSidecarUpdate { onSidecarUpdate { version instanceId } }' })
  .subscribe({
    next: (result) => out({ event: 'data', result }),
    error: (error) => out({ event: 'error', error: String(error && error.message) }),
  });
// The test ends this process; stdin closing (the test going away) ends it too.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

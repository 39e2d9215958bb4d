// One yoga server for the benchmark: the example shop alone (plain), with the agent as a plugin
// (tarvo) or with graphql-armor's plugins (armor). Prints {"listen":"HOST:PORT"} once ready.
//   node server.mjs plain|tarvo|armor
// tarvo reads TARVO_LIBRARY, TARVO_BENCH_TOKEN, TARVO_BENCH_SERVICE and TARVO_STORAGE_URL; every
// mode reads TARVO_BENCH_NO_CACHE.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { createSchema, createYoga } from 'graphql-yoga';
import { EnvelopArmorPlugin } from '@escape.tech/graphql-armor';
import { resolvers, typeDefs } from '../../examples/shop-server/resolvers.mjs';

const mode = process.argv[2];
const plugins = [];
if (mode === 'tarvo') {
  const { createAgent, useTarvo } = await import('../../bindings/node/index.mjs');
  const agent = await createAgent({
    token: process.env.TARVO_BENCH_TOKEN,
    schema: readFileSync(new URL('../../examples/agent/schema.graphql', import.meta.url), 'utf8'),
    service: process.env.TARVO_BENCH_SERVICE,
  });
  plugins.push(useTarvo(agent));
} else if (mode === 'armor') {
  // The back office's limits of the example policy where armor has the same check; armor's
  // token and cost limits have no counterpart there and keep their defaults.
  plugins.push(
    EnvelopArmorPlugin({
      maxDepth: { n: 12 },
      maxAliases: { n: 50 },
      maxDirectives: { n: 20 },
      maxTokens: { n: 1000 },
      costLimit: { maxCost: 5000 },
    }),
  );
} else if (mode !== 'plain') {
  console.error('usage: node server.mjs plain|tarvo|armor');
  process.exit(2);
}

const yoga = createYoga({
  schema: createSchema({ typeDefs, resolvers }),
  graphqlEndpoint: '/graphql',
  landingPage: false,
  graphiql: false,
  logging: false,
  plugins,
  // TARVO_BENCH_NO_CACHE=1: every request is parsed and validated anew.
  parserAndValidationCache: process.env.TARVO_BENCH_NO_CACHE !== '1',
});
const server = createServer(yoga);
server.listen(0, '127.0.0.1', () => {
  // The library writes to standard output too: the ready line goes to a descriptor of its own.
  process.stderr.write(`${JSON.stringify({ listen: `127.0.0.1:${server.address().port}` })}\n`);
});
const stop = () => {
  server.close(() => process.exit(0));
  server.closeAllConnections();
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

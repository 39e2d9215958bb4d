// The example shop's GraphQL API: examples/agent/schema.graphql over the fixed records of
// data.mjs (see resolvers.mjs), served by graphql-yoga.
import { createSchema, createYoga } from 'graphql-yoga';
import { resolvers, typeDefs } from './resolvers.mjs';

export { callerId, FAILING_ID, resolvers, schemaPath, typeDefs } from './resolvers.mjs';

export const schema = createSchema({ typeDefs, resolvers });

// A yoga instance serving the shop at /graphql; `options` go to createYoga (plugins, ...).
export function createShop(options = {}) {
  return createYoga({
    schema,
    graphqlEndpoint: '/graphql',
    landingPage: false,
    graphiql: false,
    logging: false,
    ...options,
  });
}

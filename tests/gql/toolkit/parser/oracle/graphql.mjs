// graphql-js 16 from the benchmark dependencies (npm ci in bench/).
export * from '../../../../../bench/node_modules/graphql/index.mjs';

// Peer figure for bench_gql_normalize: graphql-js parse + print of the same
// shop query (graphql-js has no fragment inliner; parse and print are the
// comparable share of the work). Run: node bench/gql_normalize/peer.mjs
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'package.json'));
const { parse, print, stripIgnoredCharacters } = require('graphql');

const query = readFileSync(join(here, 'shop-query.graphql'), 'utf8');

function measure(name, fn) {
  for (let i = 0; i < 20000; i++) fn();
  const n = 200000;
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) fn();
  const ns = Number(process.hrtime.bigint() - start) / n;
  console.log(`${name}: ${(ns / 1000).toFixed(2)} us`);
}

measure('graphql-js parse+print/shop', () => print(parse(query)));
measure('graphql-js parse/shop', () => parse(query));
measure('graphql-js stripIgnoredCharacters/shop', () => stripIgnoredCharacters(query));

// Peer figure for bench_parquet: loads query-data records (JSON lines) into a
// DuckDB table, then times writing that table to a Snappy-compressed Parquet
// file. Prints the best rows per second of five runs.
// Usage: node duckdb_write_bench.mjs ROWS.jsonl OUT.parquet
import { DuckDBInstance } from '@duckdb/node-api';

const [input, output] = process.argv.slice(2);
const lit = (s) => "'" + s.replaceAll("'", "''") + "'";
const db = await DuckDBInstance.create(':memory:');
const conn = await db.connect();
await conn.run("SET threads = 1");
await conn.run(`CREATE TABLE rows AS SELECT * FROM read_json(${lit(input)}, format = 'newline_delimited')`);
const n = Number((await conn.runAndReadAll('SELECT count(*) AS n FROM rows')).getRowObjectsJS()[0].n);
let best = 0;
for (let i = 0; i < 5; i++) {
  const t0 = process.hrtime.bigint();
  await conn.run(`COPY rows TO ${lit(output)} (FORMAT parquet, COMPRESSION snappy)`);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  best = Math.max(best, n / seconds);
}
console.log(best.toFixed(0));

// Reads a Parquet file with two independent readers and prints one JSON line:
//   {"duckdb": {"types": {...}, "rows": [...], "schema": [...], "metadata": [...]},
//    "wasm": {"types": {...}, "rows": [...]}}
// Usage: node read_parquet.mjs FILE [--gunzip]
// With --gunzip the file is a gzip stream around the Parquet file. 64-bit
// integers are printed as JSON numbers without rounding.
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DuckDBInstance } from '@duckdb/node-api';
import { readParquet } from 'parquet-wasm/node';
import { tableFromIPC } from 'apache-arrow';

const [file, flag] = process.argv.slice(2);
let bytes = readFileSync(file);
let path = file;
let tmp = null;
if (flag === '--gunzip') {
  bytes = gunzipSync(bytes);
  tmp = mkdtempSync(join(tmpdir(), 'tarvo-read-'));
  path = join(tmp, 'file.parquet');
  writeFileSync(path, bytes);
}

// JSON text already encoded, put in place as it is.
class Raw {
  constructor(s) {
    this.s = s;
  }
}

// JSON text that keeps bigints exact.
function text(v) {
  if (v === null || v === undefined) return 'null';
  if (v instanceof Raw) return v.s;
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number' || typeof v === 'boolean') return JSON.stringify(v);
  if (typeof v === 'string') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(text).join(',') + ']';
  if (v instanceof Map) {
    return '{' + [...v].map(([k, x]) => JSON.stringify(String(k)) + ':' + text(x)).join(',') + '}';
  }
  return '{' + Object.entries(v).map(([k, x]) => JSON.stringify(k) + ':' + text(x)).join(',') + '}';
}

const out = {};
try {
  const db = await DuckDBInstance.create(':memory:');
  const conn = await db.connect();
  await conn.run("SET TimeZone = 'UTC'");
  const q = (sql) => conn.runAndReadAll(sql);
  const lit = "'" + path.replaceAll("'", "''") + "'";
  const types = {};
  for (const r of (await q(`DESCRIBE SELECT * FROM read_parquet(${lit})`)).getRowObjectsJS()) {
    types[r.column_name] = r.column_type;
  }
  // A timestamp column also comes as milliseconds, exactly.
  const ms = 'observed_at' in types ? ', epoch_ms(t.observed_at) AS ms' : '';
  const rows = (await q(`SELECT to_json(t)::VARCHAR AS j${ms} FROM read_parquet(${lit}) t`))
    .getRowObjectsJS();
  const schema = (await q(`SELECT name, type, repetition_type, num_children, converted_type, logical_type FROM parquet_schema(${lit})`))
    .getRowObjectsJS();
  const metadata = (await q(`SELECT row_group_id, path_in_schema, type, encodings, compression, num_values, dictionary_page_offset, data_page_offset, total_compressed_size FROM parquet_metadata(${lit})`))
    .getRowObjectsJS();
  const fileMeta = (await q(`SELECT format_version, num_rows, num_row_groups FROM parquet_file_metadata(${lit})`))
    .getRowObjectsJS();
  out.duckdb = {
    types,
    rows: rows.map((r) => (ms ? { row: new Raw(r.j), observed_at_ms: r.ms } : { row: new Raw(r.j) })),
    schema,
    metadata,
    file: fileMeta[0],
  };
} catch (e) {
  out.duckdb = { error: String(e && e.message ? e.message : e) };
}

try {
  const table = tableFromIPC(readParquet(new Uint8Array(bytes)).intoIPCStream());
  const types = {};
  for (const f of table.schema.fields) types[f.name] = String(f.type);
  const plain = (v) => {
    if (v === null || v === undefined) return null;
    if (typeof v === 'bigint' || typeof v !== 'object') return v;
    if (v instanceof Uint8Array) return new TextDecoder().decode(v);
    if (typeof v.toArray === 'function' && typeof v.length === 'number' && !('get' in v && v[Symbol.iterator] && v.constructor && v.constructor.name === 'MapRow')) {
      return [...v].map(plain);
    }
    if (v[Symbol.iterator] && v.constructor && v.constructor.name === 'MapRow') {
      return new Map([...v].map(([k, x]) => [k, plain(x)]));
    }
    if (typeof v.toJSON === 'function') {
      const o = v.toJSON();
      const r = {};
      for (const k of Object.keys(o)) r[k] = plain(o[k]);
      return r;
    }
    return v;
  };
  const rows = [];
  for (let i = 0; i < table.numRows; i++) {
    const r = {};
    for (const f of table.schema.fields) r[f.name] = plain(table.getChild(f.name).get(i));
    rows.push(r);
  }
  out.wasm = { types, rows };
} catch (e) {
  out.wasm = { error: String(e && e.message ? e.message : e) };
}

if (tmp) rmSync(tmp, { recursive: true, force: true });
process.stdout.write(text(out) + '\n');

// Finding and loading libtarvo: a path that is wrong gives an error that names it, and
// nothing is loaded. Runs in a process of its own (the library is loaded once per process).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { candidatePaths, createAgent, loadLibrary, TarvoError, version } from '../index.mjs';

test('a library path that does not exist is named in the error', async () => {
  const missing = join(tmpdir(), 'no-such-dir', 'libtarvo.so.1');
  assert.throws(() => loadLibrary(missing), (e) => e instanceof TarvoError && e.message.includes(`${missing}: not found`));
  await assert.rejects(createAgent({ token: 't', schema: 'type Query { a: Int }', library: missing }), /not found/);
});

test('a file that is not a library is refused with the loader\'s reason', () => {
  const dir = mkdtempSync(join(tmpdir(), 'tarvo-lib-'));
  try {
    const fake = join(dir, 'libtarvo.so.1');
    writeFileSync(fake, 'not a shared object');
    assert.throws(
      () => loadLibrary(fake),
      (e) => e instanceof TarvoError && e.message.includes(fake) && /TARVO_LIBRARY/.test(e.message),
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('TARVO_LIBRARY is the only place tried when set; otherwise installed, then build trees', () => {
  assert.deepEqual(candidatePaths('/x/libtarvo.so.1'), ['/x/libtarvo.so.1']);
  const found = candidatePaths('');
  for (const p of found) assert.match(p, /libtarvo\.so(\.1)?$/);
});

test('createAgent checks its arguments before loading anything', async () => {
  await assert.rejects(createAgent({ schema: 'type Query { a: Int }' }), /token/);
  await assert.rejects(createAgent({ token: 't' }), /schema/);
});

test('the library from TARVO_LIBRARY loads, and a second path is refused', () => {
  const path = process.env.TARVO_LIBRARY;
  if (!path) return;
  const lib = loadLibrary(path);
  assert.equal(lib.path, path);
  const v = version();
  assert.match(v.commit, /^[0-9a-f]{40}$/);
  assert.match(v.date, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.throws(() => loadLibrary('/elsewhere/libtarvo.so.1'), /already loaded/);
});

test('a token that cannot be decoded fails create with the library\'s reason', async () => {
  if (!process.env.TARVO_LIBRARY) return;
  await assert.rejects(
    createAgent({ token: 'not a token', schema: 'type Query { a: Int }', service: 'http://127.0.0.1:1/agent/query' }),
    (e) => e instanceof TarvoError && e.message.length > 0 && !e.message.startsWith('error, '),
  );
});

// The agent: one instance of libtarvo in this process, and the requests it checks.
import koffi from 'koffi';
import { loadLibrary, TarvoError } from './library.mjs';

// Reads a buffer the library handed out as UTF-8 text and frees it at once; null for none.
// The text is the only copy: the view of the buffer is not kept.
function take(fns, ptr, len) {
  if (ptr === null || ptr === undefined) return null;
  try {
    const n = Number(len);
    if (!(n > 0)) return '';
    return Buffer.from(koffi.view(ptr, n)).toString('utf8');
  } finally {
    fns.disposeMemory(ptr);
  }
}

function takeText(fns, ptr) {
  if (ptr === null || ptr === undefined) return '';
  try {
    return koffi.decode(ptr, 'char', -1);
  } finally {
    fns.disposeMemory(ptr);
  }
}

const toBytes = (v) => (Buffer.isBuffer(v) ? v : v instanceof Uint8Array ? Buffer.from(v.buffer, v.byteOffset, v.byteLength) : Buffer.from(String(v), 'utf8'));

// A document the library wrote: {"errors":[...],"status":...}.
function parseDocument(text) {
  try {
    const doc = JSON.parse(text);
    return doc !== null && typeof doc === 'object' && !Array.isArray(doc) ? doc : null;
  } catch {
    return null;
  }
}

function isEnvelope(doc) {
  return doc !== null && Array.isArray(doc.errors) && typeof doc.status === 'string' && !('data' in doc);
}

// The client's headers as the header document carries them: name to a text or a list of texts.
// Accepts a plain object (node's IncomingMessage.headers), a Headers instance or entries.
function headerMap(headers) {
  if (headers == null) return undefined;
  const out = {};
  const add = (name, value) => {
    if (value === undefined || value === null) return;
    const v = Array.isArray(value) ? value.map(String) : String(value);
    const prev = out[name];
    if (prev === undefined) out[name] = v;
    else out[name] = [].concat(prev, v);
  };
  if (typeof headers.forEach === 'function' && typeof headers.get === 'function') {
    headers.forEach((value, name) => add(name, value));
  } else if (Symbol.iterator in Object(headers) && !(headers.constructor === Object)) {
    for (const [name, value] of headers) add(String(name), value);
  } else {
    for (const [name, value] of Object.entries(headers)) add(name, value);
  }
  return out;
}

// Released when a request object is collected before it was finished: the agent finishes it
// without a response, so that it is counted and its handle does not stay registered.
const lost = new FinalizationRegistry(({ fns, instance, handle, agent }) => {
  fns.ingest_query_data(instance, handle);
  agent._finished();
});

export class TarvoRequest {
  #agent;
  #handle;
  #done = false;
  #token = {};

  constructor(agent, handle) {
    this.#agent = agent;
    this.#handle = handle;
    agent._open++;
    lost.register(this, { fns: agent._fns, instance: agent._instance, handle, agent }, this.#token);
  }

  get handle() {
    return this.#handle;
  }

  get finished() {
    return this.#done;
  }

  #finish() {
    if (this.#done) throw new TarvoError('request already finished');
    this.#done = true;
    lost.unregister(this.#token);
  }

  // Hands the server's response body to the agent and returns the body for the client (a
  // string). Finishes the request and releases its handle, also when processing fails.
  processResponse(body) {
    this.#finish();
    const fns = this.#agent._fns;
    const bytes = toBytes(body ?? '');
    const out = [null];
    const outLen = [0];
    let result;
    try {
      fns.process_response(this.#agent._instance, this.#handle, bytes, bytes.length, out, outLen);
      result = take(fns, out[0], outLen[0]);
    } finally {
      fns.disposeHandle(this.#handle);
      this.#agent._finished();
    }
    return result ?? '';
  }

  // Finishes a request whose response will never come; releases its handle.
  ingest() {
    this.#finish();
    try {
      this.#agent._fns.ingest_query_data(this.#agent._instance, this.#handle);
    } finally {
      this.#agent._finished();
    }
  }
}

let creating = Promise.resolve();

export class Agent {
  constructor(lib, instance) {
    this._lib = lib;
    this._fns = lib.fns;
    this._instance = instance;
    this._open = 0;
    this._closed = false;
    this._released = false;
  }

  get libraryPath() {
    return this._lib.path;
  }

  // Requests handed out and not yet finished.
  get openRequests() {
    return this._open;
  }

  // One open request is finished; the instance of a closed agent goes with the last one.
  _finished() {
    this._open--;
    if (this._closed && this._open === 0) this._release();
  }

  _release() {
    if (this._released) return;
    this._released = true;
    this._fns.disposeHandle(this._instance);
  }

  // Checks one GraphQL request before it runs.
  processRequest({ query, operationName, variables, headers, remoteAddress, token } = {}) {
    if (this._closed) throw new TarvoError('the agent is closed');
    const fns = this._fns;
    const doc = {};
    if (token !== undefined && token !== null) doc.jwt = String(token);
    if (typeof operationName === 'string' && operationName !== '') doc.operationName = operationName;
    if (variables !== null && typeof variables === 'object' && !Array.isArray(variables)) doc.variables = variables;
    const h = headerMap(headers);
    if (h) doc.headers = h;
    if (typeof remoteAddress === 'string' && remoteAddress !== '') doc.remoteAddr = remoteAddress;
    const header = Buffer.from(JSON.stringify(doc), 'utf8');
    const q = toBytes(query ?? '');
    const out = [null];
    const outLen = [0];
    const err = [null];
    const errLen = [0];
    const handle = fns.process_request(this._instance, header, header.length, q, q.length, out, outLen, err, errLen);
    let output;
    let errorOutput;
    try {
      output = take(fns, out[0], outLen[0]);
    } finally {
      errorOutput = take(fns, err[0], errLen[0]);
    }
    const errDoc = errorOutput === null ? null : parseDocument(errorOutput);
    if (handle !== 0 && handle !== 0n) {
      let request;
      try {
        request = new TarvoRequest(this, handle);
      } catch (e) {
        fns.ingest_query_data(this._instance, handle);
        throw e;
      }
      return {
        outcome: 'forward',
        body: output,
        errors: errDoc?.errors ?? [],
        document: errDoc,
        request,
      };
    }
    if (errorOutput !== null) {
      return { outcome: 'block', body: errorOutput, errors: errDoc?.errors ?? [], document: errDoc, request: null };
    }
    const text = output ?? '';
    const outDoc = parseDocument(text);
    if (output === null || isEnvelope(outDoc)) {
      // A failure before the request could be checked (a header document it cannot read, a
      // released instance): nothing reaches the server.
      const body = output === null ? JSON.stringify({ errors: [{ message: 'request blocked' }], status: 'BLOCKED' }) : text;
      const d = parseDocument(body);
      return { outcome: 'block', body, errors: d?.errors ?? [], document: d, request: null };
    }
    return { outcome: 'introspection', body: text, errors: Array.isArray(outDoc?.errors) ? outDoc.errors : [], document: null, request: null };
  }

  // Applies a new schema (SDL); false when the instance is gone. A schema that does not build
  // is reported to the control plane and the old one kept.
  updateSchema(schema) {
    if (this._closed) return false;
    return this._fns.update_schema(this._instance, String(schema)) === 1;
  }

  // Takes no new requests and releases the instance handle once the open ones are finished
  // (a request needs its instance to finish). The instance's background work (reporting) goes
  // on for the life of the process.
  close() {
    if (this._closed) return;
    this._closed = true;
    if (this._open === 0) this._release();
  }
}

// The library's build identity: { version, commit, date }.
export function version({ library } = {}) {
  const lib = loadLibrary(library);
  return JSON.parse(takeText(lib.fns, lib.fns.get_version()));
}

// Creates the agent: loads the configuration, connects to the control plane and applies the
// schema. Resolves once the agent holds a schema; the wait runs off the main thread.
export async function createAgent({ token, schema, service, debug = false, library } = {}) {
  if (typeof token !== 'string' || token === '') throw new TarvoError('createAgent: token must be a non-empty string');
  if (typeof schema !== 'string' || schema === '') throw new TarvoError('createAgent: schema must be a non-empty string (GraphQL SDL)');
  if (service !== undefined && service !== null && typeof service !== 'string') throw new TarvoError('createAgent: service must be a string');
  const lib = loadLibrary(library);
  const fns = lib.fns;
  // The library keeps one last-error text for the process: creations run one at a time.
  const run = creating.then(
    () =>
      new Promise((resolveCreate, rejectCreate) => {
        const config = { debug: debug ? 1 : 0, reserved: new Array(15).fill(0), service: service ?? null, token, schema };
        fns.create.async(config, (err, instance) => {
          if (err) return rejectCreate(new TarvoError(`create failed: ${err.message}`, { cause: err }));
          if (instance === 0 || instance === 0n) {
            const text = takeText(fns, fns.check_lasterror());
            return rejectCreate(new TarvoError(text.replace(/^error, /, '') || 'create failed'));
          }
          resolveCreate(new Agent(lib, instance));
        });
      }),
  );
  creating = run.catch(() => {});
  return run;
}

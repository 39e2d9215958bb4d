// tarvoMiddleware(agent): the agent in front of a GraphQL handler on node:http or Express.
//
//   app.use('/graphql', express.json(), tarvoMiddleware(agent), graphqlHandler)
//   http.createServer((req, res) => tarvo(req, res, () => handler(req, res)))
//
// The request's GraphQL params are read from req.body (when a body parser ran), the request
// body (JSON) or, for GET, the query string; the handler finds the params to run in req.body
// (and, for GET, in req.url). The handler's response is held back until it ends, processed by
// the agent and sent with the agent's body.
import { rewrittenParams } from './yoga.mjs';

const DEFAULT_LIMIT = 1 << 20;

function sendJSON(res, status, body) {
  const buf = Buffer.from(body, 'utf8');
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': buf.length });
  res.end(buf);
}

function readBody(req, limit) {
  return new Promise((resolveBody, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(Object.assign(new Error(`request body larger than ${limit} bytes`), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolveBody(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

async function paramsOf(req, limit) {
  if (req.method === 'GET' || req.method === 'HEAD') {
    const url = new URL(req.url ?? '/', 'http://localhost');
    const q = url.searchParams;
    let variables;
    if (q.get('variables')) variables = JSON.parse(q.get('variables'));
    return { query: q.get('query') ?? '', operationName: q.get('operationName') ?? undefined, variables };
  }
  if (req.body !== undefined && !Buffer.isBuffer(req.body) && typeof req.body !== 'string') return req.body;
  const raw = req.body !== undefined ? Buffer.from(req.body) : await readBody(req, limit);
  return JSON.parse(raw.toString('utf8'));
}

function remoteAddress(req) {
  const s = req.socket;
  if (!s?.remoteAddress) return undefined;
  return `${s.remoteAddress.includes(':') ? `[${s.remoteAddress}]` : s.remoteAddress}:${s.remotePort}`;
}

const isJSONType = (type) => type === undefined || /json/i.test(String(type));

// Holds the handler's response back until it ends, then sends what `finish(body)` returns.
// Responses the agent cannot read (compressed, streamed, not JSON) are passed through and the
// request is finished without them.
function interceptResponse(res, pending) {
  const write = res.write.bind(res);
  const end = res.end.bind(res);
  const writeHead = res.writeHead.bind(res);
  const chunks = [];
  let status;
  let statusMessage;
  let passthrough = false;
  let headerArgs = null;

  const decidePassThrough = () => {
    if (passthrough) return true;
    const type = res.getHeader('content-type');
    if (res.getHeader('content-encoding') || !isJSONType(type) || /event-stream|multipart/i.test(String(type ?? ''))) {
      passthrough = true;
      if (!pending.finished) pending.ingest();
      if (headerArgs) writeHead(...headerArgs);
      for (const c of chunks) write(c);
      chunks.length = 0;
    }
    return passthrough;
  };

  res.writeHead = (code, ...rest) => {
    status = code;
    const headers = typeof rest[0] === 'string' ? rest[1] : rest[0];
    if (typeof rest[0] === 'string') statusMessage = rest[0];
    if (headers && !Array.isArray(headers)) for (const [k, v] of Object.entries(headers)) res.setHeader(k, v);
    headerArgs = statusMessage === undefined ? [code] : [code, statusMessage];
    decidePassThrough();
    return res;
  };
  res.write = (chunk, encoding, cb) => {
    if (decidePassThrough()) return write(chunk, encoding, cb);
    if (chunk != null) chunks.push(Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk, typeof encoding === 'string' ? encoding : 'utf8'));
    if (typeof encoding === 'function') encoding();
    else if (typeof cb === 'function') cb();
    return true;
  };
  res.end = (chunk, encoding, cb) => {
    if (typeof chunk === 'function') [cb, chunk] = [chunk, undefined];
    if (typeof encoding === 'function') [cb, encoding] = [encoding, undefined];
    if (decidePassThrough()) return end(chunk, encoding, cb);
    if (chunk != null) chunks.push(Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk, typeof encoding === 'string' ? encoding : 'utf8'));
    res.write = write;
    res.end = end;
    res.writeHead = writeHead;
    let final;
    try {
      final = Buffer.from(pending.processResponse(Buffer.concat(chunks)), 'utf8');
    } catch (e) {
      if (!pending.finished) pending.ingest();
      throw e;
    }
    if (!res.headersSent) {
      res.removeHeader('content-length');
      res.setHeader('content-length', final.length);
      if (status !== undefined) res.statusCode = status;
      if (statusMessage !== undefined) res.statusMessage = statusMessage;
    }
    return end(final, cb);
  };
  res.once('close', () => {
    if (!pending.finished) pending.ingest();
  });
}

export function tarvoMiddleware(agent, { limit = DEFAULT_LIMIT } = {}) {
  if (!agent || typeof agent.processRequest !== 'function') throw new TypeError('tarvoMiddleware: an agent from createAgent is required');
  return function tarvo(req, res, next) {
    const fail = (status, message) => sendJSON(res, status, JSON.stringify({ errors: [{ message }] }));
    paramsOf(req, limit).then(
      (params) => {
        if (params === null || typeof params !== 'object' || Array.isArray(params)) {
          return fail(400, 'the request body must be one GraphQL request object');
        }
        const checked = agent.processRequest({
          query: typeof params.query === 'string' ? params.query : '',
          operationName: params.operationName ?? undefined,
          variables: params.variables ?? undefined,
          headers: req.headers,
          remoteAddress: remoteAddress(req),
        });
        if (checked.outcome !== 'forward') return sendJSON(res, 200, checked.body);
        const pending = checked.request;
        try {
          let run = params;
          if (checked.body !== null) {
            run = rewrittenParams(params, checked.body);
            if (run === null) {
              pending.ingest();
              return fail(500, 'request blocked');
            }
            if (req.method === 'GET' || req.method === 'HEAD') {
              const url = new URL(req.url ?? '/', 'http://localhost');
              url.searchParams.set('query', run.query);
              if (run.variables !== undefined) url.searchParams.set('variables', JSON.stringify(run.variables));
              req.url = url.pathname + url.search;
            }
          }
          req.body = run;
          interceptResponse(res, pending);
          next();
        } catch (e) {
          if (!pending.finished) pending.ingest();
          if (typeof next === 'function' && next.length >= 1) return next(e);
          if (!res.headersSent) fail(500, 'internal server error');
          else res.destroy(e);
        }
      },
      (e) => fail(e.status ?? 400, e.status ? e.message : `cannot read the GraphQL request: ${e.message}`),
    );
  };
}

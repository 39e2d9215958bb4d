// useTarvo(agent): a graphql-yoga 5 plugin. Every GraphQL operation is checked by the agent
// before it runs, and every result goes through the agent before it is sent.

// The client's address, when the server adapter gives it (node:http, express, fastify).
export function remoteAddressOf(context) {
  const socket = context?.req?.socket ?? context?.request?.socket ?? context?.req?.raw?.socket;
  if (!socket?.remoteAddress) return undefined;
  const host = socket.remoteAddress.includes(':') ? `[${socket.remoteAddress}]` : socket.remoteAddress;
  return `${host}:${socket.remotePort}`;
}

// A result as the server would send it: errors in their JSON form, without the HTTP details
// yoga keeps inside error extensions.
export function serializeResult(result) {
  const errors = Array.isArray(result?.errors)
    ? result.errors.map((e) => {
        const j = typeof e?.toJSON === 'function' ? e.toJSON() : { ...e };
        if (j.extensions && typeof j.extensions === 'object' && 'http' in j.extensions) {
          const { http: _http, ...rest } = j.extensions;
          if (Object.keys(rest).length) j.extensions = rest;
          else delete j.extensions;
        }
        return j;
      })
    : undefined;
  return JSON.stringify(errors ? { ...result, errors } : result);
}

const isAsyncIterable = (v) => v != null && typeof v[Symbol.asyncIterator] === 'function';

// The params the server runs: the agent's rewritten request, with what it left unset taken from
// the client's.
export function rewrittenParams(params, body) {
  let r;
  try {
    r = JSON.parse(body);
  } catch {
    return null;
  }
  if (r === null || typeof r !== 'object' || typeof r.query !== 'string') return null;
  return {
    ...params,
    query: r.query,
    operationName: r.operationName || params.operationName,
    variables: r.variables ?? params.variables,
  };
}

// The agent's own answer (a blocked request, an introspection result) goes out as it is, with
// the status 200 a forwarded request would get; yoga drops `extensions.http` when it sends.
function answer(text, onError) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    onError(e);
  }
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) doc = { errors: [{ message: 'request blocked' }], status: 'BLOCKED' };
  doc.extensions = { ...(doc.extensions ?? {}), http: { status: 200 } };
  return doc;
}

export function useTarvo(agent, options = {}) {
  if (!agent || typeof agent.processRequest !== 'function') throw new TypeError('useTarvo: an agent from createAgent is required');
  const onError = options.onError ?? (() => {});
  return {
    onParams({ paramsHandler, setParamsHandler }) {
      setParamsHandler(async (payload) => {
        const { request, params, context } = payload;
        const checked = agent.processRequest({
          query: params.query ?? '',
          operationName: params.operationName ?? undefined,
          variables: params.variables ?? undefined,
          headers: request.headers,
          remoteAddress: remoteAddressOf(context),
        });
        if (checked.outcome !== 'forward') return answer(checked.body, onError);
        const pending = checked.request;
        let result;
        try {
          let run = params;
          if (checked.body !== null) {
            run = rewrittenParams(params, checked.body);
            if (run === null) {
              // A rewritten request that cannot be read is not sent: the client's original
              // would carry what the agent removed.
              pending.ingest();
              return answer('', onError);
            }
          }
          result = await paramsHandler({ ...payload, params: run });
        } catch (e) {
          if (!pending.finished) pending.ingest();
          throw e;
        }
        if (isAsyncIterable(result)) {
          // Streamed results are not processed by the agent; the request is still counted.
          pending.ingest();
          return result;
        }
        let text;
        try {
          text = serializeResult(result);
        } catch (e) {
          pending.ingest();
          throw e;
        }
        const final = pending.processResponse(text);
        try {
          return JSON.parse(final);
        } catch (e) {
          onError(e);
          return answer(final, onError);
        }
      });
    },
  };
}

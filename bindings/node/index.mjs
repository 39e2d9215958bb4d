// tarvo: the GraphQL security and observability agent (libtarvo) for Node.js.
export { Agent, TarvoRequest, createAgent, version } from './lib/agent.mjs';
export { TarvoError, candidatePaths, loadLibrary } from './lib/library.mjs';
export { useTarvo } from './lib/yoga.mjs';
export { tarvoMiddleware } from './lib/http.mjs';

// Type declarations of the tarvo package (the Node.js binding of libtarvo).
import type { IncomingMessage, ServerResponse } from 'node:http';

export class TarvoError extends Error {
  name: 'TarvoError';
}

export interface CreateAgentOptions {
  /** The service token the control plane issued. */
  token: string;
  /** The initial schema, GraphQL SDL. */
  schema: string;
  /** The control plane's agent endpoint; default: TARVO_SERVICE_URL, else the built-in one. */
  service?: string | null;
  /** Debug logging and the configuration dump. */
  debug?: boolean;
  /** Path of libtarvo.so.1; default: TARVO_LIBRARY, then pkg-config's libdir, then build trees. */
  library?: string;
}

/** A header value as the client sent it: one text or several. */
export type HeaderValue = string | string[] | number | undefined | null;

export interface RequestInput {
  /** The GraphQL query text. */
  query: string;
  operationName?: string | null;
  /** The client's variables (an object). */
  variables?: Record<string, unknown> | null;
  /** The client's HTTP headers (the token is read from Authorization). */
  headers?: Record<string, HeaderValue> | Headers | Iterable<[string, HeaderValue]>;
  /** The client's address, "host:port". */
  remoteAddress?: string;
  /** The client's Authorization header value; overrides the one in `headers`. */
  token?: string;
}

/** One error as the agent reports it. */
export interface AgentError {
  message: string;
  path?: (string | number)[];
  [member: string]: unknown;
}

/** The agent's error document: {"errors":[...],"status":"BLOCKED"|"MUTATED",...}. */
export interface AgentDocument {
  errors: AgentError[];
  status: 'BLOCKED' | 'MUTATED' | string;
  extensions?: Record<string, unknown>;
}

export interface ForwardResult {
  outcome: 'forward';
  /** The request body to run instead of the client's (JSON), or null to run the client's. */
  body: string | null;
  /** What the agent removed from the request (empty when nothing). */
  errors: AgentError[];
  document: AgentDocument | null;
  /** Hand the server's response to it with processResponse, or ingest() when none comes. */
  request: TarvoRequest;
}

export interface AnswerResult {
  /** block: the request must not run; introspection: the agent answered it. */
  outcome: 'block' | 'introspection';
  /** The JSON body to send to the client. */
  body: string;
  errors: AgentError[];
  document: AgentDocument | null;
  request: null;
}

export type CheckResult = ForwardResult | AnswerResult;

export class TarvoRequest {
  /** The library's request handle. */
  readonly handle: number | bigint;
  /** True once processResponse or ingest was called. */
  readonly finished: boolean;
  /** Processes the server's response; returns the body for the client. Releases the handle. */
  processResponse(body: string | Uint8Array): string;
  /** Finishes a request whose response never comes. Releases the handle. */
  ingest(): void;
}

export class Agent {
  /** The libtarvo file in use. */
  readonly libraryPath: string;
  /** Requests handed out and not yet finished. */
  readonly openRequests: number;
  processRequest(input: RequestInput): CheckResult;
  /** Applies a new schema (SDL); false when the agent is closed. */
  updateSchema(schema: string): boolean;
  /** Releases the instance handle; its reporting goes on in the background. */
  close(): void;
}

export function createAgent(options: CreateAgentOptions): Promise<Agent>;

export function version(options?: { library?: string }): { version: string; commit: string; date: string };

export interface LoadedLibrary {
  path: string;
}

export function loadLibrary(path?: string): LoadedLibrary;

/** The paths tried, in order, to find libtarvo. */
export function candidatePaths(explicit?: string): string[];

export interface UseTarvoOptions {
  /** Called with faults of the plugin that did not stop the request. */
  onError?: (error: unknown) => void;
}

/** A graphql-yoga 5 plugin (structurally typed, so that yoga is not a dependency). */
export function useTarvo(agent: Agent, options?: UseTarvoOptions): {
  onParams: (payload: any) => void;
};

export interface MiddlewareOptions {
  /** Largest request body read, in bytes (default 1 MiB). */
  limit?: number;
}

/** Middleware for node:http and Express: (req, res, next). The params to run are in req.body. */
export function tarvoMiddleware(
  agent: Agent,
  options?: MiddlewareOptions,
): (req: IncomingMessage & { body?: any }, res: ServerResponse, next: (err?: unknown) => void) => void;

// The daemon's JSON API, with the token as a bearer header. A 401 anywhere ends the sign-in.

import type { AgentEvent, GitLabRepo, GitLabStatus, Health, SessionView, SpawnJob, SpawnResult } from './types';

const tokenKey = 'velk.token';

/** Takes a "?token=" from the address once, keeps it, and removes it from the address bar. */
export function adoptTokenFromAddress(loc: Location = window.location, hist: History = window.history): void {
  const url = new URL(loc.href);
  const token = url.searchParams.get('token');
  if (token === null) return;
  url.searchParams.delete('token');
  hist.replaceState(hist.state, '', url.pathname + url.search + url.hash);
  if (token.trim() !== '') setToken(token);
}

export function getToken(): string | null {
  try {
    return localStorage.getItem(tokenKey);
  } catch {
    return null;
  }
}

export function setToken(token: string | null): void {
  try {
    if (token === null) localStorage.removeItem(tokenKey);
    else localStorage.setItem(tokenKey, token);
  } catch {
    // Storage can be disabled; the token then lasts as long as the page.
  }
  memoryToken = token;
}

let memoryToken: string | null = null;
const currentToken = () => getToken() ?? memoryToken;

let onUnauthorized: () => void = () => {};
/** Called whenever the daemon refuses the token. */
export function setUnauthorizedHandler(fn: () => void): void {
  onUnauthorized = fn;
}

export class ApiError extends Error {
  /**
   * status 0: no answer. timedOut: the request went out but no answer came in time, so whether
   * the daemon acted on it is not known (a frozen daemon may still carry it out).
   */
  constructor(readonly status: number, message: string, readonly timedOut = false) {
    super(message);
  }
}

/**
 * Addresses are taken relative to the page's directory: the daemon serves the UI at its root,
 * and a proxy that puts the daemon under a prefix keeps API, WebSocket and UI together.
 */
function daemonURL(path: string): URL {
  return new URL(path, new URL('.', window.location.href));
}

/** The address of the browser WebSocket. */
export function wsURL(token: string): string {
  const u = daemonURL('ws');
  u.protocol = u.protocol === 'https:' ? 'wss:' : 'ws:';
  u.search = `?token=${encodeURIComponent(token)}`;
  return u.toString();
}

/** The address agents connect to, as this page reaches the daemon. */
export function agentURL(): string {
  const u = daemonURL('agent/ws');
  u.protocol = u.protocol === 'https:' ? 'wss:' : 'ws:';
  return u.toString();
}

/** How long any request may take before the daemon counts as not answering. */
export const requestTimeoutMs = 15_000;

/** The words for a daemon that does not answer in time: it is up, but frozen or overloaded. */
export const notAnsweringText = 'The daemon does not answer.';

async function call<T>(method: string, path: string, body?: unknown, signal?: AbortSignal, timeoutMs = requestTimeoutMs): Promise<T> {
  const timeout = AbortSignal.timeout(timeoutMs);
  const both = signal ? anySignal([signal, timeout]) : timeout;
  try {
    return await send<T>(method, path, body, both);
  } catch (err) {
    if (timeout.aborted && !signal?.aborted) throw new ApiError(0, notAnsweringText, true);
    throw err;
  }
}

function anySignal(signals: AbortSignal[]): AbortSignal {
  const c = new AbortController();
  for (const s of signals) {
    if (s.aborted) c.abort(s.reason);
    else s.addEventListener('abort', () => c.abort(s.reason), { once: true });
  }
  return c.signal;
}

async function send<T>(method: string, path: string, body: unknown, signal: AbortSignal): Promise<T> {
  const headers: Record<string, string> = {};
  const token = currentToken();
  if (token !== null) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let res: Response;
  try {
    res = await fetch(daemonURL(path), { method, headers, body: body === undefined ? undefined : JSON.stringify(body), signal });
  } catch (err) {
    if (signal.aborted) throw err;
    throw new ApiError(0, 'The daemon cannot be reached.');
  }
  const text = await res.text();
  let data: unknown = null;
  try {
    data = text === '' ? null : JSON.parse(text);
  } catch {
    data = null;
  }
  if (res.status === 401) {
    onUnauthorized();
    throw new ApiError(401, 'The token was not accepted.');
  }
  if (!res.ok) {
    const msg = typeof (data as { error?: unknown })?.error === 'string'
      ? (data as { error: string }).error
      : text.trim() || `${res.status} ${res.statusText}`;
    throw new ApiError(res.status, msg);
  }
  return data as T;
}

const seg = encodeURIComponent;

export const api = {
  sessions: () => call<SessionView[]>('GET', 'api/sessions'),
  events: (id: string, q: { after: number } | { before: number }, limit: number, signal?: AbortSignal) =>
    call<AgentEvent[]>('GET', `api/sessions/${seg(id)}/events?${'before' in q ? `before=${q.before}` : `after=${q.after}`}&limit=${limit}`, undefined, signal),
  /** The liveness probe: a cheap read with a short time limit. */
  ping: (timeoutMs: number) => call<unknown>('GET', 'api/spawn/status', undefined, undefined, timeoutMs),
  forgetSession: (id: string) => call<{ ok: true }>('DELETE', `api/sessions/${seg(id)}`),
  prompt: (id: string, message: string) => call<{ ok: true }>('POST', `api/sessions/${seg(id)}/prompt`, { message }),
  abort: (id: string) => call<{ ok: true }>('POST', `api/sessions/${seg(id)}/abort`),
  removeContainer: (id: string) => call<{ ok: true }>('DELETE', `api/sessions/${seg(id)}/container`),
  spawn: (repo: string, branch: string) => call<SpawnResult>('POST', 'api/spawn', { repo, branch }),
  spawnStatus: () => call<SpawnJob[]>('GET', 'api/spawn/status'),
  health: () => call<Health>('GET', 'api/health'),
  gitlabStatus: () => call<GitLabStatus>('GET', 'api/gitlab/status'),
  gitlabConnect: (token: string) => call<{ username: string }>('POST', 'api/gitlab/connect', { token }),
  gitlabDisconnect: () => call<{ ok: true }>('DELETE', 'api/gitlab/connect'),
  gitlabRepos: () => call<GitLabRepo[]>('GET', 'api/gitlab/repos'),
};

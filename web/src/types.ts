// What the daemon sends, as the browser sees it.

/** One session of the list, from "session_list" and GET /api/sessions. */
export interface SessionView {
  id: string;
  name: string | null;
  cwd: string;
  model: string;
  provider: string;
  agent: boolean;
  repo: string | null;
  startedAt: number;
  online: boolean;
  lastEventAt: number;
}

/**
 * One agent message: stored events from the API, live ones from "events" batches. Members beyond
 * the envelope depend on the type (see the agent protocol's event vocabulary).
 */
export interface AgentEvent {
  type: string;
  sessionId: string;
  seq: number;
  ts: number;
  v?: number;
  [member: string]: unknown;
}

/** A live "events" batch: "after" is the seq just below its first event. */
export interface EventsBatch {
  type: 'events';
  sessionId: string;
  after: number;
  events: AgentEvent[];
}

export type SpawnState = 'cloning' | 'building' | 'creating' | 'running' | 'error';

export interface SpawnJob {
  repo: string;
  state: SpawnState | string;
  containerId: string;
  sessionId?: string;
  message?: string;
}

export interface GitLabStatus {
  baseUrl: string;
  connected: boolean;
  username?: string;
}

export interface GitLabRepo {
  path: string;
  name: string;
  namespace: string;
  lastActivityAt: string;
  webUrl: string;
  defaultBranch: string;
}

/** GET /api/health: the store and the Docker Engine, each ok or with the reason it is not. */
export interface Health {
  ok: boolean;
  store?: { ok: boolean; error?: string };
  engine?: { ok: boolean; error?: string };
}

export interface SpawnResult {
  sessionId: string;
  containerId: string;
}

/** Messages on the browser WebSocket. */
export type ServerMessage =
  | { type: 'session_list'; sessions: SessionView[] }
  | { type: 'spawn_status'; jobs: SpawnJob[] }
  | EventsBatch;

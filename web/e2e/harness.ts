// What the browser tests run against: the real velkd on a free loopback port with a fresh
// database, scripted agents on the real agent WebSocket, a TCP relay that can cut the browser off,
// and the fake GitLab, git and Docker Engine servers of tests/fakes.

import { execFileSync, spawn } from 'node:child_process';
import type { ChildProcess } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
export const webRoot = path.resolve(here, '..');
export const repoRoot = path.resolve(webRoot, '..');
export const distDir = path.join(webRoot, 'dist');
/** The README's pictures are refreshed only when asked (E2E_SCREENSHOTS=1), so a run leaves the tree as it was. */
export const screenshotDir = process.env.E2E_SCREENSHOTS
  ? path.join(repoRoot, 'docs', 'screenshots')
  : path.join(webRoot, 'node_modules', '.e2e-results', 'screenshots');
export const TOKEN = 'e2e-token-0123456789';

/** How long a test waits for the daemon or a fake to come up. */
const startupTimeoutMs = 20_000;
/** How long a scripted agent waits for a message from the daemon. */
const agentWaitMs = 15_000;
/** How long the daemon may take to stop on SIGTERM; it gives its HTTP server 10 s. */
const stopTimeoutMs = 20_000;
/** The first line of a report of AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer. */
const sanitizerReport = /ERROR: (Address|Leak)Sanitizer|: runtime error: /;

export function velkdPath(): string {
  return path.resolve(webRoot, process.env.VELKD ?? '../build/dev/daemon/main/velkd');
}

/** velk-agent: $VELK_AGENT_BINARY, else the one built beside velkd. */
export function agentPath(): string {
  return process.env.VELK_AGENT_BINARY ?? path.resolve(path.dirname(velkdPath()), '../../agent/velk-agent');
}

/** Debian's chromium from PATH; Playwright never downloads a browser here. */
export function chromiumPath(): string {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (dir && existsSync(p)) return p;
    }
  }
  throw new Error('chromium not found on PATH (apt-get install -y chromium)');
}

export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address() as net.AddressInfo;
      s.close(() => resolve(port));
    });
  });
}

/** Polls cond until it gives a truthy value; fails after timeoutMs. */
export async function waitFor<T>(cond: () => Promise<T> | T, what: string, timeoutMs = 15_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/**
 * Whether process pid holds a TCP socket listening on port. A port that merely accepts a
 * connection may be another worker's daemon that took the same free port first.
 */
function listensOn(pid: number, port: number): boolean {
  const inodes = new Set<string>();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let rows: string[];
    try {
      rows = readFileSync(table, 'utf8').split('\n').slice(1);
    } catch {
      continue;
    }
    for (const row of rows) {
      const f = row.trim().split(/\s+/);
      // State 0A is LISTEN.
      if (f.length > 9 && f[3] === '0A' && parseInt(f[1].split(':')[1], 16) === port) inodes.add(`socket:[${f[9]}]`);
    }
  }
  let fds: string[];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      return inodes.has(readlinkSync(`/proc/${pid}/fd/${fd}`));
    } catch {
      return false;
    }
  });
}

export interface DaemonOptions {
  env?: Record<string, string>;
}

/** One velkd process with its own data directory. */
export class Daemon {
  readonly dir = mkdtempSync(path.join(tmpdir(), 'velk-e2e-'));
  port = 0;
  proc: ChildProcess | null = null;
  private exited: Promise<void> = Promise.resolve();

  get base(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  get logPath(): string {
    return path.join(this.dir, 'velkd.log');
  }

  async start(opts: DaemonOptions = {}): Promise<this> {
    const bin = velkdPath();
    if (!existsSync(bin)) throw new Error(`velkd not built at ${bin} (set VELKD)`);
    if (!existsSync(path.join(distDir, 'index.html'))) throw new Error('web/dist missing: run npm run build');
    const env: Record<string, string> = {};
    for (const [k, v] of Object.entries(process.env)) {
      if (v !== undefined && !/^(VELK_|GITLAB_|DOCKER_)/.test(k)) env[k] = v;
    }
    Object.assign(env, {
      VELK_TOKEN: TOKEN,
      DOCKER_HOST: `unix://${path.join(this.dir, 'no-docker.sock')}`,
      VELK_REPO_DIR: path.join(this.dir, 'repos'),
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
      ...opts.env,
    });
    // A free port may be taken by another worker's daemon before this one binds it: then this
    // one says "listen:" and exits, and starts again on another port.
    for (let attempt = 0; ; attempt++) {
      this.port = await freePort();
      const log = openSync(this.logPath, 'a');
      const proc = spawn(bin, ['-addr', `127.0.0.1:${this.port}`, '-db', path.join(this.dir, 'data', 'velk.db'), '-webdist', distDir], {
        env, cwd: this.dir, stdio: ['ignore', log, log],
      });
      closeSync(log);
      this.proc = proc;
      this.exited = new Promise((r) => proc.once('exit', () => r()));
      const ended = () => proc.exitCode !== null || proc.signalCode !== null;
      await waitFor(() => ended() || listensOn(proc.pid!, this.port), 'velkd to listen', startupTimeoutMs);
      if (!ended()) break;
      if (!(attempt < 2 && this.log().includes('listen:'))) {
        throw new Error(`velkd exited with ${proc.exitCode ?? proc.signalCode}: ${this.log()}`);
      }
    }
    const page = await (await fetch(this.base + '/')).text();
    if (page !== readFileSync(path.join(distDir, 'index.html'), 'utf8')) {
      throw new Error(`${bin} does not serve the web UI from -webdist ${distDir}; GET / gave: ${page.slice(0, 120)}`);
    }
    return this;
  }

  log(): string {
    try {
      return readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  /**
   * Stops the daemon with SIGTERM. Fails when it did not end cleanly: a sanitizer report in its
   * log, or an exit status other than 0, is a fault the test has found.
   */
  async stop(): Promise<void> {
    const p = this.proc;
    let killed = false;
    if (p !== null && p.exitCode === null && p.signalCode === null) {
      p.kill('SIGTERM');
      const killer = setTimeout(() => { killed = true; p.kill('SIGKILL'); }, stopTimeoutMs);
      await this.exited;
      clearTimeout(killer);
    }
    const log = this.log();
    rmSync(this.dir, { recursive: true, force: true });
    if (p === null) return;
    const report = log.search(sanitizerReport);
    if (report >= 0) throw new Error(`velkd reported a fault:\n${log.slice(Math.max(0, report - 200))}`);
    if (killed) throw new Error(`velkd did not stop within ${stopTimeoutMs} ms of SIGTERM:\n${log.slice(-2000)}`);
    if (p.exitCode !== 0) throw new Error(`velkd ended with ${p.exitCode ?? p.signalCode}:\n${log.slice(-2000)}`);
  }

  /** One API call with the daemon token; gives the status and the decoded body. */
  async api(method: string, p: string, body?: unknown): Promise<{ status: number; body: any }> {
    const res = await fetch(this.base + p, {
      method,
      headers: { Authorization: `Bearer ${TOKEN}`, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed: unknown = text;
    try {
      parsed = JSON.parse(text);
    } catch {
      // plain-text replies (404 page not found) stay text
    }
    return { status: res.status, body: parsed };
  }

  /** Waits until the store holds event n of the session; one agent stores its events in order. */
  async waitStored(sessionId: string, n: number, timeoutMs = 30_000): Promise<void> {
    await waitFor(async () => {
      const r = await this.api('GET', `/api/sessions/${encodeURIComponent(sessionId)}/events?after=${n - 1}&limit=1`);
      return r.status === 200 && Array.isArray(r.body) && r.body.length >= 1;
    }, `${n} stored events of ${sessionId}`, timeoutMs);
  }
}

export interface SessionInfoInput {
  name?: string | null;
  cwd?: string;
  model?: string;
  provider?: string;
  repo?: string | null;
}

type DaemonMessage = { type: string; [k: string]: unknown };

/** A scripted agent on the real agent WebSocket. */
export class Agent {
  seq = 0;
  readonly received: DaemonMessage[] = [];
  private waiters: (() => void)[] = [];

  private constructor(readonly sessionId: string, private readonly ws: WebSocket) {
    ws.on('message', (data) => {
      try {
        this.received.push(JSON.parse(data.toString()));
      } catch {
        return;
      }
      for (const w of this.waiters.splice(0)) w();
    });
  }

  /** Connects, says hello, and numbers its events after the welcome's lastSeq. */
  static async connect(daemon: Daemon, sessionId: string, info: SessionInfoInput = {}): Promise<Agent> {
    const ws = new WebSocket(`ws://127.0.0.1:${daemon.port}/agent/ws?token=${encodeURIComponent(TOKEN)}`);
    await new Promise<void>((resolve, reject) => {
      ws.once('open', () => resolve());
      ws.once('error', reject);
    });
    const a = new Agent(sessionId, ws);
    a.sendRaw({
      type: 'hello', sessionId, seq: 0, ts: Date.now(), v: 1,
      session: {
        id: sessionId, name: info.name ?? null, cwd: info.cwd ?? '/workspace', model: info.model ?? 'glm-4.6',
        provider: info.provider ?? 'zai', agent: true, repo: info.repo ?? null, startedAt: Date.now() - 60_000,
      },
    });
    const welcome = await a.next((m) => m.type === 'welcome');
    a.seq = Number(welcome.lastSeq) || 0;
    return a;
  }

  sendRaw(msg: unknown): void {
    this.ws.send(JSON.stringify(msg));
  }

  /** Sends one event numbered with the next seq; gives that seq. */
  event(type: string, members: Record<string, unknown> = {}, ts = Date.now()): number {
    const seq = ++this.seq;
    this.sendRaw({ type, sessionId: this.sessionId, seq, ts, v: 1, ...members });
    return seq;
  }

  message(role: string, text: string, extra: Record<string, unknown> = {}): number {
    return this.event('message', { role, text, ...extra });
  }

  /** A streamed update: not stored, so it takes the seq its final message will have. */
  update(messageId: string, text: string, role = 'assistant'): void {
    this.sendRaw({ type: 'message_update', sessionId: this.sessionId, seq: this.seq + 1, ts: Date.now(), v: 1, role, messageId, text });
  }

  /** Waits for a message from the daemon, taking it out of what was received. */
  async next(pred: (m: DaemonMessage) => boolean, timeoutMs = agentWaitMs): Promise<DaemonMessage> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const i = this.received.findIndex(pred);
      if (i >= 0) return this.received.splice(i, 1)[0];
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('agent: timed out waiting for a message from the daemon');
      await new Promise<void>((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(t); resolve(); });
      });
    }
  }

  bye(): void {
    this.sendRaw({ type: 'bye', sessionId: this.sessionId, seq: 0, ts: Date.now(), v: 1 });
  }

  close(): void {
    this.ws.terminate();
  }
}

/**
 * A TCP relay in front of the daemon for the browser. cut() closes every relayed connection and
 * refuses new ones until restore(), as a lost network would.
 */
export class Relay {
  port = 0;
  private down = false;
  private readonly sockets = new Set<net.Socket>();
  private readonly server: net.Server;

  constructor(private readonly target: number) {
    this.server = net.createServer((client) => {
      if (this.down) {
        client.destroy();
        return;
      }
      const upstream = net.connect(this.target, '127.0.0.1');
      for (const s of [client, upstream]) {
        this.sockets.add(s);
        s.on('close', () => this.sockets.delete(s));
        s.on('error', () => { client.destroy(); upstream.destroy(); });
      }
      client.pipe(upstream);
      upstream.pipe(client);
    });
  }

  get base(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  async start(): Promise<this> {
    await new Promise<void>((r) => this.server.listen(0, '127.0.0.1', () => r()));
    this.port = (this.server.address() as net.AddressInfo).port;
    return this;
  }

  cut(): void {
    this.down = true;
    for (const s of this.sockets) s.destroy();
  }

  restore(): void {
    this.down = false;
  }

  async stop(): Promise<void> {
    this.cut();
    await new Promise<void>((r) => this.server.close(() => r()));
  }
}

/** A fake server from tests/fakes that prints its port on its first line of output. */
export class FakeServer {
  port = 0;
  private proc: ChildProcess | null = null;

  constructor(readonly script: string, readonly args: string[] = []) {}

  get base(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  async start(): Promise<this> {
    const proc = spawn('/usr/bin/python3', [path.resolve(repoRoot, 'tests', 'fakes', this.script), ...this.args], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    this.proc = proc;
    const line = await new Promise<string>((resolve, reject) => {
      let out = '';
      const t = setTimeout(() => reject(new Error(`${this.script} printed no port`)), startupTimeoutMs);
      proc.stdout!.on('data', (d: Buffer) => {
        out += d.toString();
        const nl = out.indexOf('\n');
        if (nl >= 0) { clearTimeout(t); resolve(out.slice(0, nl).trim()); }
      });
      proc.once('exit', (code) => { clearTimeout(t); reject(new Error(`${this.script} exited with ${code}`)); });
    });
    this.port = Number(line);
    if (!Number.isInteger(this.port) || this.port <= 0) throw new Error(`${this.script}: not a port: ${line}`);
    return this;
  }

  async stop(): Promise<void> {
    const p = this.proc;
    if (p === null || p.exitCode !== null || p.signalCode !== null) return; // stopped already
    const gone = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    await gone;
  }
}

/**
 * A real velk-agent in model mode against the fake model server of tests/fakes, which plays the
 * given turns (tests/fakes/fake_model.py has their format), working in a directory of its own.
 */
export class ModelAgent {
  readonly dir = mkdtempSync(path.join(tmpdir(), 'velk-agent-'));
  private model: FakeServer | null = null;
  private proc: ChildProcess | null = null;
  private exited: Promise<void> = Promise.resolve();

  constructor(private readonly daemon: Daemon, readonly sessionId: string, private readonly turns: unknown[]) {}

  /** The agent's working directory. */
  get work(): string {
    return path.join(this.dir, 'work');
  }

  async start(): Promise<this> {
    const bin = agentPath();
    if (!existsSync(bin)) throw new Error(`velk-agent not built at ${bin} (set VELK_AGENT_BINARY)`);
    mkdirSync(this.work);
    mkdirSync(path.join(this.dir, 'state'));
    const turns = path.join(this.dir, 'turns.json');
    writeFileSync(turns, JSON.stringify(this.turns));
    this.model = await new FakeServer(path.join(here, 'fake_model_server.py'), [turns]).start();
    const models = path.join(this.dir, 'models.json');
    writeFileSync(models, JSON.stringify({
      default: 'fake/fake-coder',
      providers: { fake: { baseUrl: `${this.model.base}/v1`, models: [{ id: 'fake-coder', contextWindow: 32768, maxTokens: 1024 }] } },
    }));
    const env: Record<string, string> = {};
    for (const [k, v] of Object.entries(process.env)) if (v !== undefined && !k.startsWith('VELK_')) env[k] = v;
    Object.assign(env, {
      VELK_URL: `ws://127.0.0.1:${this.daemon.port}/agent/ws`, VELK_TOKEN: TOKEN, VELK_SESSION_ID: this.sessionId,
      VELK_AGENT_MODELS: models, VELK_AGENT_STATE_DIR: path.join(this.dir, 'state'),
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
    });
    const log = openSync(path.join(this.dir, 'agent.log'), 'a');
    const proc = spawn(bin, [], { env, cwd: this.work, stdio: ['ignore', log, log] });
    closeSync(log);
    this.proc = proc;
    this.exited = new Promise((r) => proc.once('exit', () => r()));
    await waitFor(async () => {
      if (proc.exitCode !== null) throw new Error(`velk-agent exited with ${proc.exitCode}: ${this.log()}`);
      const r = await this.daemon.api('GET', '/api/sessions');
      return Array.isArray(r.body) && r.body.some((s: { id: string; online: boolean }) => s.id === this.sessionId && s.online);
    }, 'velk-agent to connect', startupTimeoutMs);
    return this;
  }

  log(): string {
    try {
      return readFileSync(path.join(this.dir, 'agent.log'), 'utf8');
    } catch {
      return '';
    }
  }

  async stop(): Promise<void> {
    const p = this.proc;
    if (p !== null && p.exitCode === null && p.signalCode === null) {
      p.kill('SIGTERM');
      await this.exited;
    }
    await this.model?.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/** A JSON file of GitLab projects for the fake GitLab, newest activity first, the first a few minutes ago. */
export function writeProjects(dir: string, paths: string[]): string {
  const start = Date.now() - 20 * 60_000;
  const projects = paths.map((p, i) => ({
    id: i + 1,
    name: p.split('/').pop(),
    path_with_namespace: p,
    namespace: { path: p.split('/').slice(0, -1).join('/') },
    last_activity_at: new Date(start - i * 7 * 3_600_000).toISOString(),
    web_url: `https://gitlab.example/${p}`,
    default_branch: i % 3 === 2 ? 'develop' : 'main',
  }));
  const file = path.join(dir, 'projects.json');
  writeFileSync(file, JSON.stringify(projects));
  return file;
}

/** The fake Docker Engine of tests/fakes on a Unix socket, answering from a script. */
export class FakeEngine {
  private proc: ChildProcess | null = null;

  constructor(readonly socket: string, private readonly script: unknown) {}

  async start(): Promise<this> {
    const file = `${this.socket}.script.json`;
    writeFileSync(file, JSON.stringify(this.script));
    const proc = spawn('/usr/bin/python3', [path.join(repoRoot, 'tests', 'fakes', 'fake_engine.py'), '--socket', this.socket, '--script', file], {
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    this.proc = proc;
    // It binds and listens before it serves, so the socket's file means it is ready.
    await waitFor(() => {
      if (proc.exitCode !== null) throw new Error(`fake_engine.py exited with ${proc.exitCode}`);
      return existsSync(this.socket);
    }, 'the fake Docker Engine', startupTimeoutMs);
    return this;
  }

  /** Answers every request that the script holds back. */
  async release(): Promise<void> {
    await new Promise<void>((resolve, reject) => {
      const req = http.request({ socketPath: this.socket, method: 'POST', path: '/__fake/release' }, (res) => {
        res.resume();
        res.on('end', () => resolve());
      });
      req.on('error', reject);
      req.end();
    });
  }

  async stop(): Promise<void> {
    const p = this.proc;
    if (p === null || p.exitCode !== null || p.signalCode !== null) return; // stopped already
    const gone = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    await gone;
  }
}

/** A bare repository root/<repo>.git with one commit on "main", made with the real git. */
export function makeBareRepo(root: string, repo: string): void {
  const bare = path.join(root, `${repo}.git`);
  const work = `${bare}.work`;
  mkdirSync(work, { recursive: true });
  const git = (cwd: string, ...args: string[]) => execFileSync('git', args, {
    cwd, stdio: 'ignore',
    env: { ...process.env, GIT_AUTHOR_NAME: 'e2e', GIT_AUTHOR_EMAIL: 'e2e@example.invalid', GIT_COMMITTER_NAME: 'e2e', GIT_COMMITTER_EMAIL: 'e2e@example.invalid' },
  });
  git(root, 'init', '-q', '--bare', '-b', 'main', bare);
  git(work, 'init', '-q', '-b', 'main');
  writeFileSync(path.join(work, 'README.md'), '# app\n');
  git(work, 'add', 'README.md');
  git(work, 'commit', '-q', '-m', 'first');
  git(work, 'push', '-q', bare, 'main');
  rmSync(work, { recursive: true, force: true });
}

/**
 * What a spawn needs besides the daemon: a git server with the bare repository group/app, a
 * worker Dockerfile, and the fake Engine without the worker image, holding every image build
 * back until release() so that a job can be seen while it is "building".
 */
export class SpawnRig {
  readonly dir = mkdtempSync(path.join(tmpdir(), 'velk-spawn-'));
  git: FakeServer | null = null;
  engine: FakeEngine | null = null;

  async start(): Promise<this> {
    makeBareRepo(path.join(this.dir, 'git'), 'group/app');
    this.git = await new FakeServer('git_http_server.py', ['--root', path.join(this.dir, 'git')]).start();
    mkdirSync(path.dirname(this.dockerfile), { recursive: true });
    writeFileSync(this.dockerfile, 'FROM scratch\n');
    const buildOutput = [{ stream: 'Step 1/1 : FROM scratch\n' }, { stream: 'Successfully built 0123456789ab\n' }]
      .map((line) => `${JSON.stringify(line)}\r\n`).join('');
    this.engine = await new FakeEngine(path.join(this.dir, 'docker.sock'), {
      routes: [{ method: 'POST', path: '/build', hang: true, raw: buildOutput }],
    }).start();
    return this;
  }

  get dockerfile(): string {
    return path.join(this.dir, 'worker', 'docker', 'worker.Dockerfile');
  }

  /** The daemon's environment for spawning through this rig. */
  get env(): Record<string, string> {
    return {
      DOCKER_HOST: `unix://${this.engine!.socket}`,
      GITLAB_BASE_URL: this.git!.base,
      VELK_CONTAINER_NETWORK: 'velk-e2e',
      VELK_WORKER_DOCKERFILE: this.dockerfile,
      VELK_WORKER_MODELS: path.join(this.dir, 'no-models.json'),
    };
  }

  /** Lets every held image build finish. */
  async release(): Promise<void> {
    await this.engine!.release();
  }

  async stop(): Promise<void> {
    await this.engine?.stop();
    await this.git?.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/** Runs fn with a SpawnRig and a daemon that spawns through it; stops both after, however fn ends. */
export async function withSpawnRig(fn: (rig: { rig: SpawnRig; daemon: Daemon }) => Promise<void>): Promise<void> {
  const rig = await new SpawnRig().start();
  try {
    const daemon = await new Daemon().start({ env: rig.env });
    try {
      await fn({ rig, daemon });
    } finally {
      await daemon.stop();
    }
  } finally {
    await rig.stop();
  }
}

// Starting a session from a GitLab repository: the GitLab account, the repository and branch,
// and the spawn jobs as they go.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, api } from './api';
import { waitingForAgent } from './jobs';
import { ago, repoPathRe, repoProblem } from './format';
import type { GitLabRepo, GitLabStatus, SessionView, SpawnJob } from './types';

/** The daemon's own words for a failure: they name the step and what GitLab, git or Docker said. */
function message(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** A refused GitLab token in words, with the daemon's detail kept for below. */
export function gitlabTokenError(err: unknown): { text: string; detail: string | null } {
  const detail = message(err);
  if (err instanceof ApiError && err.status !== 0 && /\b401\b|unauthori[sz]ed|invalid token|refused/i.test(detail)) {
    return { text: 'GitLab refused the token.', detail };
  }
  return { text: detail, detail: null };
}

interface Props {
  jobs: SpawnJob[];
  sessions: SessionView[];
  onClose: () => void;
  onOpenSession: (id: string) => void;
}

export function SpawnDialog({ jobs, sessions, onClose, onOpenSession }: Props) {
  const ref = useRef<HTMLDialogElement>(null);
  // Modal in the same commit, so that an Esc pressed at once closes it.
  useLayoutEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
  }, []);

  return (
    <dialog ref={ref} class="spawn" aria-labelledby="spawn-title" onClose={onClose} onCancel={onClose}>
      <header class="dialog-head">
        <h2 id="spawn-title">New session</h2>
        <button type="button" class="ghost close" aria-label="Close" onClick={onClose}>×</button>
      </header>
      <SpawnForm />
      <JobList jobs={jobs} sessions={sessions} onOpenSession={onOpenSession} />
    </dialog>
  );
}

function GitLabAccount({ status, onChange }: { status: GitLabStatus | null; onChange: () => void }) {
  const [token, setToken] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [detail, setDetail] = useState<string | null>(null);

  const connect = async (e: Event) => {
    e.preventDefault();
    if (token.trim() === '') return;
    setBusy(true);
    setError(null);
    try {
      await api.gitlabConnect(token);
      setToken('');
      setDetail(null);
      onChange();
    } catch (err) {
      const m = gitlabTokenError(err);
      setError(m.text);
      setDetail(m.detail);
    } finally {
      setBusy(false);
    }
  };

  const disconnect = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.gitlabDisconnect();
      onChange();
    } catch (err) {
      setError(message(err));
    } finally {
      setBusy(false);
    }
  };

  if (status === null) return <p class="muted">Checking the GitLab account…</p>;
  return (
    <div class="gitlab" data-testid="gitlab">
      {status.connected ? (
        <p class="gitlab-line">
          GitLab: connected as <strong data-testid="gitlab-user">{status.username ?? '(unknown)'}</strong>
          <span class="muted"> at {status.baseUrl}</span>
          <button type="button" class="ghost" onClick={disconnect} disabled={busy}>Disconnect</button>
        </p>
      ) : (
        <form class="gitlab-connect" onSubmit={connect}>
          <label for="gl-token">GitLab personal access token <span class="muted">for {status.baseUrl}</span></label>
          <div class="inline">
            <input id="gl-token" type="password" autocomplete="off" value={token}
              onInput={(e) => setToken((e.target as HTMLInputElement).value)} />
            <button type="submit" class="primary" disabled={busy || token.trim() === ''}>Connect</button>
          </div>
        </form>
      )}
      {error && <p class="notice bad" role="alert">{error}{detail && <small class="detail">{detail}</small>}</p>}
    </div>
  );
}

function SpawnForm() {
  const [status, setStatus] = useState<GitLabStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [repos, setRepos] = useState<GitLabRepo[] | null>(null);
  const [reposError, setReposError] = useState<string | null>(null);
  const [repo, setRepo] = useState('');
  const [branch, setBranch] = useState('');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ text: string; bad: boolean } | null>(null);
  const [reload, setReload] = useState(0);

  useEffect(() => {
    let live = true;
    setStatusError(null);
    api.gitlabStatus().then((s) => live && setStatus(s), (err) => {
      if (!live) return;
      setStatus({ baseUrl: '', connected: false });
      setStatusError(message(err));
    });
    return () => { live = false; };
  }, [reload]);

  useEffect(() => {
    if (!status?.connected) {
      setRepos(null);
      return;
    }
    let live = true;
    setReposError(null);
    api.gitlabRepos().then((r) => live && setRepos(r), (err) => live && setReposError(message(err)));
    return () => { live = false; };
  }, [status]);

  const shown = useMemo(() => {
    if (repos === null) return [];
    const f = repo.trim().toLowerCase();
    return f === '' ? repos : repos.filter((r) => r.path.toLowerCase().includes(f) || r.name.toLowerCase().includes(f));
  }, [repos, repo]);

  const pick = (r: GitLabRepo) => {
    setRepo(r.path);
    setBranch(r.defaultBranch);
  };

  const valid = repoPathRe.test(repo);
  const problem = repoProblem(repo);
  const spawn = async (e: Event) => {
    e.preventDefault();
    if (!valid) return;
    setBusy(true);
    setResult(null);
    try {
      const r = await api.spawn(repo, branch);
      setResult({ text: `Spawn started: session ${r.sessionId}. Follow it below.`, bad: false });
    } catch (err) {
      setResult({ text: message(err), bad: true });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="spawn-body">
      {statusError ? <p class="notice bad" role="alert">GitLab: {statusError}</p>
        : <GitLabAccount status={status} onChange={() => setReload((n) => n + 1)} />}
      <form class="spawn-form" onSubmit={spawn}>
        <label for="spawn-repo">Repository</label>
        <input id="spawn-repo" value={repo} placeholder="group/project" autocomplete="off"
          aria-describedby={problem !== null ? 'spawn-repo-problem spawn-repo-help' : 'spawn-repo-help'}
          aria-invalid={problem !== null}
          onInput={(e) => setRepo((e.target as HTMLInputElement).value)} />
        {problem !== null && <small id="spawn-repo-problem" class="field-problem" data-testid="repo-problem">{problem}</small>}
        <small id="spawn-repo-help" class="muted">
          {repos !== null ? 'Type to filter the list, or pick one.' : 'A GitLab path such as group/project.'}
        </small>
        {reposError && <p class="notice bad" role="alert">Repositories: {reposError}</p>}
        {repos !== null && (
          <ul class="repo-list" aria-label="Repositories" data-testid="repo-list">
            {shown.length === 0 && <li class="muted">No repository matches.</li>}
            {shown.map((r) => (
              <li key={r.path}>
                <button type="button" class={`repo${r.path === repo ? ' chosen' : ''}`} aria-pressed={r.path === repo}
                  onClick={() => pick(r)}>
                  <span class="repo-path">{r.path}</span>
                  <span class="muted">{r.defaultBranch} · {r.lastActivityAt ? ago(Date.parse(r.lastActivityAt)) : ''}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
        <label for="spawn-branch">Branch</label>
        <input id="spawn-branch" value={branch} placeholder="the default branch" autocomplete="off"
          onInput={(e) => setBranch((e.target as HTMLInputElement).value)} />
        <div class="inline end">
          <EngineState />
          <button type="submit" class="primary" disabled={busy || !valid} aria-busy={busy}>{busy ? 'Spawning…' : 'Spawn'}</button>
        </div>
        {result && <p class={`notice${result.bad ? ' bad' : ''}`} role={result.bad ? 'alert' : 'status'}>{result.text}</p>}
      </form>
    </div>
  );
}

/** The Docker Engine as the daemon sees it, asked when the dialog opens: a spawn needs it. */
function EngineState() {
  const [state, setState] = useState<{ ok: boolean | null; text: string }>({ ok: null, text: 'Docker Engine: asking the daemon…' });
  useEffect(() => {
    let live = true;
    api.health().then((h) => {
      if (!live) return;
      if (h.engine?.ok) setState({ ok: true, text: 'Docker Engine: ready' });
      else setState({ ok: false, text: `Docker Engine: not reachable, so a spawn will fail: ${h.engine?.error ?? 'the daemon does not say why'}` });
    }, (err) => {
      // A 503 is the store failing; its body still says how the Engine is, but not in the error.
      if (live) setState({ ok: false, text: `Docker Engine: not known: ${message(err)}` });
    });
    return () => { live = false; };
  }, []);
  return (
    <p class={`engine${state.ok === false ? ' bad' : state.ok ? ' ok' : ''}`} data-testid="engine-state">{state.text}</p>
  );
}

const stateOrder = ['cloning', 'building', 'creating', 'running'];

export function JobList({ jobs, sessions, onOpenSession, onDismiss }: {
  jobs: SpawnJob[]; sessions: SessionView[]; onOpenSession: (id: string) => void; onDismiss?: (key: string) => void;
}) {
  if (jobs.length === 0) return <section class="jobs"><h3>Spawn jobs</h3><p class="muted">None yet.</p></section>;
  const known = new Set(sessions.map((s) => s.id));
  return (
    <section class="jobs">
      <h3>Spawn jobs</h3>
      <ul class="job-list">
        {jobs.map((j) => (
          <li key={j.sessionId ?? j.repo} class={`job job-${j.state}`} data-job={j.sessionId}>
            <div class="job-line">
              <span class="repo-path">{j.repo}</span>
              <span class={`badge b-${j.state === 'error' ? 'failed' : j.state === 'running' ? 'ok' : 'pending'}`} data-testid="job-state">{j.state}</span>
              {onDismiss && (j.state === 'error' || j.state === 'running') && (
                <button type="button" class="ghost close" aria-label="Dismiss" onClick={() => onDismiss(j.sessionId ?? j.repo)}>×</button>
              )}
            </div>
            {j.state !== 'error' && (
              <ol class="steps" aria-label="Progress">
                {stateOrder.map((s, i) => (
                  <li key={s} class={i < stateOrder.indexOf(j.state) ? 'done' : s === j.state ? 'now' : ''}>{s}</li>
                ))}
              </ol>
            )}
            {j.message && <p class="job-msg" role="alert">{j.message}</p>}
            {waitingForAgent(j, sessions) && <p class="muted" data-testid="job-waiting">waiting for the agent…</p>}
            <div class="job-ids muted">
              {j.sessionId && <span>session {j.sessionId}</span>}
              {j.containerId && <span> · container {j.containerId.slice(0, 12)}</span>}
              {j.sessionId && known.has(j.sessionId) && !waitingForAgent(j, sessions) && (
                <button type="button" class="ghost" onClick={() => onOpenSession(j.sessionId!)}>Open</button>
              )}
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}

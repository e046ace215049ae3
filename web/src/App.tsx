// The application: sign-in, then the session list, the open session and the spawn dialog, all
// fed by one browser WebSocket.

import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, adoptTokenFromAddress, api, getToken, setToken, setUnauthorizedHandler, wsURL } from './api';
import { SessionFeed } from './feed';
import type { FeedState } from './feed';
import { LiveSocket } from './live';
import type { LiveState } from './live';
import { SessionList } from './SessionList';
import { SessionPane } from './SessionPane';
import { JobList, SpawnDialog } from './SpawnDialog';
import type { ServerMessage, SessionView, SpawnJob } from './types';

/** How often relative times ("5 min ago") are brought up to date. */
const clockTickMs = 20_000;
/**
 * How often the session list is read again. The daemon broadcasts it when sessions come, go or
 * change, but not for every event, so the last-event times of sessions not open would go stale.
 */
const listRefreshMs = 15_000;

function routeFromHash(): string | null {
  const m = /^#\/s\/(.+)$/.exec(window.location.hash);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return null;
  }
}

export function App() {
  const [token, setTok] = useState<string | null>(() => {
    adoptTokenFromAddress();
    return getToken();
  });
  const [reason, setReason] = useState<string | null>(null);

  useEffect(() => {
    setUnauthorizedHandler(() => {
      setToken(null);
      setTok(null);
      setReason('The daemon did not accept the token. Sign in again.');
    });
  }, []);

  if (token === null) {
    return <SignIn reason={reason} onSignedIn={(t) => { setReason(null); setTok(t); }} />;
  }
  return <Main token={token} onSignOut={() => { setToken(null); setTok(null); setReason(null); }} />;
}

function SignIn({ reason, onSignedIn }: { reason: string | null; onSignedIn: (token: string) => void }) {
  const [value, setValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    const t = value.trim();
    if (t === '') return;
    setBusy(true);
    setError(null);
    setToken(t);
    try {
      await api.sessions();
      onSignedIn(t);
    } catch (err) {
      setToken(null);
      setError(err instanceof ApiError && err.status === 401 ? 'That token was not accepted.' : (err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <main class="signin">
      <form onSubmit={submit} class="signin-card">
        <h1>velk</h1>
        <p class="muted">Watch and steer your coding agents.</p>
        {reason && !error && <p class="notice bad" role="alert">{reason}</p>}
        <label for="token">Daemon token</label>
        <input id="token" type="password" autocomplete="current-password" autofocus value={value}
          onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
        {error && <p class="notice bad" role="alert">{error}</p>}
        <button type="submit" class="primary" disabled={busy || value.trim() === ''}>Sign in</button>
      </form>
    </main>
  );
}

const emptyFeed: FeedState = { log: { events: [], streaming: [], finished: new Set() }, loading: true, error: null };

function Main({ token, onSignOut }: { token: string; onSignOut: () => void }) {
  const [sessions, setSessions] = useState<SessionView[]>([]);
  const [listed, setListed] = useState(false);
  const [jobs, setJobs] = useState<SpawnJob[]>([]);
  const [live, setLive] = useState<LiveState>('connecting');
  const [selected, setSelected] = useState<string | null>(routeFromHash);
  const [feedOf, setFeedOf] = useState<{ id: string | null; state: FeedState }>({ id: null, state: emptyFeed });
  const [spawnOpen, setSpawnOpen] = useState(false);
  const [now, setNow] = useState(Date.now());
  const socket = useRef<LiveSocket | null>(null);
  const feed = useRef<SessionFeed | null>(null);
  const listGen = useRef(0);
  // The daemon lists jobs in no fixed order; keep them where they first appeared, newest first.
  const jobSeen = useRef(new Map<string, number>());
  const jobGen = useRef(0);
  const orderJobs = useCallback((list: SpawnJob[]): SpawnJob[] => {
    const seen = jobSeen.current;
    for (const j of list) {
      const k = j.sessionId ?? j.repo;
      if (!seen.has(k)) seen.set(k, seen.size);
    }
    const rank = (j: SpawnJob) => seen.get(j.sessionId ?? j.repo) ?? 0;
    return [...list].sort((a, b) => rank(b) - rank(a));
  }, []);

  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), clockTickMs);
    return () => clearInterval(t);
  }, []);

  useEffect(() => {
    if (live !== 'open') return;
    const t = setInterval(() => {
      const gen = listGen.current;
      api.sessions().then((list) => {
        // A broadcast that came meanwhile is newer than this reply.
        if (listGen.current === gen && Array.isArray(list)) setSessions(list);
      }, () => {});
    }, listRefreshMs);
    return () => clearInterval(t);
  }, [live]);

  useEffect(() => {
    const onHash = () => setSelected(routeFromHash());
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  const onMessage = useCallback((msg: ServerMessage) => {
    switch (msg.type) {
      case 'session_list':
        listGen.current++;
        setSessions(Array.isArray(msg.sessions) ? msg.sessions : []);
        setListed(true);
        break;
      case 'spawn_status':
        jobGen.current++;
        setJobs(orderJobs(Array.isArray(msg.jobs) ? msg.jobs : []));
        break;
      case 'events':
        feed.current?.onBatch(msg);
        break;
    }
  }, [orderJobs]);

  useEffect(() => {
    const s = new LiveSocket(() => wsURL(token), {
      onMessage,
      onState: setLive,
      // Whatever was stored while not listening is read; on the first connection this covers
      // events stored between the history read and the subscription taking effect.
      onOpen: () => feed.current?.resync(),
      // A refused WebSocket shows no status; asking the API tells a wrong token from a daemon away.
      onFailedAttempt: () => { api.sessions().catch(() => {}); },
    });
    socket.current = s;
    s.start();
    const gen = jobGen.current;
    api.spawnStatus().then((list) => {
      if (jobGen.current === gen && Array.isArray(list)) setJobs(orderJobs(list));
    }, () => {});
    return () => {
      s.close();
      socket.current = null;
    };
  }, [token, onMessage, orderJobs]);

  useEffect(() => {
    // Subscribe first, then read the history, so that no event falls between the two.
    socket.current?.subscribe(selected);
    if (selected === null) {
      feed.current = null;
      return;
    }
    const f = new SessionFeed(selected, (after, limit, signal) => api.events(selected, after, limit, signal),
      (state) => setFeedOf({ id: selected, state }));
    feed.current = f;
    f.start();
    return () => {
      f.dispose();
      if (feed.current === f) feed.current = null;
    };
  }, [selected]);

  const open = (id: string | null) => {
    const hash = id === null ? '#/' : `#/s/${encodeURIComponent(id)}`;
    if (window.location.hash !== hash) window.location.hash = hash;
    setSelected(id);
  };

  // A feed of the session opened before this one is not shown, not even for one frame.
  const feedState = feedOf.id === selected ? feedOf.state : emptyFeed;
  // The open session's live events are newer than the last list the daemon sent.
  const events = feedState.log.events;
  const lastTs = events.length > 0 ? events[events.length - 1].ts : 0;
  const shown = useMemo(() => sessions.map((s) =>
    s.id === selected && typeof lastTs === 'number' && lastTs > s.lastEventAt ? { ...s, lastEventAt: lastTs } : s,
  ), [sessions, selected, lastTs]);
  const session = shown.find((s) => s.id === selected);
  return (
    <div class={`app${selected !== null ? ' has-session' : ''}`}>
      <header class="topbar">
        <h1><a href="#/" onClick={(e) => { e.preventDefault(); open(null); }}>velk</a></h1>
        <span class={`conn conn-${live}`} role="status" data-testid="conn">
          {live === 'open' ? 'Live' : live === 'connecting' ? 'Connecting…' : 'Reconnecting…'}
        </span>
        <span class="spacer" />
        <button type="button" class="primary" onClick={() => setSpawnOpen(true)}>New session</button>
        <button type="button" class="ghost" onClick={onSignOut}>Sign out</button>
      </header>
      <div class="body">
        <aside class="side">
          {listed ? <SessionList sessions={shown} selected={selected} now={now} onOpen={open} />
            : <p class="empty">Loading sessions…</p>}
          {jobs.some((j) => j.state !== 'running' && j.state !== 'error') && (
            <JobList jobs={jobs.filter((j) => j.state !== 'running' && j.state !== 'error')} sessions={sessions} onOpenSession={open} />
          )}
        </aside>
        <main class="main">
          {selected !== null ? (
            <SessionPane key={selected} id={selected} session={session} feed={feedState} now={now} onBack={() => open(null)} />
          ) : (
            <div class="placeholder">
              <p>Choose a session from the list, or start a new one.</p>
            </div>
          )}
        </main>
      </div>
      {spawnOpen && (
        <SpawnDialog jobs={jobs} sessions={sessions} onClose={() => setSpawnOpen(false)}
          onOpenSession={(id) => { setSpawnOpen(false); open(id); }} />
      )}
    </div>
  );
}

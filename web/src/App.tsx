// The application: sign-in, then the session list, the open session and the spawn dialog, all
// fed by one browser WebSocket.

import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, adoptTokenFromAddress, agentURL, api, getToken, setToken, setUnauthorizedHandler, wsURL } from './api';
import { SessionFeed } from './feed';
import { pendingJobs } from './jobs';
import type { FeedState } from './feed';
import { LiveSocket } from './live';
import type { LiveState } from './live';
import { CopyButton } from './EventRow';
import { SessionList, visibleSessions } from './SessionList';
import { SessionPane } from './SessionPane';
import { JobList, SpawnDialog } from './SpawnDialog';
import { Switcher } from './Switcher';
import { runState } from './timeline';
import type { ServerMessage, SessionView, SpawnJob } from './types';

/** How often relative times ("5 min ago") are brought up to date. */
const clockTickMs = 20_000;
/**
 * How often the session list is read again. The daemon broadcasts it when sessions come, go or
 * change, but not for every event, so the last-event times of sessions not open would go stale.
 */
const listRefreshMs = 15_000;
/** While connected, the daemon is asked this often whether it still answers... */
const pingEveryMs = 5_000;
/** ...and counts as not answering when a reply takes longer than this. */
const pingTimeoutMs = 4_000;
/** While disconnected, the daemon is probed this often, to reconnect as soon as it is back. */
const probeEveryMs = 1_000;
/** How long the page says, once connected again, that the daemon cut it off for being slow. */
const tooSlowNoticeMs = 10_000;

const seenKey = 'velk.seen';
function loadSeen(): Record<string, number> {
  try {
    const v = JSON.parse(localStorage.getItem(seenKey) ?? '{}');
    return typeof v === 'object' && v !== null ? v : {};
  } catch {
    return {};
  }
}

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

const emptyFeed: FeedState = { log: { events: [], streaming: [], finished: new Set() }, loading: true, error: null, older: 'unknown' };

function Main({ token, onSignOut }: { token: string; onSignOut: () => void }) {
  const [sessions, setSessions] = useState<SessionView[]>([]);
  const [listed, setListed] = useState(false);
  const [jobs, setJobs] = useState<SpawnJob[]>([]);
  const [dismissed, setDismissed] = useState<ReadonlySet<string>>(new Set());
  const [live, setLive] = useState<LiveState>('connecting');
  const [answering, setAnswering] = useState(true);
  /** When the daemon last cut this page off for falling behind; null once that was said. */
  const [tooSlow, setTooSlow] = useState<number | null>(null);
  const [selected, setSelected] = useState<string | null>(routeFromHash);
  const [feedOf, setFeedOf] = useState<{ id: string | null; state: FeedState }>({ id: null, state: emptyFeed });
  const [spawnOpen, setSpawnOpen] = useState(false);
  const [switcherOpen, setSwitcherOpen] = useState(false);
  const [filter, setFilter] = useState('');
  const [now, setNow] = useState(Date.now());
  const [seen, setSeen] = useState<Record<string, number>>(loadSeen);
  const [notify, setNotify] = useState(() => typeof Notification !== 'undefined' && Notification.permission === 'granted' && localStorage.getItem('velk.notify') === '1');
  const socket = useRef<LiveSocket | null>(null);
  const feed = useRef<SessionFeed | null>(null);
  const listGen = useRef(0);
  const notifyRef = useRef(notify);
  notifyRef.current = notify;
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

  // A WebSocket to a frozen daemon stays open and silent: only a request with a time limit
  // tells. While disconnected, a quick probe finds the daemon back before the back-off would.
  useEffect(() => {
    let stop = false;
    let busy = false;
    const every = live === 'open' ? pingEveryMs : probeEveryMs;
    const t = setInterval(() => {
      if (busy) return;
      busy = true;
      api.ping(live === 'open' ? pingTimeoutMs : Math.min(pingTimeoutMs, 2000)).then(() => {
        if (stop) return;
        setAnswering(true);
        if (live !== 'open') socket.current?.retryNow();
      }, (err) => {
        if (!stop && live === 'open' && err instanceof ApiError && err.status === 0) setAnswering(false);
      }).finally(() => { busy = false; });
    }, every);
    return () => { stop = true; clearInterval(t); };
  }, [live]);

  // Said briefly: once connected again, the notice goes after a while.
  useEffect(() => {
    if (tooSlow === null || live !== 'open') return;
    const t = setTimeout(() => setTooSlow(null), tooSlowNoticeMs);
    return () => clearTimeout(t);
  }, [tooSlow, live]);

  useEffect(() => {
    const onHash = () => setSelected(routeFromHash());
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  const onMessage = useCallback((msg: ServerMessage) => {
    // Anything from the daemon shows it answers.
    setAnswering(true);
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
      case 'events': {
        feed.current?.onBatch(msg);
        const ended = Array.isArray(msg.events) ? msg.events.find((e) => e?.type === 'status' && (e.state === 'done' || e.state === 'error')) : undefined;
        if (ended && notifyRef.current && document.hidden && typeof Notification !== 'undefined') {
          try {
            new Notification(`velk: run ${ended.state === 'done' ? 'ended' : 'failed'}`, { body: String(ended.text ?? msg.sessionId), tag: msg.sessionId });
          } catch {
            // Notifications may be refused by the browser; the title count still tells.
          }
        }
        break;
      }
    }
  }, [orderJobs]);

  // A new connection is sent the session list but not the jobs, so they are read on every
  // (re)connection; a broadcast that arrives during the read is newer and wins.
  const readJobs = useCallback(() => {
    const gen = jobGen.current;
    api.spawnStatus().then((list) => {
      if (jobGen.current === gen && Array.isArray(list)) setJobs(orderJobs(list));
    }, () => {});
  }, [orderJobs]);

  useEffect(() => {
    const s = new LiveSocket(() => wsURL(token), {
      onMessage,
      onState: setLive,
      onOpen: () => {
        setAnswering(true);
        // Whatever was stored while not listening is read; on the first connection this covers
        // events stored between the history read and the subscription taking effect.
        feed.current?.resync();
        readJobs();
      },
      // A refused WebSocket shows no status; asking the API tells a wrong token from a daemon away.
      onFailedAttempt: () => { api.sessions().catch(() => {}); },
      // The reconnection's resync reads what the daemon dropped; the page says why it was away.
      onTooSlow: () => setTooSlow(Date.now()),
    });
    socket.current = s;
    s.start();
    return () => {
      s.close();
      socket.current = null;
    };
  }, [token, onMessage, readJobs]);

  useEffect(() => {
    // Subscribe first, then read the history, so that no event falls between the two.
    const subscribed = socket.current?.subscribe(selected) ?? false;
    if (selected === null) {
      feed.current = null;
      return;
    }
    const f = new SessionFeed(selected, (q, limit, signal) => api.events(selected, q, limit, signal),
      (state) => setFeedOf({ id: selected, state }));
    feed.current = f;
    f.start(subscribed);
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

  // The keys of the whole page. "/" goes to the prompt box and j/k to the next or previous
  // session, from anywhere but a text field; Alt+Down/Up move between sessions from anywhere
  // (the prompt box too); Ctrl+K opens the switcher. None of them works behind a dialog.
  const keyState = useRef({ visible: [] as SessionView[], selected: null as string | null });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      const typing = t !== null && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable);
      const plain = !e.ctrlKey && !e.metaKey && !e.altKey;
      if (document.querySelector('dialog[open]') !== null) return;
      if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        setSwitcherOpen(true);
        return;
      }
      const step = e.altKey && !e.ctrlKey && !e.metaKey && (e.key === 'ArrowDown' || e.key === 'ArrowUp') ? (e.key === 'ArrowDown' ? 1 : -1)
        : plain && !typing && (e.key === 'j' || e.key === 'k') ? (e.key === 'j' ? 1 : -1) : 0;
      if (step !== 0) {
        const { visible: list, selected: at } = keyState.current;
        const i = list.findIndex((x) => x.id === at);
        const to = i < 0 ? (step > 0 ? 0 : list.length - 1) : Math.min(list.length - 1, Math.max(0, i + step));
        if (list[to] === undefined) return;
        e.preventDefault();
        open(list[to].id);
        return;
      }
      if (e.key === '/' && plain && !typing) {
        const box = document.getElementById('prompt');
        if (box === null) return;
        e.preventDefault();
        box.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // A feed of the session opened before this one is not shown, not even for one frame.
  const feedState = feedOf.id === selected ? feedOf.state : emptyFeed;
  const session0 = sessions.find((s) => s.id === selected);
  // An agent that went away will not finish its streams.
  useEffect(() => {
    if (session0 !== undefined && !session0.online) feed.current?.endStreams();
  }, [session0?.online, feedState.log.streaming.length]);

  // The open session's live events are newer than the last list the daemon sent.
  const events = feedState.log.events;
  const lastTs = events.length > 0 ? events[events.length - 1].ts : 0;
  const shown = useMemo(() => sessions.map((s) =>
    s.id === selected && typeof lastTs === 'number' && lastTs > s.lastEventAt ? { ...s, lastEventAt: lastTs } : s,
  ), [sessions, selected, lastTs]);
  const session = shown.find((s) => s.id === selected);
  const listedInOrder = useMemo(() => visibleSessions(shown, filter), [shown, filter]);
  keyState.current = { visible: listedInOrder, selected };
  const stateKnown = live === 'open' && answering;
  const run = runState(events);

  // What the open session shows counts as seen, while the tab is in view.
  const [visible, setVisible] = useState(() => !document.hidden);
  useEffect(() => {
    const on = () => setVisible(!document.hidden);
    document.addEventListener('visibilitychange', on);
    return () => document.removeEventListener('visibilitychange', on);
  }, []);
  useEffect(() => {
    if (selected === null || !visible || session === undefined) return;
    if ((seen[selected] ?? 0) >= session.lastEventAt) return;
    const next = { ...seen, [selected]: session.lastEventAt };
    setSeen(next);
    try { localStorage.setItem(seenKey, JSON.stringify(next)); } catch { /* storage may be off */ }
  }, [selected, visible, session?.lastEventAt]);

  // Sessions with activity since they were last looked at. One seen for the first time counts
  // as seen up to now, so a fresh browser does not flag every old session.
  const unseen = useMemo(() => new Set(shown.filter((s) => s.lastEventAt > (seen[s.id] ?? Infinity)).map((s) => s.id)), [shown, seen]);
  useEffect(() => {
    const add: Record<string, number> = {};
    for (const s of sessions) if (seen[s.id] === undefined) add[s.id] = s.lastEventAt;
    if (Object.keys(add).length > 0) setSeen((old) => ({ ...add, ...old }));
  }, [sessions]);
  useEffect(() => {
    document.title = unseen.size > 0 ? `(${unseen.size}) velk` : 'velk';
  }, [unseen.size]);

  const toggleNotify = async () => {
    if (notify) {
      setNotify(false);
      localStorage.setItem('velk.notify', '0');
      return;
    }
    if (typeof Notification === 'undefined') return;
    const p = Notification.permission === 'granted' ? 'granted' : await Notification.requestPermission();
    setNotify(p === 'granted');
    localStorage.setItem('velk.notify', p === 'granted' ? '1' : '0');
  };

  const sideJobs = pendingJobs(jobs, sessions, dismissed);
  const dismiss = (k: string) => setDismissed((d) => new Set([...d, k]));
  const hasContainer = session !== undefined && (session.repo !== null || jobs.some((j) => j.sessionId === session.id && j.containerId !== ''));
  const badge = live !== 'open' ? (live === 'connecting' ? 'Connecting…' : 'Reconnecting…') : answering ? 'Live' : 'Not answering';
  return (
    <div class={`app${selected !== null ? ' has-session' : ''}`}>
      {selected !== null && (
        <a class="skip" href="#prompt" onClick={(e) => { e.preventDefault(); document.getElementById('prompt')?.focus(); }}>
          Skip to the prompt
        </a>
      )}
      <header class="topbar">
        <h1><a href="#/" onClick={(e) => { e.preventDefault(); open(null); }}>velk</a></h1>
        <span class={`conn conn-${live}${live === 'open' && !answering ? ' conn-frozen' : ''}`} role="status" data-testid="conn">{badge}</span>
        <span class="spacer" />
        {typeof Notification !== 'undefined' && (
          <button type="button" class="ghost notify" aria-pressed={notify} onClick={toggleNotify}
            title="A browser notification when a run ends or fails while this tab is not in view">
            {notify ? 'Notifications on' : 'Notify me'}
          </button>
        )}
        <button type="button" class="primary" onClick={() => setSpawnOpen(true)}>New session</button>
        <button type="button" class="ghost" onClick={onSignOut}>Sign out</button>
      </header>
      {live === 'open' && !answering && (
        <div class="notice bad banner" role="alert" data-testid="frozen">
          The daemon does not answer: it may be frozen or overloaded. What is shown may be out of date.
        </div>
      )}
      {tooSlow !== null && (
        <div class="notice banner" role="status" data-testid="too-slow">
          {live === 'open'
            ? 'This page fell behind and the daemon cut it off; it is connected again and reads what it missed.'
            : 'This page fell behind and the daemon cut it off. Connecting again…'}
          <button type="button" class="ghost close" aria-label="Dismiss" onClick={() => setTooSlow(null)}>×</button>
        </div>
      )}
      {live === 'reconnecting' && tooSlow === null && (
        <div class="notice bad banner" role="alert" data-testid="away">
          The daemon cannot be reached. Trying again…
          <button type="button" class="ghost" onClick={() => socket.current?.retryNow()}>Retry now</button>
        </div>
      )}
      <div class="body">
        <aside class="side">
          {/* Jobs above the list: below thousands of sessions they would be out of sight. */}
          {sideJobs.length > 0 && (
            <JobList jobs={sideJobs} sessions={sessions} onOpenSession={open} onDismiss={dismiss} />
          )}
          {listed ? <SessionList sessions={shown} visible={listedInOrder} filter={filter} onFilter={setFilter}
            selected={selected} now={now} onOpen={open} stateKnown={stateKnown} unseen={unseen} openRun={run} />
            : <p class="empty">Loading sessions…</p>}
        </aside>
        <main class="main">
          {selected !== null ? (
            <SessionPane key={selected} id={selected} session={session} stateKnown={stateKnown} listed={listed}
              feed={feedState} now={now} onBack={() => open(null)} onLoadOlder={() => feed.current?.loadOlder()}
              hasContainer={hasContainer} />
          ) : listed && sessions.length === 0 ? (
            <FirstSteps onSpawn={() => setSpawnOpen(true)} />
          ) : (
            <div class="placeholder">
              <p>Choose a session from the list, or start a new one.</p>
              <p class="muted">j and k (or Alt+↓ and Alt+↑) move between sessions, Ctrl+K finds one, / goes to the prompt.</p>
            </div>
          )}
        </main>
      </div>
      {switcherOpen && (
        <Switcher sessions={shown} onClose={() => setSwitcherOpen(false)}
          onOpen={(id) => { setSwitcherOpen(false); open(id); }} />
      )}
      {spawnOpen && (
        <SpawnDialog jobs={jobs} sessions={sessions} onClose={() => setSpawnOpen(false)}
          onOpenSession={(id) => { setSpawnOpen(false); open(id); }} />
      )}
    </div>
  );
}

/**
 * What to do on a daemon that knows no session yet: the command that connects velk-agent to
 * it, or a spawn. The command names the token's variable, never the token: the page does not
 * show a secret that anyone behind the screen could read.
 */
function FirstSteps({ onSpawn }: { onSpawn: () => void }) {
  const command = `VELK_URL=${agentURL()} VELK_TOKEN="$VELK_TOKEN" velk-agent`;
  return (
    <section class="placeholder first-steps" aria-labelledby="first-steps">
      <h2 id="first-steps">No sessions yet</h2>
      <p>Connect an agent: run velk-agent where it can reach this daemon, with the daemon token in <code>VELK_TOKEN</code>.</p>
      <div class="command">
        <pre data-testid="connect-command">{command}</pre>
        <CopyButton text={command} label="Copy command" />
      </div>
      <p class="inline">
        Or let the daemon start one in a container (New session, at the top):
        <button type="button" onClick={onSpawn}>Start from a GitLab repository</button>
      </p>
    </section>
  );
}

// An open session: what it is and what its agent is doing, its timeline, and the prompt box.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, api } from './api';
import { EventRow, estimateHeight } from './EventRow';
import type { FeedState } from './feed';
import { ago, fullTime, sessionTitle } from './format';
import { highestSeq } from './merge';
import { activityOf, buildTimeline, pendingItems, promptRecordWaitMs, runState, unrecorded } from './timeline';
import type { Item, PendingPrompt } from './timeline';
import type { SessionView } from './types';
import { VirtualList } from './VirtualList';
import { forgetError } from './forget';

const offlineText = 'The session is offline: no agent is connected to it, so nothing was sent.';

function explain(err: unknown): string {
  if (err instanceof ApiError && err.status === 409) return offlineText;
  return err instanceof Error ? err.message : String(err);
}

interface Props {
  id: string;
  session: SessionView | undefined;
  /** False while the list is not known to be current (the daemon is away): online is unknown. */
  stateKnown: boolean;
  /** The session list has been received: a session missing from it does not exist. */
  listed: boolean;
  feed: FeedState;
  now: number;
  onBack: () => void;
  onLoadOlder: () => void;
  /** Whether the daemon has a container record for the session, when known. */
  hasContainer: boolean;
}

let pendingIds = 0;

export function SessionPane({ id, session, stateKnown, listed, feed, now, onBack, onLoadOlder, hasContainer }: Props) {
  const timeline = useMemo(() => buildTimeline(feed.log), [feed.log]);
  const [open, setOpen] = useState<ReadonlySet<string>>(new Set());
  const [following, setFollowing] = useState(true);
  const [jump, setJump] = useState(0);
  const [notice, setNotice] = useState<{ text: string; bad: boolean } | null>(null);
  const [confirm, setConfirm] = useState<'remove' | 'forget' | null>(null);
  const [menu, setMenu] = useState(false);
  const [pending, setPending] = useState<PendingPrompt[]>([]);
  const [tick, setTick] = useState(0);

  const waiting = useMemo(() => unrecorded(pending, feed.log.events), [pending, feed.log.events]);
  // A recorded prompt leaves the pending list for good.
  useEffect(() => {
    if (waiting.length !== pending.length) setPending(waiting);
  }, [waiting, pending]);
  // Marks a prompt the agent has not recorded in time, without waiting for the next clock tick.
  useEffect(() => {
    if (!waiting.some((p) => p.failed === null)) return;
    const t = setTimeout(() => setTick((n) => n + 1), promptRecordWaitMs + 50);
    return () => clearTimeout(t);
  }, [waiting, tick]);
  const items = useMemo(() => [...timeline, ...pendingItems(waiting, Date.now())], [timeline, waiting, tick]);

  const toggle = (k: string) => setOpen((s) => {
    const n = new Set(s);
    if (n.has(k)) n.delete(k);
    else n.add(k);
    return n;
  });

  const online = stateKnown ? (session?.online ?? false) : null;
  const activity = activityOf(online, runState(feed.log.events));

  // Esc asks whether to abort the run (a stray Esc must not stop an agent's work); Esc again,
  // or "Keep running", leaves it running. Esc first closes the actions menu when it is open.
  const [confirmAbort, setConfirmAbort] = useState(false);
  const abortYes = useRef<HTMLButtonElement>(null);
  const focusBefore = useRef<HTMLElement | null>(null);
  const keys = useRef({ activity, menu, confirmAbort });
  keys.current = { activity, menu, confirmAbort };
  const endConfirm = () => {
    setConfirmAbort(false);
    focusBefore.current?.focus();
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || document.querySelector('dialog[open]') !== null) return;
      const t = e.target as HTMLInputElement | null;
      if (t?.tagName === 'INPUT' && t.type === 'search') return; // Esc clears the filter
      const k = keys.current;
      if (k.menu) {
        setMenu(false);
        setConfirm(null);
      } else if (k.confirmAbort) {
        endConfirm();
      } else if (k.activity === 'running') {
        focusBefore.current = document.activeElement as HTMLElement | null;
        setConfirmAbort(true);
      } else {
        return;
      }
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  useEffect(() => {
    if (confirmAbort) abortYes.current?.focus();
  }, [confirmAbort]);
  // A run that ends meanwhile leaves nothing to abort.
  useEffect(() => {
    if (activity !== 'running' && confirmAbort) setConfirmAbort(false);
  }, [activity]);

  const abort = async () => {
    setNotice(null);
    try {
      await api.abort(id);
      setNotice({ text: 'Abort sent.', bad: false });
    } catch (err) {
      setNotice({ text: explain(err), bad: true });
    }
  };

  const removeContainer = async () => {
    setConfirm(null);
    setMenu(false);
    setNotice(null);
    try {
      await api.removeContainer(id);
      setNotice({ text: 'Container stopped and removed.', bad: false });
    } catch (err) {
      // 404 is the daemon's "no container for session": nothing was spawned for it, or it is gone.
      const text = err instanceof ApiError && err.status === 404 ? 'This session has no container.' : explain(err);
      setNotice({ text, bad: true });
    }
  };

  const forget = async () => {
    setConfirm(null);
    setMenu(false);
    setNotice(null);
    try {
      await api.forgetSession(id);
      setNotice({ text: 'Session forgotten: it leaves the list.', bad: false });
    } catch (err) {
      setNotice({ text: forgetError(err), bad: true });
    }
  };

  // What Up in an empty prompt box brings back: the last prompt sent from here, else the
  // session's last user message.
  const lastSent = useRef<string | null>(null);
  const lastPrompt = useMemo(() => {
    if (lastSent.current !== null) return lastSent.current;
    const ev = feed.log.events;
    for (let i = ev.length - 1; i >= 0; i--) if (ev[i].type === 'message' && ev[i].role === 'user' && typeof ev[i].text === 'string') return ev[i].text as string;
    return null;
  }, [feed.log.events, pending]);

  const sent = (text: string) => {
    lastSent.current = text;
    const p: PendingPrompt = { id: ++pendingIds, text, sentAt: Date.now(), afterSeq: highestSeq(feed.log), failed: null };
    setPending((l) => [...l, p]);
    setJump((j) => j + 1);
    return p.id;
  };
  // A prompt the daemon refused was not sent: it leaves the timeline and the notice says why.
  // One the daemon did not answer in time may have been passed on all the same (a frozen daemon
  // carries it out once it runs again): it stays, marked, until the agent records it, so that
  // it is not sent twice. Gives whether the prompt was surely not sent.
  const failed = (pid: number, err: unknown): boolean => {
    if (err instanceof ApiError && err.timedOut) {
      setPending((l) => l.map((p) => (p.id === pid ? { ...p, unconfirmed: true } : p)));
      return false;
    }
    setPending((l) => l.filter((p) => p.id !== pid));
    setNotice({ text: explain(err), bad: true });
    return true;
  };
  const dismissPending = (key: string) => setPending((l) => l.filter((p) => `p${p.id}` !== key));

  // An agent that went away records nothing more: its prompts still waiting say so. One that
  // comes back and records a prompt after all still takes it off the list.
  useEffect(() => {
    if (online !== false) return;
    setPending((l) => (l.some((p) => p.failed === null && !p.offline) ? l.map((p) => (p.failed === null ? { ...p, offline: true } : p)) : l));
  }, [online, pending.length]);

  if (listed && stateKnown && session === undefined && !feed.loading && feed.log.events.length === 0) {
    return (
      <section class="pane" aria-label="Unknown session">
        <header class="pane-head">
          <button type="button" class="back ghost" onClick={onBack} aria-label="Back to sessions">←</button>
          <div class="pane-title"><h2><span class="title-text">{id}</span></h2></div>
        </header>
        {notice && <div class={`notice${notice.bad ? ' bad' : ''}`} role="status">{notice.text}</div>}
        <p class="empty" data-testid="unknown-session">No session with this id is known to the daemon.</p>
      </section>
    );
  }

  const title = session ? sessionTitle(session) : id;
  const label = { running: 'running', idle: 'idle', offline: 'offline', unknown: 'unknown' }[activity];
  return (
    <section class="pane" aria-label={`Session ${title}`}>
      {/* First in the tab order, last on screen (see .pane > .composer). */}
      <Composer id={id} online={online} onSent={sent} onFailed={failed} lastPrompt={lastPrompt} />
      <header class="pane-head">
        <button type="button" class="back ghost" onClick={onBack} aria-label="Back to sessions">←</button>
        <div class="pane-title">
          <h2>
            <span class={`online-dot a-${activity}`} aria-hidden="true" />
            <span class="title-text">{title}</span>
            <span class={`pill pill-${activity}`} data-testid="session-state" title={activity === 'unknown' ? 'The daemon cannot be reached: the state is not known' : undefined}>
              {label}
            </span>
          </h2>
          <p class="facts">
            {session?.repo && <span><span class="k">repo</span> {session.repo}</span>}
            {session?.cwd && <span class="wide"><span class="k">cwd</span> {session.cwd}</span>}
            {session?.model && <span class="wide"><span class="k">model</span> {session.model}</span>}
            {session && <span title={fullTime(session.lastEventAt)}><span class="k">last event</span> {ago(session.lastEventAt, now)}</span>}
          </p>
        </div>
        <div class="pane-actions">
          {confirmAbort && (
            <span class="confirm" role="group" aria-label="Abort the run?" data-testid="confirm-abort">
              <span>Abort the run?</span>
              <button type="button" class="danger" ref={abortYes} onClick={() => { endConfirm(); void abort(); }}>Abort the run</button>
              <button type="button" class="ghost" onClick={endConfirm}>Keep running</button>
            </span>
          )}
          <button type="button" onClick={abort} disabled={activity !== 'running'} hidden={confirmAbort}
            title={activity === 'running' ? "Stop the agent's current work" : 'Nothing is running'}>Abort</button>
          <div class="menu">
            <button type="button" class="ghost" aria-haspopup="true" aria-expanded={menu} aria-label="More actions"
              onClick={() => { setMenu((m) => !m); setConfirm(null); }}>⋯</button>
            {menu && (
              <div class="menu-pop" role="menu">
                {confirm === 'remove' ? (
                  <span class="confirm">
                    <span>Stop and remove the container?</span>
                    <button type="button" class="danger" onClick={removeContainer}>Remove</button>
                    <button type="button" class="ghost" onClick={() => setConfirm(null)}>Cancel</button>
                  </span>
                ) : confirm === 'forget' ? (
                  <span class="confirm">
                    <span>Forget this session and its events?</span>
                    <button type="button" class="danger" onClick={forget}>Forget</button>
                    <button type="button" class="ghost" onClick={() => setConfirm(null)}>Cancel</button>
                  </span>
                ) : (
                  <>
                    {hasContainer && <button type="button" role="menuitem" class="ghost" onClick={() => setConfirm('remove')}>Remove container</button>}
                    <button type="button" role="menuitem" class="ghost" disabled={online !== false}
                      title={online !== false ? 'Only an offline session can be forgotten' : undefined}
                      onClick={() => setConfirm('forget')}>Forget session</button>
                  </>
                )}
              </div>
            )}
          </div>
        </div>
      </header>

      {notice && (
        <div class={`notice${notice.bad ? ' bad' : ''}`} role={notice.bad ? 'alert' : 'status'}>
          {notice.text}
          <button type="button" class="ghost close" aria-label="Dismiss" onClick={() => setNotice(null)}>×</button>
        </div>
      )}
      {feed.error && <div class="notice bad" role="alert">Could not read the history: {feed.error}</div>}

      <div class="timeline-wrap">
        {feed.loading && items.length === 0 && <p class="empty">Loading history…</p>}
        {!feed.loading && items.length === 0 && <p class="empty">No events yet.</p>}
        <VirtualList<Item>
          items={items}
          keyOf={(i) => i.key}
          estimate={estimateHeight}
          render={(i) => <EventRow item={i} open={open.has(i.key)} openSet={open} onToggle={toggle} onDismiss={dismissPending} />}
          label="Session events"
          onFollowChange={setFollowing}
          jumpSignal={jump}
          onNearTop={onLoadOlder}
          header={feed.older === 'loading' || feed.older === 'more'
            ? <p class="older" data-testid="loading-older">{feed.older === 'loading' ? 'Loading older events…' : 'Older events above'}</p>
            : feed.older === 'none' && items.length > 0 ? <p class="older start">Start of the session</p> : null}
        />
        {!following && (
          <button type="button" class="jump" onClick={() => setJump((j) => j + 1)}>↓ Latest</button>
        )}
      </div>

    </section>
  );
}

/** Touch keyboards have no easy Shift+Enter: there Enter makes a new line and Send sends. */
const coarse = () => typeof matchMedia !== 'undefined' && matchMedia('(pointer: coarse)').matches;

function Composer({ id, online, onSent, onFailed, lastPrompt }: {
  id: string; online: boolean | null;
  onSent: (text: string) => number; onFailed: (pid: number, err: unknown) => boolean;
  /** What Up brings back into an empty box. */
  lastPrompt: string | null;
}) {
  const [text, setText] = useState('');
  const box = useRef<HTMLTextAreaElement>(null);

  // Focus goes to the prompt when a session opens.
  useEffect(() => { box.current?.focus({ preventScroll: true }); }, [id]);

  const send = async () => {
    const message = text;
    if (message.trim() === '') return;
    // Shown at once, as pending, and the box is free for the next prompt.
    const pid = onSent(message);
    setText('');
    box.current?.focus();
    try {
      await api.prompt(id, message);
    } catch (err) {
      // Given back to be sent again, unless the box holds a newer prompt already.
      if (onFailed(pid, err)) setText((t) => (t === '' ? message : t));
    }
  };

  return (
    <form class="composer" onSubmit={(e) => { e.preventDefault(); void send(); }}>
      <label class="sr-only" for="prompt">Prompt</label>
      <textarea
        id="prompt"
        ref={box}
        rows={2}
        value={text}
        placeholder={online === false ? 'The session is offline' : coarse() ? 'Send a prompt' : 'Send a prompt — Enter sends, Shift+Enter for a new line, / to come back here'}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && !coarse()) {
            e.preventDefault();
            void send();
          } else if (e.key === 'ArrowUp' && text === '' && lastPrompt !== null && !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey) {
            e.preventDefault();
            setText(lastPrompt);
          }
        }}
      />
      <button type="submit" class="primary" disabled={text.trim() === ''}>Send</button>
    </form>
  );
}

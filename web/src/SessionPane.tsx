// An open session: what it is, its timeline, and the prompt box.

import { useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, api } from './api';
import { EventRow, estimateHeight } from './EventRow';
import type { FeedState } from './feed';
import { ago, fullTime, sessionTitle } from './format';
import { buildTimeline } from './timeline';
import type { Item } from './timeline';
import type { SessionView } from './types';
import { VirtualList } from './VirtualList';

const offlineText = 'The session is offline: no agent is connected to it, so nothing was sent.';

function explain(err: unknown): string {
  if (err instanceof ApiError && err.status === 409) return offlineText;
  return err instanceof Error ? err.message : String(err);
}

interface Props {
  id: string;
  session: SessionView | undefined;
  feed: FeedState;
  now: number;
  onBack: () => void;
}

export function SessionPane({ id, session, feed, now, onBack }: Props) {
  const items = useMemo(() => buildTimeline(feed.log), [feed.log]);
  const [open, setOpen] = useState<ReadonlySet<string>>(new Set());
  const [following, setFollowing] = useState(true);
  const [jump, setJump] = useState(0);
  const [notice, setNotice] = useState<{ text: string; bad: boolean } | null>(null);
  const [confirmRemove, setConfirmRemove] = useState(false);

  const toggle = (k: string) => setOpen((s) => {
    const n = new Set(s);
    if (n.has(k)) n.delete(k);
    else n.add(k);
    return n;
  });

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
    setConfirmRemove(false);
    setNotice(null);
    try {
      await api.removeContainer(id);
      setNotice({ text: 'Container stopped and removed.', bad: false });
    } catch (err) {
      const text = err instanceof ApiError && err.status === 404
        ? (err.message === 'no container for session' ? 'This session has no container.' : 'Removing containers is not available on this daemon.')
        : explain(err);
      setNotice({ text, bad: true });
    }
  };

  const title = session ? sessionTitle(session) : id;
  return (
    <section class="pane" aria-label={`Session ${title}`}>
      <header class="pane-head">
        <button type="button" class="back ghost" onClick={onBack} aria-label="Back to sessions">←</button>
        <div class="pane-title">
          <h2>
            <span class={`online-dot${session?.online ? ' on' : ''}`} aria-hidden="true" />
            <span class="title-text">{title}</span>
            <span class={`pill ${session?.online ? 'pill-on' : 'pill-off'}`} data-testid="session-state">
              {session?.online ? 'online' : 'offline'}
            </span>
          </h2>
          <p class="facts">
            {session?.repo && <span><span class="k">repo</span> {session.repo}</span>}
            {session?.cwd && <span><span class="k">cwd</span> {session.cwd}</span>}
            {session?.model && <span><span class="k">model</span> {session.model}</span>}
            {session && <span title={fullTime(session.lastEventAt)}><span class="k">last event</span> {ago(session.lastEventAt, now)}</span>}
          </p>
        </div>
        <div class="pane-actions">
          <button type="button" onClick={abort} title="Stop the agent's current work">Abort</button>
          {confirmRemove ? (
            <span class="confirm">
              <button type="button" class="danger" onClick={removeContainer}>Remove</button>
              <button type="button" class="ghost" onClick={() => setConfirmRemove(false)}>Cancel</button>
            </span>
          ) : (
            <button type="button" class="ghost" onClick={() => setConfirmRemove(true)}>Remove container</button>
          )}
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
          render={(i) => <EventRow item={i} open={open.has(i.key)} onToggle={toggle} />}
          label="Session events"
          onFollowChange={setFollowing}
          jumpSignal={jump}
        />
        {!following && (
          <button type="button" class="jump" onClick={() => setJump((j) => j + 1)}>↓ Latest</button>
        )}
      </div>

      <Composer id={id} online={session?.online ?? false} onResult={setNotice} />
    </section>
  );
}

function Composer({ id, online, onResult }: {
  id: string; online: boolean; onResult: (n: { text: string; bad: boolean } | null) => void;
}) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);

  const send = async () => {
    if (busy || text.trim() === '') return;
    setBusy(true);
    onResult(null);
    try {
      await api.prompt(id, text);
      setText('');
    } catch (err) {
      onResult({ text: explain(err), bad: true });
    } finally {
      setBusy(false);
      box.current?.focus();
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
        placeholder={online ? 'Send a prompt — Enter sends, Shift+Enter for a new line' : 'The session is offline'}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            void send();
          }
        }}
      />
      <button type="submit" class="primary" disabled={busy || text.trim() === ''}>Send</button>
    </form>
  );
}

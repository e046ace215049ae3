// Every session the daemon knows, live from "session_list": a text filter, two dense lines per
// session, only the rows on screen rendered, one tab stop (arrows move within the list), and a
// selection mode that forgets offline sessions in bulk.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from './api';
import { forgetError } from './forget';
import { ago, fullTime, sessionTitle } from './format';
import type { SessionView } from './types';
import { VirtualList } from './VirtualList';

/**
 * Newest started first, so that the list does not move under the cursor when a session is
 * busy (activity is a marker instead); ties by id.
 */
export function orderSessions(list: readonly SessionView[]): SessionView[] {
  return [...list].sort((a, b) => b.startedAt - a.startedAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function matches(s: SessionView, filter: string): boolean {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const hay = [s.id, s.name, s.repo, s.cwd, s.model, s.provider, s.online ? 'online' : 'offline']
    .filter(Boolean).join(' ').toLowerCase();
  return words.every((w) => hay.includes(w));
}

/** The sessions the list shows, in its order. */
export function visibleSessions(sessions: readonly SessionView[], filter: string): SessionView[] {
  return orderSessions(sessions).filter((s) => matches(s, filter));
}

/** The choices of "offline and older than", by the time of the last event. */
export const ageChoices = [
  { label: '1 day', ms: 86_400_000 },
  { label: '7 days', ms: 7 * 86_400_000 },
  { label: '30 days', ms: 30 * 86_400_000 },
  { label: '90 days', ms: 90 * 86_400_000 },
] as const;

/** Offline sessions whose last event (their start, when they have none) is older than `ms`. */
export function offlineOlderThan(sessions: readonly SessionView[], ms: number, now: number): SessionView[] {
  return sessions.filter((s) => !s.online && (s.lastEventAt || s.startedAt) < now - ms);
}

/** Forgets at most this many sessions at once, so that a bulk forget does not crowd the daemon. */
const forgetConcurrency = 4;

/** A guess at a row's height before it is measured. */
const rowEstimatePx = 56;

interface Props {
  sessions: SessionView[];
  /** The sessions shown, in order: the filter applied (kept by the owner for j/k). */
  visible: SessionView[];
  filter: string;
  onFilter: (f: string) => void;
  selected: string | null;
  now: number;
  onOpen: (id: string) => void;
  /** False while the daemon is away: online states are then unknown. */
  stateKnown?: boolean;
  /** Sessions with activity since they were last looked at. */
  unseen?: ReadonlySet<string>;
  /** What the open session's agent is doing. */
  openRun?: 'running' | 'idle' | 'unknown';
}

export function SessionList({ sessions, visible, filter, onFilter, selected, now, onOpen, stateKnown = true, unseen, openRun = 'unknown' }: Props) {
  const online = sessions.filter((s) => s.online).length;
  const [selecting, setSelecting] = useState(false);
  const [picked, setPicked] = useState<ReadonlySet<string>>(new Set());
  // The row that holds the list's one tab stop, and the row the keyboard asked to see.
  const [focusId, setFocusId] = useState<string | null>(null);
  const [reveal, setReveal] = useState<{ index: number } | undefined>(undefined);
  const wantFocus = useRef<string | null>(null);
  const nav = useRef<HTMLElement>(null);

  const tabStop = (focusId !== null && visible.some((s) => s.id === focusId) ? focusId : null) ??
    (selected !== null && visible.some((s) => s.id === selected) ? selected : visible[0]?.id ?? null);

  // The open session stays in view as j/k or the switcher move to another.
  useEffect(() => {
    const i = visible.findIndex((s) => s.id === selected);
    if (i >= 0) setReveal({ index: i });
  }, [selected]);

  // The row the keyboard moved to takes the focus once it is rendered (a row far off is
  // rendered only after it has been scrolled to).
  useEffect(() => {
    if (wantFocus.current === null) return;
    const row = nav.current?.querySelector<HTMLElement>(`[data-session="${CSS.escape(wantFocus.current)}"]`);
    if (row == null) return;
    wantFocus.current = null;
    row.focus({ preventScroll: true });
  });

  const onRowsKey = (e: KeyboardEvent) => {
    const at = visible.findIndex((s) => s.id === tabStop);
    const to = e.key === 'ArrowDown' ? at + 1 : e.key === 'ArrowUp' ? at - 1
      : e.key === 'Home' ? 0 : e.key === 'End' ? visible.length - 1 : null;
    if (to === null || e.altKey || e.ctrlKey || e.metaKey || to < 0 || to >= visible.length) return;
    e.preventDefault();
    wantFocus.current = visible[to].id;
    setFocusId(visible[to].id);
    setReveal({ index: to });
  };

  const stop = () => { setSelecting(false); setPicked(new Set()); };

  return (
    <nav class="sessions" aria-label="Sessions" ref={nav}>
      <div class="sessions-head">
        <h2>Sessions <span class="count">{stateKnown ? `${online} online` : 'online unknown'} · {sessions.length}</span></h2>
        <div class="inline">
          <input
            type="search"
            placeholder="Filter sessions"
            aria-label="Filter sessions"
            value={filter}
            onInput={(e) => onFilter((e.target as HTMLInputElement).value)}
          />
          {sessions.length > 0 && (
            <button type="button" class="ghost" aria-pressed={selecting} onClick={() => (selecting ? stop() : setSelecting(true))}
              title="Select offline sessions to forget">
              {selecting ? 'Done' : 'Select'}
            </button>
          )}
        </div>
        {selecting && <BulkForget sessions={sessions} picked={picked} setPicked={setPicked} now={now} stateKnown={stateKnown} />}
      </div>
      {sessions.length === 0 ? (
        <p class="empty">No sessions yet. An agent that connects, or a spawned session, shows up here.</p>
      ) : visible.length === 0 ? (
        <p class="empty">No session matches “{filter}”.</p>
      ) : (
        <div class="session-rows" onKeyDown={onRowsKey}>
          <VirtualList<SessionView>
            items={visible}
            keyOf={(s) => s.id}
            estimate={() => rowEstimatePx}
            label="Sessions"
            role="list"
            follow={false}
            focusable={false}
            reveal={reveal}
            render={(s) => {
              const state = stateOf(s, stateKnown, s.id === selected ? openRun : 'unknown');
              const body = (
                <>
                  <span class="row1">
                    <span class={`online-dot${stateKnown && s.online ? ' on' : ''}`} aria-hidden="true" />
                    <span class="name">{sessionTitle(s)}</span>
                    {unseen?.has(s.id) && <span class="unseen" data-testid="unseen" aria-label="new activity" title="New activity since you last looked" />}
                    <span class={`pill pill-${state}`} data-testid="list-state">{state}</span>
                  </span>
                  <span class="row2">
                    {s.repo && s.repo !== sessionTitle(s) && <span class="srepo">{s.repo}</span>}
                    <span class="cwd">{s.cwd}</span>
                    <span class="model">{s.model}</span>
                    <span class="when" title={fullTime(s.lastEventAt)}>{ago(s.lastEventAt, now)}</span>
                  </span>
                </>
              );
              if (selecting) {
                const canForget = stateKnown && !s.online;
                return (
                  <label class={`session selecting${picked.has(s.id) ? ' picked' : ''}`} data-session={s.id}
                    title={canForget ? undefined : 'Only an offline session can be forgotten'}>
                    <input type="checkbox" checked={picked.has(s.id)} disabled={!canForget}
                      aria-label={`Select ${sessionTitle(s)}`}
                      onChange={(e) => {
                        const on = (e.target as HTMLInputElement).checked;
                        setPicked((p) => { const n = new Set(p); if (on) n.add(s.id); else n.delete(s.id); return n; });
                      }} />
                    <span class="session-body">{body}</span>
                  </label>
                );
              }
              return (
                <a
                  href={`#/s/${encodeURIComponent(s.id)}`}
                  class={`session${s.id === selected ? ' selected' : ''}${stateKnown && s.online ? ' is-online' : ''}`}
                  aria-current={s.id === selected ? 'page' : undefined}
                  tabIndex={s.id === tabStop ? 0 : -1}
                  data-session={s.id}
                  onFocus={() => setFocusId(s.id)}
                  onClick={(e) => { e.preventDefault(); onOpen(s.id); }}
                >
                  {body}
                </a>
              );
            }}
          />
        </div>
      )}
    </nav>
  );
}

function stateOf(s: SessionView, known: boolean, run: 'running' | 'idle' | 'unknown'): string {
  if (!known) return 'unknown';
  if (!s.online) return 'offline';
  return run === 'unknown' ? 'online' : run;
}

type Forgetting =
  | { step: 'idle' }
  | { step: 'confirm'; ids: string[] }
  | { step: 'running'; total: number; done: number }
  | { step: 'done'; forgotten: number; failed: { id: string; why: string }[] };

/** Forgets the picked sessions, or the offline ones older than a chosen age, after a confirmation. */
function BulkForget({ sessions, picked, setPicked, now, stateKnown }: {
  sessions: SessionView[]; picked: ReadonlySet<string>; setPicked: (p: ReadonlySet<string>) => void; now: number; stateKnown: boolean;
}) {
  const [age, setAge] = useState<number>(ageChoices[1].ms);
  const [state, setState] = useState<Forgetting>({ step: 'idle' });
  const byId = useMemo(() => new Map(sessions.map((s) => [s.id, s])), [sessions]);
  // A session that came online, or left the list, since it was picked is not forgotten.
  const ids = [...picked].filter((id) => byId.get(id)?.online === false);

  const run = async (list: string[]) => {
    setState({ step: 'running', total: list.length, done: 0 });
    const failed: { id: string; why: string }[] = [];
    let next = 0;
    let done = 0;
    const worker = async () => {
      while (next < list.length) {
        const id = list[next++];
        try {
          await api.forgetSession(id);
        } catch (err) {
          failed.push({ id, why: forgetError(err) });
        }
        setState({ step: 'running', total: list.length, done: ++done });
      }
    };
    await Promise.all(Array.from({ length: Math.min(forgetConcurrency, list.length) }, worker));
    setPicked(new Set(failed.map((f) => f.id)));
    setState({ step: 'done', forgotten: list.length - failed.length, failed });
  };

  if (state.step === 'confirm') {
    return (
      <div class="bulk" role="group" aria-label="Forget sessions">
        <span>Forget {state.ids.length === 1 ? 'this session' : `these ${state.ids.length} sessions`} and their events? This cannot be undone.</span>
        <span class="inline">
          <button type="button" class="danger" onClick={() => void run(state.ids)}>Forget</button>
          <button type="button" class="ghost" onClick={() => setState({ step: 'idle' })}>Cancel</button>
        </span>
      </div>
    );
  }
  return (
    <div class="bulk" role="group" aria-label="Forget sessions">
      <span class="inline">
        <span data-testid="picked">{ids.length} selected</span>
        <button type="button" class="danger" disabled={ids.length === 0 || state.step === 'running'}
          onClick={() => setState({ step: 'confirm', ids })}>Forget selected</button>
      </span>
      <span class="inline">
        <label for="forget-age">Offline, last event older than</label>
        <select id="forget-age" value={age} onChange={(e) => setAge(Number((e.target as HTMLSelectElement).value))}>
          {ageChoices.map((c) => <option key={c.ms} value={c.ms}>{c.label}</option>)}
        </select>
        <button type="button" class="ghost" disabled={!stateKnown}
          onClick={() => setPicked(new Set(offlineOlderThan(sessions, age, now).map((s) => s.id)))}>Select them</button>
      </span>
      {state.step === 'running' && <span role="status">Forgetting… {state.done} of {state.total}</span>}
      {state.step === 'done' && (
        <span role={state.failed.length > 0 ? 'alert' : 'status'} class={state.failed.length > 0 ? 'bad' : undefined} data-testid="forget-result">
          {state.forgotten} forgotten.
          {state.failed.length > 0 && ` ${state.failed.length} not (still selected): ${state.failed[0].why}`}
        </span>
      )}
    </div>
  );
}

// Every session the daemon knows, live from "session_list", with a text filter.

import { useMemo, useState } from 'preact/hooks';
import { ago, fullTime, sessionTitle } from './format';
import type { SessionView } from './types';

interface Props {
  sessions: SessionView[];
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

export function SessionList({ sessions, selected, now, onOpen, stateKnown = true, unseen, openRun = 'unknown' }: Props) {
  const [filter, setFilter] = useState('');
  const shown = useMemo(() => orderSessions(sessions).filter((s) => matches(s, filter)), [sessions, filter]);
  const online = sessions.filter((s) => s.online).length;

  return (
    <nav class="sessions" aria-label="Sessions">
      <div class="sessions-head">
        <h2>Sessions <span class="count">{stateKnown ? `${online} online` : 'online unknown'} · {sessions.length}</span></h2>
        <input
          type="search"
          placeholder="Filter sessions"
          aria-label="Filter sessions"
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
        />
      </div>
      {sessions.length === 0 ? (
        <p class="empty">No sessions yet. An agent that connects, or a spawned session, shows up here.</p>
      ) : shown.length === 0 ? (
        <p class="empty">No session matches “{filter}”.</p>
      ) : (
        <ul class="session-list">
          {shown.map((s) => (
            <li key={s.id}>
              <a
                href={`#/s/${encodeURIComponent(s.id)}`}
                class={`session${s.id === selected ? ' selected' : ''}${stateKnown && s.online ? ' is-online' : ''}`}
                aria-current={s.id === selected ? 'page' : undefined}
                data-session={s.id}
                onClick={(e) => { e.preventDefault(); onOpen(s.id); }}
              >
                <span class="row1">
                  <span class={`online-dot${stateKnown && s.online ? ' on' : ''}`} aria-hidden="true" />
                  <span class="name">{sessionTitle(s)}</span>
                  {unseen?.has(s.id) && <span class="unseen" data-testid="unseen" aria-label="new activity" title="New activity since you last looked" />}
                  <span class={`pill pill-${stateOf(s, stateKnown, s.id === selected ? openRun : 'unknown')}`} data-testid="list-state">
                    {stateOf(s, stateKnown, s.id === selected ? openRun : 'unknown')}
                  </span>
                </span>
                {s.repo && s.repo !== sessionTitle(s) && <span class="row2 srepo">{s.repo}</span>}
                <span class="row2 cwd">{s.cwd}</span>
                <span class="row3">
                  <span class="model">{s.model}</span>
                  <span class="when" title={fullTime(s.lastEventAt)}>{ago(s.lastEventAt, now)}</span>
                </span>
              </a>
            </li>
          ))}
        </ul>
      )}
    </nav>
  );
}

function stateOf(s: SessionView, known: boolean, run: 'running' | 'idle' | 'unknown'): string {
  if (!known) return 'unknown';
  if (!s.online) return 'offline';
  return run === 'unknown' ? 'online' : run;
}

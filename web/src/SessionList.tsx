// Every session the daemon knows, live from "session_list", with a text filter.

import { useMemo, useState } from 'preact/hooks';
import { ago, fullTime, sessionTitle } from './format';
import type { SessionView } from './types';

interface Props {
  sessions: SessionView[];
  selected: string | null;
  now: number;
  onOpen: (id: string) => void;
}

/** Online sessions first, then the most recently active. */
export function orderSessions(list: readonly SessionView[]): SessionView[] {
  return [...list].sort((a, b) =>
    Number(b.online) - Number(a.online) || b.lastEventAt - a.lastEventAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function matches(s: SessionView, filter: string): boolean {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const hay = [s.id, s.name, s.repo, s.cwd, s.model, s.provider, s.online ? 'online' : 'offline']
    .filter(Boolean).join(' ').toLowerCase();
  return words.every((w) => hay.includes(w));
}

export function SessionList({ sessions, selected, now, onOpen }: Props) {
  const [filter, setFilter] = useState('');
  const shown = useMemo(() => orderSessions(sessions).filter((s) => matches(s, filter)), [sessions, filter]);
  const online = sessions.filter((s) => s.online).length;

  return (
    <nav class="sessions" aria-label="Sessions">
      <div class="sessions-head">
        <h2>Sessions <span class="count">{online} online · {sessions.length}</span></h2>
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
                class={`session${s.id === selected ? ' selected' : ''}${s.online ? ' is-online' : ''}`}
                aria-current={s.id === selected ? 'page' : undefined}
                data-session={s.id}
                onClick={(e) => { e.preventDefault(); onOpen(s.id); }}
              >
                <span class="row1">
                  <span class={`online-dot${s.online ? ' on' : ''}`} aria-hidden="true" />
                  <span class="name">{sessionTitle(s)}</span>
                  <span class={`pill ${s.online ? 'pill-on' : 'pill-off'}`}>{s.online ? 'online' : 'offline'}</span>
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

// Ctrl+K: a box that finds a session by any word of its name, repository, directory, model or
// id, and opens it. Arrows move, Enter opens, Esc closes.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { sessionTitle } from './format';
import { visibleSessions } from './SessionList';
import type { SessionView } from './types';

/** Shown at most; typing more narrows the rest down. */
const maxShown = 50;

export function Switcher({ sessions, onOpen, onClose }: {
  sessions: SessionView[]; onOpen: (id: string) => void; onClose: () => void;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const found = useMemo(() => visibleSessions(sessions, query).slice(0, maxShown), [sessions, query]);
  // Modal at once, in the same commit: a key pressed right after Ctrl+K (Esc) finds it open.
  useLayoutEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
  }, []);
  useEffect(() => {
    ref.current?.querySelector(`#switch-${active}`)?.scrollIntoView({ block: 'nearest' });
  }, [active]);

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (found.length > 0) setActive((a) => (a + (e.key === 'ArrowDown' ? 1 : found.length - 1)) % found.length);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (found[active]) onOpen(found[active].id);
    }
  };

  return (
    <dialog ref={ref} class="switcher" aria-label="Switch to a session" onClose={onClose} onCancel={onClose}>
      <input
        type="text"
        role="combobox"
        aria-expanded="true"
        aria-controls="switch-list"
        aria-activedescendant={found.length > 0 ? `switch-${active}` : undefined}
        aria-label="Find a session"
        placeholder="Find a session by name, repository, directory or id"
        autocomplete="off"
        autofocus
        value={query}
        onInput={(e) => { setQuery((e.target as HTMLInputElement).value); setActive(0); }}
        onKeyDown={onKey}
      />
      <ul id="switch-list" role="listbox" aria-label="Sessions found">
        {found.length === 0 && <li class="muted" role="presentation">No session matches.</li>}
        {found.map((s, i) => (
          <li key={s.id} id={`switch-${i}`} role="option" aria-selected={i === active} class={i === active ? 'active' : undefined}
            onMouseDown={(e) => e.preventDefault()} onClick={() => onOpen(s.id)}>
            <span class="name">{sessionTitle(s)}</span>
            <span class="muted">{[s.repo !== sessionTitle(s) ? s.repo : null, s.cwd, s.online ? 'online' : 'offline'].filter(Boolean).join(' · ')}</span>
          </li>
        ))}
      </ul>
    </dialog>
  );
}

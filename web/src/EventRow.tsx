// One item of a session's timeline, as a person reads it.

import type { ComponentChildren } from 'preact';
import { clock, firstLine, fullTime, pretty, summarize } from './format';
import type { Item } from './timeline';

interface Props {
  item: Item;
  open: boolean;
  onToggle: (key: string) => void;
}

/** A guess at a row's height before it is measured; a better guess means less jumping. */
export function estimateHeight(item: Item): number {
  if (item.kind === 'message') return 56 + Math.min(40, Math.ceil(item.text.length / 90)) * 20;
  if (item.kind === 'status' || item.kind === 'aborted') return 34;
  return 44;
}

function Time({ ts }: { ts: number }) {
  return ts ? <time class="ts" dateTime={new Date(ts).toISOString()} title={fullTime(ts)}>{clock(ts)}</time> : null;
}

function Fold({ id, open, onToggle, summary, children, cls }: {
  id: string; open: boolean; onToggle: (k: string) => void; summary: ComponentChildren;
  children: ComponentChildren; cls: string;
}) {
  return (
    <div class={`fold ${cls}${open ? ' open' : ''}`}>
      <button type="button" class="fold-head" aria-expanded={open} onClick={() => onToggle(id)}>
        <span class="chev" aria-hidden="true">{open ? '▾' : '▸'}</span>
        {summary}
      </button>
      {open && <div class="fold-body">{children}</div>}
    </div>
  );
}

export function EventRow({ item, open, onToggle }: Props) {
  switch (item.kind) {
    case 'message':
      return (
        <div class={`msg msg-${item.role}${item.streaming ? ' streaming' : ''}`} data-seq={item.streaming ? undefined : item.seq}>
          <div class="msg-meta">
            <span class="role">{item.role === 'user' ? 'You' : item.role === 'system' ? 'System' : 'Assistant'}</span>
            {item.streaming ? <span class="typing" aria-label="streaming">writing…</span> : <Time ts={item.ts} />}
          </div>
          <div class="msg-text">{item.text}</div>
        </div>
      );
    case 'tool': {
      const r = item.result;
      const state = r === null ? 'pending' : r.isError ? 'failed' : 'ok';
      return (
        <Fold id={item.key} open={open} onToggle={onToggle} cls={`tool tool-${state}`} summary={
          <>
            <span class="tool-name">{item.name}</span>
            <span class="tool-arg">{summarize(item.input)}</span>
            <span class={`badge b-${state}`}>{r === null ? 'running' : r.isError ? 'error' : 'done'}</span>
          </>
        }>
          <div class="label">Input</div>
          <pre>{pretty(item.input)}</pre>
          {r !== null && <>
            <div class="label">{r.isError ? 'Error output' : 'Output'}</div>
            <pre class={r.isError ? 'err' : ''}>{r.output || '(empty)'}</pre>
          </>}
        </Fold>
      );
    }
    case 'result':
      return (
        <Fold id={item.key} open={open} onToggle={onToggle} cls={`tool tool-${item.result.isError ? 'failed' : 'ok'}`} summary={
          <>
            <span class="tool-name">result</span>
            <span class="tool-arg">{firstLine(item.result.output, 80)}</span>
          </>
        }>
          <pre class={item.result.isError ? 'err' : ''}>{item.result.output || '(empty)'}</pre>
        </Fold>
      );
    case 'status': {
      const label = item.state === 'done' && item.exitCode !== null ? `done (exit ${item.exitCode})`
        : item.state === 'error' && item.exitCode !== null ? `error (exit ${item.exitCode})` : item.state || 'status';
      return (
        <div class={`marker status-${item.state}`} role="note">
          <span class="dot" aria-hidden="true" />
          <span>{label}</span>
          {item.text && <span class="marker-text">{item.text}</span>}
          <Time ts={item.ts} />
        </div>
      );
    }
    case 'aborted':
      return (
        <div class="marker aborted" role="note">
          <span aria-hidden="true">■</span>
          <span>Aborted</span>
          {item.text && <span class="marker-text">{item.text}</span>}
          <Time ts={item.ts} />
        </div>
      );
    case 'error':
      return (
        <div class="agent-error" role="note">
          <strong>Agent error</strong> <span>{item.text}</span> <Time ts={item.ts} />
        </div>
      );
    case 'other':
      return (
        <Fold id={item.key} open={open} onToggle={onToggle} cls="other" summary={
          <>
            <span class="tool-name">{item.type || '(no type)'}</span>
            <span class="tool-arg">event #{item.seq}</span>
          </>
        }>
          <pre>{JSON.stringify(item.event, null, 2)}</pre>
        </Fold>
      );
  }
}

// One item of a session's timeline, as a person reads it.

import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { lineDiff, tail, toolView } from './diff';
import { clock, firstLine, fullTime, pretty, summarize } from './format';
import { renderMarkdownBlocks } from './markdown';
import type { Item, ToolResult } from './timeline';

interface Props {
  item: Item;
  open: boolean;
  onToggle: (key: string) => void;
  /** Takes a pending prompt off the timeline. */
  onDismiss?: (key: string) => void;
}

/** A message longer than this is shown folded, with "Show all". */
export const longMessageChars = 3000;
/** Lines of a tool's output shown before "Show all". */
const outputTailLines = 30;
/** Lines of a failed tool's output shown while its row is folded. */
const foldedTailLines = 6;

/** A guess at a row's height before it is measured; a better guess means less jumping. */
export function estimateHeight(item: Item): number {
  if (item.kind === 'message') return 56 + Math.min(40, Math.ceil(Math.min(item.text.length, longMessageChars) / 90)) * 20;
  if (item.kind === 'status' || item.kind === 'aborted') return 34;
  return 44;
}

function Time({ ts }: { ts: number }) {
  return ts ? <time class="ts" dateTime={new Date(ts).toISOString()} title={fullTime(ts)}>{clock(ts)}</time> : null;
}

export function CopyButton({ text, label = 'Copy' }: { text: string; label?: string }) {
  const [done, setDone] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setDone(true);
      setTimeout(() => setDone(false), 1500);
    } catch {
      // The clipboard can be refused (no secure context); nothing to do.
    }
  };
  return <button type="button" class="ghost copy" onClick={copy} aria-label={label}>{done ? 'Copied' : label}</button>;
}

function Fold({ id, open, onToggle, summary, children, cls, preview }: {
  id: string; open: boolean; onToggle: (k: string) => void; summary: ComponentChildren;
  children: ComponentChildren; cls: string; preview?: ComponentChildren;
}) {
  return (
    <div class={`fold ${cls}${open ? ' open' : ''}`}>
      <button type="button" class="fold-head" aria-expanded={open} onClick={() => onToggle(id)}>
        <span class="chev" aria-hidden="true">{open ? '▾' : '▸'}</span>
        {summary}
      </button>
      {!open && preview}
      {open && <div class="fold-body">{children}</div>}
    </div>
  );
}

/**
 * Sanitized Markdown, block by block: a text that grows (a streamed answer) re-renders only its
 * last block, and the blocks above keep their elements, so nothing already read moves. Every
 * code block gets a copy button in its head row.
 */
function Markdown({ text }: { text: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const blocks = useMemo(() => renderMarkdownBlocks(text), [text]);
  // After every render: a block rendered again has lost its button.
  useEffect(() => {
    const el = ref.current;
    if (el === null) return;
    for (const head of Array.from(el.querySelectorAll('.code-block > .code-head'))) {
      if (head.querySelector('button.copy')) continue;
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'ghost copy code-copy';
      b.textContent = 'Copy';
      b.setAttribute('aria-label', 'Copy code');
      b.onclick = () => {
        const code = head.parentElement?.querySelector('pre code')?.textContent ?? '';
        navigator.clipboard?.writeText(code).then(() => { b.textContent = 'Copied'; setTimeout(() => { b.textContent = 'Copy'; }, 1500); }, () => {});
      };
      head.appendChild(b);
    }
  });
  return (
    <div ref={ref} class="msg-text md">
      {blocks.map((html, i) => <div key={i} class="md-block" dangerouslySetInnerHTML={{ __html: html }} />)}
    </div>
  );
}

/** The badge of a tool call or result that the agent cut to fit one message. */
function Truncated({ what }: { what: string }) {
  return <span class="badge b-pending" data-testid="truncated" title={`The agent cut the ${what} to fit in one message`}>truncated</span>;
}

function Output({ result, id, open, onToggle }: { result: ToolResult; id: string; open: boolean; onToggle: (k: string) => void }) {
  const all = result.output || '(empty)';
  const t = tail(all, outputTailLines);
  const showAll = open || t.hidden === 0;
  // An output opens at its end, where a command's failure and exit status are.
  const pre = useRef<HTMLPreElement>(null);
  useLayoutEffect(() => {
    if (pre.current !== null) pre.current.scrollTop = pre.current.scrollHeight;
  }, [showAll]);
  return (
    <>
      <div class="label">
        {result.isError ? 'Error output' : 'Output'}
        <CopyButton text={result.output} label="Copy output" />
      </div>
      {!showAll && (
        <button type="button" class="ghost more" onClick={() => onToggle(id)}>Show all ({t.hidden} earlier lines)</button>
      )}
      <pre ref={pre} class={result.isError ? 'err' : ''}>{showAll ? all : t.text}</pre>
    </>
  );
}

function ToolBody({ name, input, result, item, open, onToggle }: {
  name: string; input: unknown; result: ToolResult | null; item: string; open: ReadonlySet<string> | boolean; onToggle: (k: string) => void;
}) {
  const v = toolView(name, input);
  const outKey = `${item}:out`;
  const outOpen = typeof open === 'boolean' ? false : open.has(outKey);
  let body: ComponentChildren;
  switch (v.kind) {
    case 'edit':
      body = (
        <>
          <div class="label">Edit of {v.path || 'a file'}</div>
          <pre class="diff" data-testid="diff">
            {lineDiff(v.before, v.after).map((l, i) => (
              <span key={i} class={l.op === '-' ? 'del' : l.op === '+' ? 'add' : 'ctx'}>{l.op} {l.text}{'\n'}</span>
            ))}
          </pre>
        </>
      );
      break;
    case 'write':
      body = (
        <>
          <div class="label">Content of {v.path || 'the file'} <CopyButton text={v.content} /></div>
          <pre class="file">{v.content}</pre>
        </>
      );
      break;
    case 'bash':
      body = (
        <>
          <div class="label">Command <CopyButton text={v.command} /></div>
          <pre class="cmd">$ {v.command}</pre>
        </>
      );
      break;
    case 'grep':
      body = <><div class="label">Pattern</div><pre>{v.pattern}{v.path ? `   in ${v.path}` : ''}</pre></>;
      break;
    default:
      body = <><div class="label">Input <CopyButton text={pretty(input)} /></div><pre>{pretty(input)}</pre></>;
  }
  return (
    <>
      {body}
      {result !== null && <Output result={result} id={outKey} open={outOpen} onToggle={onToggle} />}
    </>
  );
}

/** The one line that says what a tool call is about. */
function toolSummary(name: string, input: unknown): string {
  const v = toolView(name, input);
  switch (v.kind) {
    case 'edit': return `${v.path} (−${v.before.split('\n').length} +${v.after.split('\n').length})`;
    case 'write': return `${v.path} (${v.content.split('\n').length} lines)`;
    case 'bash': return firstLine(v.command, 100);
    case 'grep': return `/${firstLine(v.pattern, 80)}/${v.path ? ` in ${v.path}` : ''}`;
    default: return summarize(input);
  }
}

export function EventRow({ item, open, onToggle, openSet, onDismiss }: Props & { openSet?: ReadonlySet<string> }) {
  switch (item.kind) {
    case 'message': {
      const long = item.text.length > longMessageChars;
      const text = long && !open ? `${item.text.slice(0, longMessageChars)}…` : item.text;
      // Assistant text is Markdown also while it streams, so the final message changes nothing.
      const assistant = item.role === 'assistant';
      return (
        <div class={`msg msg-${item.role}${item.streaming ? ' streaming' : ''}${item.ended ? ' ended' : ''}`} data-seq={item.streaming || item.ended ? undefined : item.seq}>
          <div class="msg-meta">
            <span class="role">{item.role === 'user' ? 'You' : item.role === 'system' ? 'System' : 'Assistant'}</span>
            {item.streaming ? <span class="typing" aria-label="streaming">writing…</span>
              : item.ended ? <span class="badge b-failed" data-testid="stream-ended">interrupted</span> : <Time ts={item.ts} />}
            {item.truncated && <span class="badge b-pending" title="The agent cut this text to fit in one message">truncated</span>}
            {!item.streaming && <CopyButton text={item.text} label="Copy" />}
          </div>
          {assistant ? <Markdown text={text} /> : <div class="msg-text">{text}</div>}
          {long && (
            <button type="button" class="ghost more" aria-expanded={open} onClick={() => onToggle(item.key)}>
              {open ? 'Show less' : `Show all (${Math.round(item.text.length / 1024)} KB)`}
            </button>
          )}
        </div>
      );
    }
    case 'pending': {
      const why = item.failed ?? (item.offline
        ? 'The session went offline before its agent recorded this prompt. If the agent comes back and records it, it shows here.'
        : item.unconfirmed
          ? 'The daemon did not answer in time, so it may still pass this prompt on. It stays here until the agent records it; send it again only if it never arrives.'
          : null);
      return (
        <div class={`msg msg-user pending${item.failed || item.offline ? ' failed' : ''}`} data-testid="pending-prompt">
          <div class="msg-meta">
            <span class="role">You</span>
            {item.failed ? <span class="badge b-failed">not sent</span>
              : item.offline ? <span class="badge b-failed" data-testid="prompt-offline">not recorded: the session went offline</span>
                : item.unconfirmed ? <span class="badge b-failed" data-testid="prompt-unconfirmed">not confirmed</span>
                  : item.late ? <span class="badge b-failed" data-testid="prompt-late">not recorded by the agent yet</span>
                    : <span class="badge b-pending">sending…</span>}
            {onDismiss && (item.offline || item.unconfirmed) && (
              <button type="button" class="ghost close" aria-label="Dismiss" onClick={() => onDismiss(item.key)}>×</button>
            )}
          </div>
          <div class="msg-text">{item.text}</div>
          {why && <p class="job-msg">{why}</p>}
        </div>
      );
    }
    case 'tool': {
      const r = item.result;
      const state = r === null ? 'pending' : r.isError ? 'failed' : 'ok';
      const preview = r !== null && r.isError && r.output
        ? <pre class="err preview">{tail(r.output, foldedTailLines).text}</pre> : undefined;
      return (
        <Fold id={item.key} open={open} onToggle={onToggle} cls={`tool tool-${state}`} preview={preview} summary={
          <>
            <span class="tool-name">{item.name}</span>
            <span class="tool-arg">{toolSummary(item.name, item.input)}</span>
            {(item.truncated || r?.truncated) && <Truncated what={item.truncated ? 'input' : 'output'} />}
            <span class={`badge b-${state}`}>{r === null ? 'running' : r.isError ? 'error' : 'done'}</span>
          </>
        }>
          <ToolBody name={item.name} input={item.input} result={r} item={item.key} open={openSet ?? false} onToggle={onToggle} />
        </Fold>
      );
    }
    case 'result':
      return (
        <Fold id={item.key} open={open} onToggle={onToggle} cls={`tool tool-${item.result.isError ? 'failed' : 'ok'}`} summary={
          <>
            <span class="tool-name">result</span>
            <span class="tool-arg">{firstLine(item.result.output, 80)}</span>
            {item.result.truncated && <Truncated what="output" />}
          </>
        }>
          <Output result={item.result} id={`${item.key}:out`} open={openSet?.has(`${item.key}:out`) ?? false} onToggle={onToggle} />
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
    case 'reasoning':
      return (
        <Fold id={item.key} open={open} onToggle={onToggle} cls={`reasoning${item.streaming ? ' streaming' : ''}`} summary={
          <>
            <span class="tool-name">Reasoning</span>
            <span class="tool-arg">{firstLine(item.text, 100)}</span>
            {item.truncated && <Truncated what="text" />}
            {item.streaming ? <span class="typing" data-testid="reasoning-streaming">thinking…</span>
              : item.ended ? <span class="badge b-failed">interrupted</span> : <Time ts={item.ts} />}
          </>
        }>
          <div class="msg-text reasoning-text">{item.text}</div>
        </Fold>
      );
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

// Turns a session's events into what a person reads: messages, folded tool calls with their
// results, status and abort markers, errors, and anything else as folded JSON.

import type { SessionLog } from './merge';
import type { AgentEvent } from './types';

export type Item =
  | {
    kind: 'message'; key: string; role: string; text: string; ts: number; seq: number; streaming: boolean;
    /** The agent cut the text to fit one message. */
    truncated?: boolean;
    /** A stream that will not be finished: its agent went away or moved on. */
    ended?: boolean;
  }
  | {
    kind: 'pending'; key: string; text: string; ts: number; seq: number; late: boolean; failed: string | null;
    unconfirmed: boolean; offline: boolean;
  }
  | {
    kind: 'tool'; key: string; name: string; input: unknown; ts: number; seq: number; result: ToolResult | null;
    /** The agent cut the input to fit one message. */
    truncated: boolean;
  }
  | { kind: 'result'; key: string; toolCallId: string; result: ToolResult; ts: number; seq: number }
  | { kind: 'status'; key: string; state: string; text: string; exitCode: number | null; ts: number; seq: number }
  | {
    /** The model's reasoning: shown folded, also while it streams. */
    kind: 'reasoning'; key: string; text: string; ts: number; seq: number; streaming: boolean;
    truncated?: boolean; ended?: boolean;
  }
  | { kind: 'aborted'; key: string; text: string; ts: number; seq: number }
  | { kind: 'error'; key: string; text: string; ts: number; seq: number }
  | { kind: 'other'; key: string; type: string; event: AgentEvent; ts: number; seq: number };

export interface ToolResult {
  output: string;
  isError: boolean;
  seq: number;
  /** The agent cut the output to fit one message. */
  truncated: boolean;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : v == null ? '' : JSON.stringify(v));

function toolCallIdOf(e: AgentEvent): string | null {
  return typeof e.toolCallId === 'string' && e.toolCallId !== '' ? e.toolCallId : null;
}

/**
 * Items in seq order, then the messages still streaming. A tool result is folded into the
 * first call with its toolCallId; one whose call is not held stands on its own.
 */
export function buildTimeline(log: SessionLog): Item[] {
  const calls = new Map<string, number>(); // toolCallId -> index in items
  const items: Item[] = [];
  const streamKeys = new Set<string>();

  for (const e of log.events) {
    let key = `e${e.seq}`;
    // A streamed message keeps its stream's key, so that its row (and what it measured) stays.
    const mid = typeof e.messageId === 'string' && e.messageId !== '' ? `m${e.messageId}` : null;
    if (mid !== null && (e.type === 'message' || e.type === 'reasoning') && !streamKeys.has(mid)) {
      key = mid;
      streamKeys.add(mid);
    }
    const ts = typeof e.ts === 'number' ? e.ts : 0;
    const seq = e.seq;
    switch (e.type) {
      case 'message':
        items.push({
          kind: 'message', key, role: str(e.role) || 'assistant', text: str(e.text), ts, seq, streaming: false,
          truncated: e.truncated === true,
        });
        break;
      case 'tool_call': {
        const id = toolCallIdOf(e);
        if (id !== null && !calls.has(id)) calls.set(id, items.length);
        items.push({ kind: 'tool', key, name: str(e.name) || '(tool)', input: e.input, ts, seq, result: null, truncated: e.truncated === true });
        break;
      }
      case 'tool_result': {
        const id = toolCallIdOf(e);
        const result: ToolResult = { output: str(e.output), isError: e.isError === true, seq, truncated: e.truncated === true };
        const at = id === null ? undefined : calls.get(id);
        const call = at === undefined ? undefined : items[at];
        if (call !== undefined && call.kind === 'tool' && call.result === null) {
          items[at!] = { ...call, result };
        } else {
          items.push({ kind: 'result', key, toolCallId: id ?? '', result, ts, seq });
        }
        break;
      }
      case 'status':
        items.push({
          kind: 'status', key, state: str(e.state), text: str(e.text),
          exitCode: Number.isInteger(e.exitCode) ? (e.exitCode as number) : null, ts, seq,
        });
        break;
      case 'reasoning':
        items.push({ kind: 'reasoning', key, text: str(e.text), ts, seq, streaming: false, truncated: e.truncated === true });
        break;
      case 'aborted':
        items.push({ kind: 'aborted', key, text: str(e.text), ts, seq });
        break;
      case 'error':
        items.push({ kind: 'error', key, text: str(e.text), ts, seq });
        break;
      default:
        items.push({ kind: 'other', key, type: e.type, event: e, ts, seq });
    }
  }

  // A stream stands where its final message will: before the stored events at or above its seq.
  for (const s of log.streaming) {
    const item: Item = s.role === 'reasoning'
      ? { kind: 'reasoning', key: `m${s.messageId}`, text: s.text, ts: s.ts, seq: s.seq, streaming: !s.ended, ended: s.ended === true }
      : {
        kind: 'message', key: `m${s.messageId}`, role: s.role, text: s.text, ts: s.ts, seq: s.seq,
        streaming: !s.ended, ended: s.ended === true,
      };
    let at = items.length;
    while (at > 0 && items[at - 1].seq >= s.seq && !isStreaming(items[at - 1])) at--;
    items.splice(at, 0, item);
  }
  return items;
}

function isStreaming(i: Item): boolean {
  return (i.kind === 'message' || i.kind === 'reasoning') && i.streaming;
}

export type RunState = 'running' | 'idle' | 'unknown';

/** What the agent is doing, from its newest "status" (or "aborted") event held. */
export function runState(events: readonly AgentEvent[]): RunState {
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    if (e.type === 'aborted') return 'idle';
    if (e.type !== 'status') continue;
    return e.state === 'running' ? 'running' : 'idle';
  }
  return 'unknown';
}

/** What the header and the list say about a session. */
export type Activity = 'running' | 'idle' | 'offline' | 'unknown';

export function activityOf(online: boolean | null, run: 'running' | 'idle' | 'unknown'): Activity {
  if (online === null) return 'unknown';
  if (!online) return 'offline';
  return run === 'running' ? 'running' : 'idle';
}

/** A prompt sent from this page, shown until the agent records it as a user message. */
export interface PendingPrompt {
  id: number;
  text: string;
  sentAt: number;
  /** The highest seq held when it was sent: the agent's record of it comes above. */
  afterSeq: number;
  failed: string | null;
  /** The daemon did not answer the send in time: it may have passed the prompt on all the same. */
  unconfirmed?: boolean;
  /** The session went offline before its agent recorded the prompt. */
  offline?: boolean;
}

/** How long a sent prompt may wait for the agent to record it before it is marked. */
export const promptRecordWaitMs = 5000;

/**
 * The prompts still waiting: each is taken by the first user message above its send point with
 * the same text (one message per prompt, in the order sent).
 */
export function unrecorded(pending: readonly PendingPrompt[], events: readonly AgentEvent[]): PendingPrompt[] {
  const used = new Set<number>();
  return pending.filter((p) => {
    if (p.failed !== null) return true;
    for (let i = events.length - 1; i >= 0 && events[i].seq > p.afterSeq; i--) {
      const e = events[i];
      if (!used.has(e.seq) && e.type === 'message' && e.role === 'user' && e.text === p.text) {
        used.add(e.seq);
        return false;
      }
    }
    return true;
  });
}

export function pendingItems(pending: readonly PendingPrompt[], now: number): Item[] {
  return pending.map((p) => ({
    kind: 'pending', key: `p${p.id}`, text: p.text, ts: p.sentAt, seq: Infinity,
    late: p.failed === null && now - p.sentAt >= promptRecordWaitMs, failed: p.failed,
    unconfirmed: p.unconfirmed === true, offline: p.offline === true,
  }));
}

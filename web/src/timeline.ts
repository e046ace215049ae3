// Turns a session's events into what a person reads: messages, folded tool calls with their
// results, status and abort markers, errors, and anything else as folded JSON.

import type { SessionLog } from './merge';
import type { AgentEvent } from './types';

export type Item =
  | { kind: 'message'; key: string; role: string; text: string; ts: number; seq: number; streaming: boolean }
  | { kind: 'tool'; key: string; name: string; input: unknown; ts: number; seq: number; result: ToolResult | null }
  | { kind: 'result'; key: string; toolCallId: string; result: ToolResult; ts: number; seq: number }
  | { kind: 'status'; key: string; state: string; text: string; exitCode: number | null; ts: number; seq: number }
  | { kind: 'aborted'; key: string; text: string; ts: number; seq: number }
  | { kind: 'error'; key: string; text: string; ts: number; seq: number }
  | { kind: 'other'; key: string; type: string; event: AgentEvent; ts: number; seq: number };

export interface ToolResult {
  output: string;
  isError: boolean;
  seq: number;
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

  for (const e of log.events) {
    const key = `e${e.seq}`;
    const ts = typeof e.ts === 'number' ? e.ts : 0;
    const seq = e.seq;
    switch (e.type) {
      case 'message':
        items.push({ kind: 'message', key, role: str(e.role) || 'assistant', text: str(e.text), ts, seq, streaming: false });
        break;
      case 'tool_call': {
        const id = toolCallIdOf(e);
        if (id !== null && !calls.has(id)) calls.set(id, items.length);
        items.push({ kind: 'tool', key, name: str(e.name) || '(tool)', input: e.input, ts, seq, result: null });
        break;
      }
      case 'tool_result': {
        const id = toolCallIdOf(e);
        const result: ToolResult = { output: str(e.output), isError: e.isError === true, seq };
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

  for (const s of log.streaming) {
    items.push({ kind: 'message', key: `m${s.messageId}`, role: s.role, text: s.text, ts: s.ts, seq: s.seq, streaming: true });
  }
  return items;
}

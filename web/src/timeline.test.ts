import { describe, expect, it } from 'vitest';
import { emptyLog, mergeEvents } from './merge';
import { summarize } from './format';
import { buildTimeline } from './timeline';
import type { AgentEvent } from './types';

let seq = 0;
const ev = (type: string, extra: Record<string, unknown> = {}): AgentEvent => ({ type, sessionId: 's', seq: ++seq, ts: 5, ...extra });
const timeline = (events: AgentEvent[]) => buildTimeline(mergeEvents(emptyLog, events));

describe('buildTimeline', () => {
  it('folds each tool result into its call, matched by toolCallId', () => {
    const items = timeline([
      ev('tool_call', { toolCallId: 'a', name: 'read', input: { path: 'x' } }),
      ev('tool_call', { toolCallId: 'b', name: 'bash', input: 'ls' }),
      ev('tool_result', { toolCallId: 'b', output: 'B', isError: true }),
      ev('tool_result', { toolCallId: 'a', output: 'A', isError: false }),
    ]);
    expect(items.map((i) => i.kind)).toEqual(['tool', 'tool']);
    expect(items.map((i) => (i.kind === 'tool' ? [i.name, i.result?.output, i.result?.isError] : null)))
      .toEqual([['read', 'A', false], ['bash', 'B', true]]);
  });

  it('shows a result without its call, and a second result of one call, on their own', () => {
    const items = timeline([
      ev('tool_result', { toolCallId: 'gone', output: 'orphan' }),
      ev('tool_call', { toolCallId: 'c', name: 'x' }),
      ev('tool_result', { toolCallId: 'c', output: '1' }),
      ev('tool_result', { toolCallId: 'c', output: '2' }),
    ]);
    expect(items.map((i) => i.kind)).toEqual(['result', 'tool', 'result']);
  });

  it('renders the vocabulary, unknown types as JSON, and streaming messages last', () => {
    const items = timeline([
      ev('message', { role: 'user', text: 'hi' }),
      ev('status', { state: 'done', exitCode: 0 }),
      ev('aborted', { text: 'stopped' }),
      ev('error', { text: 'boom' }),
      ev('something_new', { x: 1 }),
      ev('message_update', { messageId: 'm', role: 'assistant', text: 'typing' }),
    ]);
    expect(items.map((i) => i.kind)).toEqual(['message', 'status', 'aborted', 'error', 'other', 'message']);
    const last = items[items.length - 1];
    expect(last.kind === 'message' && last.streaming && last.text).toBe('typing');
    const status = items[1];
    expect(status.kind === 'status' && status.exitCode).toBe(0);
  });

  it('shows reasoning as its own kind, streaming or stored, with the key of its stream', () => {
    const streamed = timeline([ev('message', { role: 'user', text: 'go' }), ev('message_update', { role: 'reasoning', messageId: 'r', text: 'hmm' })]);
    expect(streamed.map((i) => [i.kind, i.key, 'streaming' in i && i.streaming])).toEqual([['message', expect.any(String), false], ['reasoning', 'mr', true]]);
    const stored = timeline([ev('reasoning', { messageId: 'r', text: 'hmm, done', truncated: true })]);
    expect(stored).toEqual([expect.objectContaining({ kind: 'reasoning', key: 'mr', text: 'hmm, done', streaming: false, truncated: true })]);
  });

  it('gives every item a key of its own', () => {
    const items = timeline([ev('message'), ev('message'), ev('message_update', { messageId: 'z' })]);
    expect(new Set(items.map((i) => i.key)).size).toBe(3);
  });
});

describe('summarize', () => {
  it.each([
    { input: 'ls -la\nmore', want: 'ls -la' },
    { input: { cmd: 'go test ./...', timeout: 60 }, want: 'go test ./...' },
    { input: { path: 'src/a.ts', content: 'x' }, want: 'src/a.ts' },
    { input: { only: 'one' }, want: 'one' },
    { input: { a: 1, b: [2] }, want: '{"a":1,"b":[2]}' },
    { input: undefined, want: '' },
    { input: null, want: 'null' },
  ])('$input', ({ input, want }) => {
    expect(summarize(input)).toBe(want);
  });
});

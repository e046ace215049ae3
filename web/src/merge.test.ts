import { describe, expect, it } from 'vitest';
import { batchFor, emptyLog, endStreams, gapBefore, highestSeq, isLastPage, lowestSeq, mergeEvents, nextAfter } from './merge';
import type { SessionLog } from './merge';
import type { AgentEvent, EventsBatch } from './types';

const ev = (seq: number, type = 'message', extra: Record<string, unknown> = {}): AgentEvent => ({
  type, sessionId: 's1', seq, ts: 1000 + seq, text: `t${seq}`, ...extra,
});
const seqs = (log: SessionLog) => log.events.map((e) => e.seq);
const batch = (after: number, events: AgentEvent[], sessionId = 's1'): EventsBatch => ({
  type: 'events', sessionId, after, events,
});

describe('mergeEvents', () => {
  it.each([
    { name: 'history pages in order', parts: [[1, 2, 3], [4, 5]], want: [1, 2, 3, 4, 5] },
    { name: 'live batch overlapping the last page', parts: [[1, 2, 3], [3, 4]], want: [1, 2, 3, 4] },
    { name: 'live events before the history arrives', parts: [[7, 8], [1, 2, 3, 4, 5, 6, 7]], want: [1, 2, 3, 4, 5, 6, 7, 8] },
    { name: 'a gap filled later', parts: [[1, 2], [6, 7], [3, 4, 5]], want: [1, 2, 3, 4, 5, 6, 7] },
    { name: 'events out of order within one part', parts: [[5, 3, 4, 1, 2]], want: [1, 2, 3, 4, 5] },
    { name: 'repeats within one part', parts: [[1, 1, 2, 2, 2]], want: [1, 2] },
  ])('$name', ({ parts, want }) => {
    let log = emptyLog;
    for (const p of parts) log = mergeEvents(log, p.map((s) => ev(s)));
    expect(seqs(log)).toEqual(want);
    expect(highestSeq(log)).toBe(want[want.length - 1]);
  });

  it('keeps the first copy of a seq, as the store does', () => {
    let log = mergeEvents(emptyLog, [ev(1, 'message', { text: 'first' }), ev(2)]);
    log = mergeEvents(log, [ev(1, 'message', { text: 'again' })]);
    expect(log.events[0].text).toBe('first');
  });

  it('returns the same log when nothing changes, and never changes its input', () => {
    const a = mergeEvents(emptyLog, [ev(1), ev(2)]);
    const before = seqs(a);
    expect(mergeEvents(a, [ev(1), ev(2)])).toBe(a);
    const b = mergeEvents(a, [ev(0), ev(3)]);
    expect(seqs(a)).toEqual(before);
    expect(seqs(b)).toEqual([0, 1, 2, 3]);
    expect(emptyLog.events).toHaveLength(0);
  });

  it('skips elements that are not events', () => {
    const log = mergeEvents(emptyLog, [null, 3, 'x', [1], { seq: 1 }, { type: 'message', seq: 'a' }, ev(2)]);
    expect(seqs(log)).toEqual([2]);
  });

  it('holds 20,000 events merged in live-sized batches', () => {
    let log = emptyLog;
    for (let b = 0; b < 2000; b++) {
      log = mergeEvents(log, Array.from({ length: 10 }, (_, i) => ev(b * 10 + i + 1)));
    }
    expect(log.events).toHaveLength(20000);
    expect(highestSeq(log)).toBe(20000);
  });
});

describe('message_update', () => {
  const upd = (seq: number, messageId: string, text: string) =>
    ev(seq, 'message_update', { role: 'assistant', messageId, text });

  it('is shown as streaming, replaced by each newer update and then by the final message', () => {
    let log = mergeEvents(emptyLog, [ev(1), upd(2, 'm1', 'He')]);
    expect(log.streaming).toEqual([expect.objectContaining({ messageId: 'm1', text: 'He' })]);
    log = mergeEvents(log, [upd(2, 'm1', 'Hello')]);
    expect(log.streaming).toHaveLength(1);
    expect(log.streaming[0].text).toBe('Hello');
    expect(seqs(log)).toEqual([1]); // never stored, never counted
    expect(highestSeq(log)).toBe(1);

    log = mergeEvents(log, [ev(2, 'message', { role: 'assistant', messageId: 'm1', text: 'Hello world' })]);
    expect(log.streaming).toHaveLength(0);
    expect(seqs(log)).toEqual([1, 2]);
    expect(log.events[1].text).toBe('Hello world');
  });

  it('arriving after its final message is ignored', () => {
    let log = mergeEvents(emptyLog, [ev(3, 'message', { messageId: 'm1', text: 'done' })]);
    log = mergeEvents(log, [upd(4, 'm1', 'do')]);
    expect(log.streaming).toHaveLength(0);
  });

  it('keeps several streams apart, in the order they began', () => {
    let log = mergeEvents(emptyLog, [upd(1, 'a', 'A1'), upd(1, 'b', 'B1')]);
    log = mergeEvents(log, [upd(2, 'a', 'A2')]);
    expect(log.streaming.map((s) => [s.messageId, s.text])).toEqual([['a', 'A2'], ['b', 'B1']]);
    log = mergeEvents(log, [ev(5, 'message', { messageId: 'b' })]);
    expect(log.streaming.map((s) => s.messageId)).toEqual(['a']);
  });

  it('of reasoning is ended by its stored "reasoning" block, as a message ends its own', () => {
    let log = mergeEvents(emptyLog, [ev(1), ev(2, 'message_update', { role: 'reasoning', messageId: 'r1', text: 'Think' })]);
    expect(log.streaming).toEqual([expect.objectContaining({ messageId: 'r1', role: 'reasoning', text: 'Think' })]);
    log = mergeEvents(log, [ev(2, 'reasoning', { messageId: 'r1', text: 'Thinking done' })]);
    expect(log.streaming).toHaveLength(0);
    log = mergeEvents(log, [ev(3, 'message_update', { role: 'reasoning', messageId: 'r1', text: 'late' })]);
    expect(log.streaming).toHaveLength(0);
    expect(seqs(log)).toEqual([1, 2]);
  });

  it('without a messageId is dropped, and a message without one ends no stream', () => {
    let log = mergeEvents(emptyLog, [ev(1, 'message_update', { text: 'x' }), upd(1, 'a', 'A')]);
    log = mergeEvents(log, [ev(2, 'message', { text: 'plain' })]);
    expect(log.streaming.map((s) => s.messageId)).toEqual(['a']);
  });
});

describe('gaps and pages', () => {
  it.each([
    { held: [], after: 0, gap: null },
    { held: [], after: 5, gap: { from: 0, to: 5 } },
    { held: [1, 2, 3], after: 3, gap: null },
    { held: [1, 2, 3], after: 2, gap: null }, // a batch repeating held events
    { held: [1, 2, 3], after: 9, gap: { from: 3, to: 9 } },
    { held: [1, 2, 10], after: 9, gap: null }, // judged by the highest seq only
  ])('held $held, batch after $after', ({ held, after, gap }) => {
    const log = mergeEvents(emptyLog, held.map((s) => ev(s)));
    expect(gapBefore(log, after)).toEqual(gap);
  });

  it('a streamed update does not hide a gap', () => {
    const log = mergeEvents(emptyLog, [ev(1), ev(9, 'message_update', { messageId: 'm' })]);
    expect(gapBefore(log, 5)).toEqual({ from: 1, to: 5 });
  });

  it('pages: only an empty page is the last (a page may be cut short by bytes), and the next page starts after the last seq', () => {
    expect(isLastPage(new Array(1000))).toBe(false);
    expect(isLastPage(new Array(999))).toBe(false);
    expect(isLastPage([])).toBe(true);
    expect(nextAfter([ev(4), ev(7)], 0)).toBe(7);
    expect(nextAfter([], 12)).toBe(12);
  });
});

describe('batchFor', () => {
  it('takes a batch of the session as it is', () => {
    expect(batchFor(batch(6, [ev(7), ev(8), ev(9)]), 's1')).toEqual({ after: 6, events: [ev(7), ev(8), ev(9)] });
  });

  it('ignores a batch of another session', () => {
    expect(batchFor(batch(6, [{ ...ev(7), sessionId: 's2' }], 's2'), 's1')).toBeNull();
  });

  it('works out "after" again for a batch that begins with the former session', () => {
    const mixed = batch(40, [{ ...ev(41), sessionId: 's0' }, ev(12), ev(13)], 's0');
    expect(batchFor(mixed, 's1')).toEqual({ after: 11, events: [ev(12), ev(13)] });
  });
});

describe('backward pages', () => {
  it('older pages go in front, overlapping ones without duplicates, live events stay at the end', () => {
    let log = mergeEvents(emptyLog, [ev(8), ev(9), ev(10)]); // the newest page
    log = mergeEvents(log, [ev(11)]); // live
    log = mergeEvents(log, [ev(5), ev(6), ev(7)]); // the page before 8
    log = mergeEvents(log, [ev(3), ev(4), ev(5)]); // overlapping
    expect(seqs(log)).toEqual([3, 4, 5, 6, 7, 8, 9, 10, 11]);
    expect(lowestSeq(log)).toBe(3);
    expect(highestSeq(log)).toBe(11);
    expect(lowestSeq(emptyLog)).toBe(0);
  });
});

describe('stale streams', () => {
  const upd = (seq: number, id: string, text: string) => ({ type: 'message_update', sessionId: 's1', seq, ts: seq, role: 'assistant', messageId: id, text });
  it('a stream ends when a stored event other than its final message reaches its seq', () => {
    let log = mergeEvents(emptyLog, [ev(4), upd(5, 'm1', 'half')]);
    expect(log.streaming.map((s) => s.ended ?? false)).toEqual([false]);
    // The agent was killed and came back under the same numbers: seq 5 is something else.
    log = mergeEvents(log, [ev(5)]);
    expect(log.streaming).toHaveLength(1);
    expect(log.streaming[0].ended).toBe(true);
    // The final message of a live stream does not end it as stale: it replaces it.
    let ok = mergeEvents(emptyLog, [ev(4), upd(5, 'm2', 'x')]);
    ok = mergeEvents(ok, [{ ...ev(5), role: 'assistant', messageId: 'm2', text: 'xy' }]);
    expect(ok.streaming).toEqual([]);
  });

  it('an update below the stored events is dropped, and endStreams ends every stream once', () => {
    const log = mergeEvents(emptyLog, [ev(4), ev(6), upd(5, 'm1', 'late')]);
    expect(log.streaming).toEqual([]);
    const live = mergeEvents(emptyLog, [ev(4), upd(5, 'm1', 'a'), upd(5, 'm2', 'b')]);
    const ended = endStreams(live);
    expect(ended.streaming.every((s) => s.ended)).toBe(true);
    expect(endStreams(ended)).toBe(ended);
    expect(endStreams(emptyLog)).toBe(emptyLog);
  });
});

import { describe, expect, it } from 'vitest';
import { SessionFeed } from './feed';
import type { FeedState } from './feed';
import type { AgentEvent } from './types';

const ev = (seq: number): AgentEvent => ({ type: 'message', sessionId: 's1', seq, ts: seq, role: 'user', text: `t${seq}` });
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => ev(from + i));

/**
 * A stand-in for GET /api/sessions/{id}/events over a list of stored events. Each request waits
 * until the test answers it, so the test decides how reads and live batches interleave.
 */
class FakeApi {
  stored: AgentEvent[] = [];
  requests: { after: number; limit: number; answer: () => void; fail: (e: Error) => void }[] = [];

  fetchPage = (after: number, limit: number): Promise<AgentEvent[]> =>
    new Promise((resolve, reject) => {
      this.requests.push({
        after, limit,
        answer: () => resolve(this.stored.filter((e) => e.seq > after).slice(0, limit)),
        fail: reject,
      });
    });

  /** Answers the oldest open request and lets the feed act on the reply. */
  async answerNext(): Promise<number> {
    const r = this.requests.shift();
    if (!r) throw new Error('no request waiting');
    r.answer();
    await flush();
    return r.after;
  }

  async failNext(): Promise<void> {
    this.requests.shift()!.fail(new Error('network down'));
    await flush();
  }

  /** Answers requests until none is open; gives the "after" of each. */
  async drain(): Promise<number[]> {
    const afters: number[] = [];
    while (this.requests.length > 0) afters.push(await this.answerNext());
    return afters;
  }
}

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

function setup(limit = 3) {
  const api = new FakeApi();
  let state: FeedState | null = null;
  const feed = new SessionFeed('s1', api.fetchPage, (s) => (state = s), limit);
  const seqs = () => (state?.log.events ?? []).map((e) => e.seq);
  return { api, feed, seqs, state: () => state! };
}

const live = (after: number, events: AgentEvent[]) => ({ type: 'events' as const, sessionId: 's1', after, events });

describe('SessionFeed', () => {
  it('reads the history page by page until a short page', async () => {
    const { api, feed, seqs, state } = setup(3);
    api.stored = range(1, 7);
    feed.start();
    expect(await api.drain()).toEqual([0, 3, 6]);
    expect(seqs()).toEqual(range(1, 7).map((e) => e.seq));
    expect(state().loading).toBe(false);
  });

  it('a full last page costs one more, empty, read', async () => {
    const { api, feed, seqs } = setup(3);
    api.stored = range(1, 6);
    feed.start();
    expect(await api.drain()).toEqual([0, 3, 6]);
    expect(seqs()).toHaveLength(6);
  });

  it('merges live batches that arrive while the history is read, and reads no page twice', async () => {
    const { api, feed, seqs } = setup(3);
    api.stored = range(1, 8);
    feed.start();
    await api.answerNext(); // 1..3
    // Events 9 and 10 were stored and relayed meanwhile; "after" 8 is above the 3 held.
    api.stored.push(ev(9), ev(10));
    feed.onBatch(live(8, [ev(9), ev(10)]));
    expect(seqs()).toEqual([1, 2, 3, 9, 10]);
    // The running read goes on from 3; the queued gap read resumes where it ended.
    expect(await api.drain()).toEqual([3, 6, 9, 10]);
    expect(seqs()).toEqual(range(1, 10).map((e) => e.seq));
  });

  it('fills a gap shown by a batch\'s "after"', async () => {
    const { api, feed, seqs } = setup(100);
    api.stored = range(1, 3);
    feed.start();
    await api.drain();
    api.stored.push(...range(4, 9)); // stored while this client missed them
    feed.onBatch(live(8, [ev(9)]));
    expect(api.requests.map((r) => r.after)).toEqual([3]);
    await api.drain();
    expect(seqs()).toEqual(range(1, 9).map((e) => e.seq));
  });

  it('reads nothing for a batch that follows on from what is held', async () => {
    const { api, feed, seqs } = setup(100);
    api.stored = range(1, 3);
    feed.start();
    await api.drain();
    feed.onBatch(live(3, [ev(4), ev(5)]));
    feed.onBatch(live(4, [ev(5)])); // a repeat relayed again
    expect(api.requests).toHaveLength(0);
    expect(seqs()).toEqual([1, 2, 3, 4, 5]);
  });

  it('after a reconnect reads what was stored meanwhile', async () => {
    const { api, feed, seqs } = setup(100);
    api.stored = range(1, 3);
    feed.start();
    await api.drain();
    api.stored.push(...range(4, 6));
    feed.resync();
    expect(await api.drain()).toEqual([3]);
    expect(seqs()).toEqual(range(1, 6).map((e) => e.seq));
  });

  it('a read that failed is read again from where it stopped, not from above live events', async () => {
    const { api, feed, seqs, state } = setup(3);
    api.stored = range(1, 10);
    feed.start();
    await api.answerNext(); // 1..3
    feed.onBatch(live(10, [ev(11)])); // queued gap read
    api.stored.push(ev(11));
    await api.failNext(); // the read from 3 fails
    expect(state().error).toBe('network down');
    expect(api.requests).toHaveLength(0); // no retry loop
    feed.resync(); // the held maximum is 11, but 4..10 are missing
    expect(await api.drain()).toEqual([3, 6, 9]);
    expect(seqs()).toEqual(range(1, 11).map((e) => e.seq));
    expect(state().error).toBeNull();
  });

  it('ignores other sessions\' batches and stops after dispose', async () => {
    const { api, feed, seqs } = setup(100);
    feed.start();
    feed.onBatch({ type: 'events', sessionId: 's2', after: 50, events: [{ ...ev(51), sessionId: 's2' }] });
    feed.dispose();
    await api.answerNext();
    expect(seqs()).toEqual([]);
    expect(api.requests).toHaveLength(0);
  });
});

import { describe, expect, it } from 'vitest';
import { SessionFeed, newestBefore } from './feed';
import type { FeedState, PageQuery } from './feed';
import type { AgentEvent } from './types';

const ev = (seq: number): AgentEvent => ({ type: 'message', sessionId: 's1', seq, ts: seq, role: 'user', text: `t${seq}` });
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => ev(from + i));
const seqRange = (from: number, to: number) => range(from, to).map((e) => e.seq);

/** A request as the tests name it: "a3" is after=3, "b8" before=8, "newest" the first page. */
const name = (q: PageQuery) => ('before' in q ? (q.before === newestBefore ? 'newest' : `b${q.before}`) : `a${q.after}`);

/**
 * A stand-in for GET /api/sessions/{id}/events over a list of stored events. Each request waits
 * until the test answers it, so the test decides how reads and live batches interleave.
 */
class FakeApi {
  stored: AgentEvent[] = [];
  requests: { q: PageQuery; limit: number; answer: () => void; fail: (e: Error) => void }[] = [];

  fetchPage = (q: PageQuery, limit: number): Promise<AgentEvent[]> =>
    new Promise((resolve, reject) => {
      this.requests.push({
        q, limit,
        answer: () => resolve('before' in q
          ? this.stored.filter((e) => e.seq < q.before).slice(-limit)
          : this.stored.filter((e) => e.seq > q.after).slice(0, limit)),
        fail: reject,
      });
    });

  /** Answers the oldest open request and lets the feed act on the reply. */
  async answerNext(): Promise<string> {
    const r = this.requests.shift();
    if (!r) throw new Error('no request waiting');
    r.answer();
    await flush();
    return name(r.q);
  }

  async failNext(): Promise<void> {
    this.requests.shift()!.fail(new Error('network down'));
    await flush();
  }

  /** Answers requests until none is open; names each. */
  async drain(): Promise<string[]> {
    const names: string[] = [];
    while (this.requests.length > 0) names.push(await this.answerNext());
    return names;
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
  it('reads the newest page first, then forward from its top until an empty page', async () => {
    const { api, feed, seqs, state } = setup(3);
    api.stored = range(1, 7);
    feed.start(true);
    expect(await api.drain()).toEqual(['newest', 'a7']);
    expect(seqs()).toEqual([5, 6, 7]);
    expect(state().loading).toBe(false);
    expect(state().older).toBe('more');
  });

  it('reads older pages only when asked, one at a time, down to the first seq', async () => {
    const { api, feed, seqs, state } = setup(3);
    api.stored = range(1, 7);
    feed.start(true);
    await api.drain();
    feed.loadOlder();
    feed.loadOlder(); // already reading: no second request
    expect(api.requests.map((r) => name(r.q))).toEqual(['b5']);
    expect(state().older).toBe('loading');
    await api.drain();
    expect(seqs()).toEqual(seqRange(2, 7));
    expect(state().older).toBe('more');
    feed.loadOlder();
    expect(await api.drain()).toEqual(['b2']);
    expect(seqs()).toEqual(seqRange(1, 7));
    expect(state().older).toBe('none');
    feed.loadOlder();
    expect(api.requests).toHaveLength(0);
  });

  it('a short session is whole at once: nothing older to read', async () => {
    const { api, feed, state } = setup(10);
    api.stored = range(1, 4);
    feed.start(true);
    await api.drain();
    expect(state().older).toBe('none');
  });

  it('a page shorter than the limit is not the end of a forward read', async () => {
    const { api, feed, seqs } = setup(3);
    api.stored = range(1, 3);
    feed.start(true);
    await api.drain();
    api.stored.push(...range(4, 9));
    // The daemon cut this page short (by bytes): the read goes on until a page is empty.
    const short = api.fetchPage;
    let cut = true;
    api.fetchPage = (q, limit) => short(q, cut && 'after' in q ? 1 : limit);
    (feed as unknown as { fetchPage: typeof short }).fetchPage = api.fetchPage;
    feed.resync();
    expect(await api.answerNext()).toBe('a3');
    cut = false;
    expect(await api.drain()).toEqual(['a4', 'a5', 'a8', 'a9']); // a4 was asked while cut
    expect(seqs()).toEqual(seqRange(1, 9));
  });

  // The first connection may open before the newest page is asked for, while it is read, or
  // after it (and its forward read) came back: one forward read follows, after both.
  it.each([
    { name: 'open before the first read', answeredBeforeOpen: -1 },
    { name: 'open while the newest page is read', answeredBeforeOpen: 0 },
    { name: 'open after the newest page came back', answeredBeforeOpen: 1 },
    { name: 'open after every read came back', answeredBeforeOpen: 2 },
  ])('reads forward once after the first connection opens: $name', async ({ answeredBeforeOpen }) => {
    const { api, feed, seqs } = setup(3);
    api.stored = range(1, 5);
    const names: string[] = [];
    if (answeredBeforeOpen < 0) feed.start(true);
    else {
      feed.start(false);
      for (let i = 0; i < answeredBeforeOpen && api.requests.length > 0; i++) names.push(await api.answerNext());
      feed.resync();
    }
    names.push(...await api.drain());
    expect(names).toEqual(['newest', 'a5']);
    expect(seqs()).toEqual([3, 4, 5]);
  });

  it('live batches during the first read neither read from 0 nor leave a gap', async () => {
    const { api, feed, seqs } = setup(3);
    api.stored = range(1, 8);
    feed.start(true);
    // Events 9 and 10 were stored and relayed before the newest page came back.
    api.stored.push(ev(9), ev(10));
    feed.onBatch(live(8, [ev(9), ev(10)]));
    expect(seqs()).toEqual([9, 10]);
    expect(await api.drain()).toEqual(['newest', 'a10']);
    expect(seqs()).toEqual(seqRange(8, 10));
  });

  it('an event stored between the newest page and the subscription is read forward', async () => {
    const { api, feed, seqs } = setup(3);
    api.stored = range(1, 5);
    feed.start(true);
    await api.answerNext(); // newest: 3..5
    api.stored.push(ev(6)); // stored before the subscription took effect: never relayed
    expect(await api.drain()).toEqual(['a5', 'a6']);
    expect(seqs()).toEqual(seqRange(3, 6));
  });

  it('fills a gap shown by a batch\'s "after"', async () => {
    const { api, feed, seqs } = setup(100);
    api.stored = range(1, 3);
    feed.start(true);
    await api.drain();
    api.stored.push(...range(4, 9)); // stored while this client missed them
    feed.onBatch(live(8, [ev(9)]));
    expect(api.requests.map((r) => name(r.q))).toEqual(['a3']);
    await api.drain();
    expect(seqs()).toEqual(seqRange(1, 9));
  });

  it('reads nothing for a batch that follows on from what is held', async () => {
    const { api, feed, seqs } = setup(100);
    api.stored = range(1, 3);
    feed.start(true);
    await api.drain();
    feed.onBatch(live(3, [ev(4), ev(5)]));
    feed.onBatch(live(4, [ev(5)])); // a repeat relayed again
    expect(api.requests).toHaveLength(0);
    expect(seqs()).toEqual([1, 2, 3, 4, 5]);
  });

  it('after a reconnect reads what was stored meanwhile', async () => {
    const { api, feed, seqs } = setup(100);
    api.stored = range(1, 3);
    feed.start(true);
    await api.drain();
    api.stored.push(...range(4, 6));
    feed.resync();
    expect(await api.drain()).toEqual(['a3', 'a6']);
    expect(seqs()).toEqual(seqRange(1, 6));
  });

  it('a failed first read is tried again at the next reconnect, and shows its error', async () => {
    const { api, feed, seqs, state } = setup(3);
    api.stored = range(1, 5);
    feed.start(true);
    await api.failNext();
    expect(state().error).toBe('network down');
    expect(state().loading).toBe(true);
    expect(api.requests).toHaveLength(0); // no retry loop
    feed.resync();
    expect(await api.drain()).toEqual(['newest', 'a5']);
    expect(seqs()).toEqual([3, 4, 5]);
    expect(state().error).toBeNull();
  });

  it('a read that failed is read again from where it stopped, not from above live events', async () => {
    const { api, feed, seqs, state } = setup(3);
    api.stored = range(1, 3);
    feed.start(true);
    await api.drain();
    api.stored.push(...range(4, 10));
    feed.onBatch(live(10, [ev(11)])); // gap 4..10
    api.stored.push(ev(11));
    expect(await api.answerNext()).toBe('a3'); // 4..6
    await api.failNext(); // the read from 6 fails
    expect(state().error).toBe('network down');
    expect(api.requests).toHaveLength(0);
    feed.resync(); // the held maximum is 11, but 7..10 are missing
    expect(await api.drain()).toEqual(['a6', 'a9', 'a11']);
    expect(seqs()).toEqual(seqRange(1, 11));
    expect(state().error).toBeNull();
  });

  it('a failed older read is asked again on the next scroll', async () => {
    const { api, feed, state } = setup(3);
    api.stored = range(1, 9);
    feed.start(true);
    await api.drain();
    feed.loadOlder();
    await api.failNext();
    expect(state().older).toBe('more');
    feed.loadOlder();
    expect(await api.drain()).toEqual(['b7']);
  });

  it('ignores other sessions\' batches and stops after dispose', async () => {
    const { api, feed, seqs } = setup(100);
    feed.start(true);
    feed.onBatch({ type: 'events', sessionId: 's2', after: 50, events: [{ ...ev(51), sessionId: 's2' }] });
    feed.dispose();
    await api.answerNext();
    expect(seqs()).toEqual([]);
    expect(api.requests).toHaveLength(0);
  });
});

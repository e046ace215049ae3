// One open session's events: its newest page first, older pages as the reader scrolls up, its
// live batches merged in, and every gap that a batch reveals (or a lost connection leaves)
// filled from the API.

import { batchFor, emptyLog, endStreams, gapBefore, highestSeq, isLastPage, lowestSeq, mergeEvents, nextAfter } from './merge';
import type { SessionLog } from './merge';
import type { AgentEvent, EventsBatch } from './types';

/** Events per page read from the daemon. */
export const historyPageLimit = 500;

/** Which page to read: the events above `after` (forward), or the newest below `before`. */
export type PageQuery = { after: number } | { before: number };

export type FetchPage = (q: PageQuery, limit: number, signal: AbortSignal) => Promise<AgentEvent[]>;

/** Whether events older than those held may exist, and whether they are being read. */
export type Older = 'unknown' | 'more' | 'loading' | 'none';

export interface FeedState {
  log: SessionLog;
  /** True until the newest page has been read once. */
  loading: boolean;
  /** The last failure to read history, cleared by the next successful read. */
  error: string | null;
  older: Older;
}

/** "before" for the newest page: above every seq an agent can give. */
export const newestBefore = Number.MAX_SAFE_INTEGER;

/** No event older than this page exists: it is empty, or it reaches the first seq (1). */
export function reachesStart(page: readonly AgentEvent[]): boolean {
  return page.length === 0 || page[0].seq <= 1;
}

/**
 * The newest page is read first; every read after it goes forward from the highest seq that
 * page and the reads after it have covered, until a page comes back empty (a page may be cut
 * short by the daemon's byte budget, so a short page does not prove the end). Forward reads
 * run one at a time: one asked for while another runs is queued, and when the running read has
 * covered the asked range it resumes from where that read ended. Older pages are read only when
 * asked for (`loadOlder`), one at a time, so memory grows with what the reader scrolled through.
 */
export class SessionFeed {
  private state: FeedState = { log: emptyLog, loading: true, error: null, older: 'unknown' };
  /** The newest page: not read yet, being read, or read (forward reads may begin). */
  private newest: 'idle' | 'running' | 'done' = 'idle';
  private running: { start: number } | null = null;
  private pending: number | null = null;
  /** Where a failed read stopped: the next resync reads from here, below any live events held. */
  private failedAt: number | null = null;
  /**
   * Whether the subscription is in effect (sent on an open WebSocket). Forward reads wait for
   * it: one that began before could not cover what is stored until the subscription takes
   * effect, so the read after it would have to be made again.
   */
  private subscribed = false;
  private readonly abort = new AbortController();

  constructor(
    readonly sessionId: string,
    private readonly fetchPage: FetchPage,
    private readonly onChange: (s: FeedState) => void,
    private readonly limit = historyPageLimit,
  ) {}

  get current(): FeedState {
    return this.state;
  }

  /**
   * Reads the newest page. Subscribe first, so nothing falls between the two; `subscribed` says
   * whether the subscription is in effect already, else `resync` says when it is.
   */
  start(subscribed: boolean): void {
    this.subscribed = subscribed;
    void this.readNewest();
  }

  /** Merges a live batch; a batch beginning above the highest seq held makes the gap be read. */
  onBatch(batch: EventsBatch): void {
    const part = batchFor(batch, this.sessionId);
    if (part === null) return;
    this.subscribed = true; // only a subscription brings live events
    if (this.newest !== 'done') {
      // The newest page and the forward read after it cover whatever this batch skipped.
      this.update({ log: mergeEvents(this.state.log, part.events) });
      if (this.newest === 'idle') void this.readNewest();
      return;
    }
    const gap = gapBefore(this.state.log, part.after);
    this.update({ log: mergeEvents(this.state.log, part.events) });
    // A live batch shows the daemon is reachable again: retry a read that failed, too.
    const from = Math.min(gap?.from ?? Infinity, this.failedAt ?? Infinity);
    if (from !== Infinity) this.request(from);
  }

  /**
   * The subscription is in effect on a connection just opened (the first one, or one after a
   * loss): read whatever was stored while this client was not listening.
   */
  resync(): void {
    this.subscribed = true;
    if (this.newest !== 'done') {
      if (this.newest === 'idle') void this.readNewest();
      return;
    }
    const from = Math.min(highestSeq(this.state.log), this.failedAt ?? Infinity);
    this.request(from);
  }

  /** Reads the page just older than the oldest event held, unless one is being read. */
  loadOlder(): void {
    if (this.abort.signal.aborted || this.newest !== 'done' || this.state.older !== 'more') return;
    void this.readOlder();
  }

  /** The session's agent is gone or was replaced: its streams will never be finished. */
  endStreams(): void {
    this.update({ log: endStreams(this.state.log) });
  }

  dispose(): void {
    this.abort.abort();
  }

  private update(patch: Partial<FeedState>): void {
    if (this.abort.signal.aborted) return;
    const next = { ...this.state, ...patch };
    if (next.log === this.state.log && next.loading === this.state.loading &&
        next.error === this.state.error && next.older === this.state.older) return;
    this.state = next;
    this.onChange(this.state);
  }

  private async readNewest(): Promise<void> {
    this.newest = 'running';
    let page: AgentEvent[];
    try {
      page = await this.fetchPage({ before: newestBefore }, this.limit, this.abort.signal);
    } catch (err) {
      if (this.abort.signal.aborted) return;
      this.newest = 'idle'; // retried by the next live batch or reconnect
      this.update({ error: message(err) });
      return;
    }
    if (this.abort.signal.aborted) return;
    this.newest = 'done';
    const top = page.length > 0 ? page[page.length - 1].seq : 0;
    this.update({
      log: mergeEvents(this.state.log, page), loading: false, error: null,
      older: reachesStart(page) ? 'none' : 'more',
    });
    // Events stored after this page was read but before the subscription took effect, or
    // relayed before the page landed, are read forward from its top; without the subscription
    // yet, resync does that once it is in effect.
    if (this.subscribed) this.request(top);
  }

  private async readOlder(): Promise<void> {
    const before = lowestSeq(this.state.log);
    this.update({ older: 'loading' });
    try {
      const page = await this.fetchPage({ before }, this.limit, this.abort.signal);
      if (this.abort.signal.aborted) return;
      this.update({ log: mergeEvents(this.state.log, page), error: null, older: reachesStart(page) ? 'none' : 'more' });
    } catch (err) {
      if (this.abort.signal.aborted) return;
      // Asked again when the reader scrolls up again.
      this.update({ error: message(err), older: 'more' });
    }
  }

  private request(from: number): void {
    if (this.abort.signal.aborted) return;
    if (this.running !== null) {
      this.pending = this.pending === null ? from : Math.min(this.pending, from);
      return;
    }
    void this.run(from);
  }

  private async run(start: number): Promise<void> {
    this.running = { start };
    let cursor = start;
    let ok = true;
    try {
      for (;;) {
        const page = await this.fetchPage({ after: cursor }, this.limit, this.abort.signal);
        if (this.abort.signal.aborted) return;
        this.update({ log: mergeEvents(this.state.log, page), error: null });
        cursor = nextAfter(page, cursor);
        if (isLastPage(page)) break;
      }
      this.failedAt = null;
    } catch (err) {
      if (this.abort.signal.aborted) return;
      ok = false;
      this.failedAt = Math.min(this.failedAt ?? Infinity, cursor);
      this.update({ error: message(err) });
    } finally {
      this.running = null;
    }
    const queued = this.pending;
    this.pending = null;
    if (queued === null) return;
    if (!ok) {
      // Retried by the next live batch or reconnect rather than in a loop against a failing API.
      this.failedAt = Math.min(this.failedAt ?? Infinity, queued);
      return;
    }
    // The read just ended covered (start, cursor]; only what lies beyond is still to read.
    this.request(queued >= start ? Math.max(queued, cursor) : queued);
  }
}

function message(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

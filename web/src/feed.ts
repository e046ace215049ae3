// One open session's events: its stored history read page by page, its live batches merged in,
// and every gap that a batch reveals (or a lost connection leaves) filled from the API.

import { batchFor, emptyLog, gapBefore, highestSeq, isLastPage, mergeEvents, nextAfter } from './merge';
import type { SessionLog } from './merge';
import type { AgentEvent, EventsBatch } from './types';

/** Largest page the daemon serves by default; a shorter page is the last. */
export const historyPageLimit = 1000;

export type FetchPage = (after: number, limit: number, signal: AbortSignal) => Promise<AgentEvent[]>;

export interface FeedState {
  log: SessionLog;
  /** True until the stored history has been read once. */
  loading: boolean;
  /** The last failure to read history, cleared by the next successful read. */
  error: string | null;
}

/**
 * Reads run one at a time. A read asked for while another runs is queued; when the running read
 * has covered the asked range it resumes from where that read ended, so a gap noticed during the
 * first load of a long history does not read the history twice.
 */
export class SessionFeed {
  private state: FeedState = { log: emptyLog, loading: true, error: null };
  private running: { start: number } | null = null;
  private pending: number | null = null;
  /** Where a failed read stopped: the next resync reads from here, below any live events held. */
  private failedAt: number | null = null;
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

  /** Reads the whole stored history. Subscribe first, so nothing falls between the two. */
  start(): void {
    this.request(0);
  }

  /** Merges a live batch; a batch beginning above the highest seq held makes the gap be read. */
  onBatch(batch: EventsBatch): void {
    const part = batchFor(batch, this.sessionId);
    if (part === null) return;
    const gap = gapBefore(this.state.log, part.after);
    this.update({ log: mergeEvents(this.state.log, part.events) });
    // A live batch shows the daemon is reachable again: retry a read that failed, too.
    const from = Math.min(gap?.from ?? Infinity, this.failedAt ?? Infinity);
    if (from !== Infinity) this.request(from);
  }

  /** After a reconnect: read whatever was stored while this client was not listening. */
  resync(): void {
    const from = Math.min(highestSeq(this.state.log), this.failedAt ?? Infinity);
    this.request(from);
  }

  dispose(): void {
    this.abort.abort();
  }

  private update(patch: Partial<FeedState>): void {
    if (this.abort.signal.aborted) return;
    this.state = { ...this.state, ...patch };
    this.onChange(this.state);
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
        const page = await this.fetchPage(cursor, this.limit, this.abort.signal);
        if (this.abort.signal.aborted) return;
        this.update({ log: mergeEvents(this.state.log, page), error: null });
        cursor = nextAfter(page, cursor);
        if (isLastPage(page, this.limit)) break;
      }
      this.failedAt = null;
      this.update({ loading: false });
    } catch (err) {
      if (this.abort.signal.aborted) return;
      ok = false;
      this.failedAt = Math.min(this.failedAt ?? Infinity, cursor);
      this.update({ error: err instanceof Error ? err.message : String(err) });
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

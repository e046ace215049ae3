// How one session's events are held: stored history pages and live batches merged by seq, with
// streamed messages kept aside until their final message arrives. Every function here is pure:
// it returns a new log and leaves its arguments alone.

import type { AgentEvent, EventsBatch } from './types';

/** A message being streamed: the latest "message_update" of one messageId. */
export interface Streaming {
  messageId: string;
  role: string;
  text: string;
  seq: number;
  ts: number;
  /** The stream will not be finished: its agent went away, or moved on past its seq. */
  ended?: boolean;
}

export interface SessionLog {
  /** Stored events (everything but "message_update"), ascending by seq, one per seq. */
  readonly events: readonly AgentEvent[];
  /** Messages still streaming, in the order their first update arrived. */
  readonly streaming: readonly Streaming[];
  /** messageIds whose final message is held: later updates for them are stale. */
  readonly finished: ReadonlySet<string>;
}

export const emptyLog: SessionLog = { events: [], streaming: [], finished: new Set() };

/** The lowest seq held, 0 when none. */
export function lowestSeq(log: SessionLog): number {
  return log.events.length === 0 ? 0 : log.events[0].seq;
}

/** The highest seq held, 0 when none. Streamed updates are never stored, so they do not count. */
export function highestSeq(log: SessionLog): number {
  const n = log.events.length;
  return n === 0 ? 0 : log.events[n - 1].seq;
}

function isEvent(v: unknown): v is AgentEvent {
  return typeof v === 'object' && v !== null && !Array.isArray(v) &&
    typeof (v as AgentEvent).type === 'string' && Number.isFinite((v as AgentEvent).seq);
}

/**
 * The stored events that replace a stream of the same messageId: a final "message", and a
 * "reasoning" block (streamed as updates with the role "reasoning").
 */
function endsStream(e: AgentEvent): boolean {
  return e.type === 'message' || e.type === 'reasoning';
}

function messageIdOf(e: AgentEvent): string | null {
  return typeof e.messageId === 'string' && e.messageId !== '' ? e.messageId : null;
}

/** Index of the first event whose seq is >= seq. */
function lowerBound(events: readonly AgentEvent[], seq: number): number {
  let lo = 0;
  let hi = events.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (events[mid].seq < seq) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * Merges events into the log: stored types go in by seq, the first copy of a seq winning (as in
 * the daemon's store: a repeat is relayed again but was not stored); "message_update" replaces the
 * streaming text of its messageId unless that message is already final; a final "message" (or
 * "reasoning") with a messageId ends its stream. Events of any order are accepted.
 */
export function mergeEvents(log: SessionLog, incoming: readonly unknown[]): SessionLog {
  let events = log.events as AgentEvent[];
  let copied = false;
  let streaming = log.streaming as Streaming[];
  let streamingCopied = false;
  let finished = log.finished as Set<string>;
  let finishedCopied = false;

  const copyStreaming = () => {
    if (!streamingCopied) {
      streaming = streaming.slice();
      streamingCopied = true;
    }
  };

  for (const e of incoming) {
    if (!isEvent(e)) continue;
    if (e.type === 'message_update') {
      const id = messageIdOf(e);
      if (id === null || finished.has(id)) continue;
      // An update below a stored event that is not its final message is from a stream the
      // agent abandoned (killed mid-stream, then back under the same numbers).
      if (events.length > 0 && e.seq < events[events.length - 1].seq) continue;
      const update: Streaming = {
        messageId: id,
        role: typeof e.role === 'string' ? e.role : 'assistant',
        text: typeof e.text === 'string' ? e.text : '',
        seq: e.seq,
        ts: typeof e.ts === 'number' ? e.ts : 0,
      };
      copyStreaming();
      const at = streaming.findIndex((s) => s.messageId === id);
      if (at < 0) streaming.push(update);
      else streaming[at] = update;
      continue;
    }

    const n = events.length;
    if (n === 0 || e.seq > events[n - 1].seq) {
      // The common case: live events and history pages come in ascending order.
      if (!copied) {
        events = events.slice();
        copied = true;
      }
      events.push(e);
    } else {
      const at = lowerBound(events, e.seq);
      if (at < n && events[at].seq === e.seq) continue; // first copy wins
      if (!copied) {
        events = events.slice();
        copied = true;
      }
      events.splice(at, 0, e);
    }

    // A stream's final message takes the seq its updates borrowed; any other event at or above
    // that seq shows the stream will not be finished.
    const id0 = endsStream(e) ? messageIdOf(e) : null;
    if (streaming.some((s) => !s.ended && s.seq <= e.seq && s.messageId !== id0)) {
      copyStreaming();
      streaming = streaming.map((s) => (!s.ended && s.seq <= e.seq && s.messageId !== id0 ? { ...s, ended: true } : s));
    }

    if (endsStream(e)) {
      const id = messageIdOf(e);
      if (id !== null) {
        if (!finishedCopied) {
          finished = new Set(finished);
          finishedCopied = true;
        }
        finished.add(id);
        const at = streaming.findIndex((s) => s.messageId === id);
        if (at >= 0) {
          copyStreaming();
          streaming.splice(at, 1);
        }
      }
    }
  }

  if (events === log.events && streaming === log.streaming && finished === log.finished) return log;
  return { events, streaming, finished };
}

/**
 * The part of a live batch that concerns one session. A batch normally holds one session's
 * events, but one flushed right after a change of subscription may begin with the former
 * session's; its "after" then describes those, so it is worked out again from this session's
 * first event.
 */
export function batchFor(batch: EventsBatch, sessionId: string): { after: number; events: AgentEvent[] } | null {
  const all = Array.isArray(batch.events) ? batch.events : [];
  const mine = all.filter((e) => isEvent(e) && e.sessionId === sessionId);
  if (mine.length === 0) return null;
  const pure = mine.length === all.length && batch.sessionId === sessionId;
  const after = pure && Number.isFinite(batch.after) ? batch.after : mine[0].seq - 1;
  return { after, events: mine };
}

/**
 * The range that a live batch shows to be missing: the batch starts above the highest seq held,
 * so events (held, after] were stored while this client was not listening. Null when nothing is
 * missing.
 */
export function gapBefore(log: SessionLog, after: number): { from: number; to: number } | null {
  const held = highestSeq(log);
  return after > held ? { from: held, to: after } : null;
}

/**
 * Whether a forward page ends the history. Only an empty page does: the daemon cuts a page short
 * when its events are large, so a page shorter than the limit may have more behind it.
 */
export function isLastPage(page: readonly unknown[]): boolean {
  return page.length === 0;
}

/** Every stream held ends: its agent has gone, so no final message will come. */
export function endStreams(log: SessionLog): SessionLog {
  if (!log.streaming.some((s) => !s.ended)) return log;
  return { ...log, streaming: log.streaming.map((s) => (s.ended ? s : { ...s, ended: true })) };
}

/** The "after" of the page that follows this one: the seq of its last event. */
export function nextAfter(page: readonly AgentEvent[], after: number): number {
  return page.length === 0 ? after : page[page.length - 1].seq;
}

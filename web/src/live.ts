// The browser WebSocket: one connection, opened again with back-off whenever it is lost, and the
// one subscription sent again on every new connection.

import type { ServerMessage } from './types';

export type LiveState = 'connecting' | 'open' | 'reconnecting';

/** Back-off between attempts: doubles from the first value up to the last. */
export const reconnectMinMs = 500;
export const reconnectMaxMs = 8000;

/** The wait before attempt n (0-based) after a loss: doubling, with up to a quarter of jitter. */
export function backoffDelay(attempt: number, random = Math.random): number {
  const base = Math.min(reconnectMaxMs, reconnectMinMs * 2 ** Math.min(attempt, 16));
  return Math.round(base * (1 - 0.25 * random()));
}

export interface LiveHandlers {
  onMessage(msg: ServerMessage): void;
  onState(state: LiveState): void;
  /** A connection was opened (again): everything missed while away must be read. */
  onOpen(reconnected: boolean): void;
  /** An attempt failed before opening; the caller may check whether the token still holds. */
  onFailedAttempt(): void;
  /**
   * The daemon closed the connection because this page fell behind (close code 1013 with its
   * reason): events it held for the page are lost, and the next connection reads them.
   */
  onTooSlow(reason: string): void;
}

/** The close code with which the daemon drops a browser that cannot keep up ("try again later"). */
export const closeTooSlow = 1013;

export class LiveSocket {
  private ws: WebSocket | null = null;
  private sub: string | null = null;
  private attempt = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private everOpened = false;
  private closed = false;

  constructor(private readonly url: () => string, private readonly h: LiveHandlers) {}

  start(): void {
    this.connect();
  }

  /**
   * Watches one session (or none); remembered across reconnects. Gives whether the subscription
   * is in effect now (sent on an open connection); else it is sent, and `onOpen` called, when a
   * connection opens.
   */
  subscribe(sessionId: string | null): boolean {
    if (sessionId !== this.sub) {
      this.sub = sessionId;
      this.sendSubscription();
    }
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  /** Tries to connect now instead of at the end of the back-off wait (the daemon is back). */
  retryNow(): void {
    if (this.closed || this.ws !== null || this.timer === null) return;
    clearTimeout(this.timer);
    this.timer = null;
    this.connect();
  }

  close(): void {
    this.closed = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.ws?.close();
    this.ws = null;
  }

  private sendSubscription(): void {
    if (this.ws === null || this.ws.readyState !== WebSocket.OPEN) return;
    this.ws.send(JSON.stringify(
      this.sub === null ? { type: 'unsubscribe' } : { type: 'subscribe', sessionId: this.sub },
    ));
  }

  private connect(): void {
    if (this.closed) return;
    this.h.onState(this.everOpened ? 'reconnecting' : 'connecting');
    let opened = false;
    const ws = new WebSocket(this.url());
    this.ws = ws;
    ws.onopen = () => {
      opened = true;
      this.attempt = 0;
      const again = this.everOpened;
      this.everOpened = true;
      this.sendSubscription();
      this.h.onState('open');
      this.h.onOpen(again);
    };
    ws.onmessage = (m) => {
      if (typeof m.data !== 'string') return;
      let msg: unknown;
      try {
        msg = JSON.parse(m.data);
      } catch {
        return;
      }
      if (typeof msg === 'object' && msg !== null && typeof (msg as { type?: unknown }).type === 'string') {
        this.h.onMessage(msg as ServerMessage);
      }
    };
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      this.ws = null;
      if (this.closed) return;
      if (!opened) this.h.onFailedAttempt();
      if (opened && ev.code === closeTooSlow) this.h.onTooSlow(ev.reason);
      this.h.onState(this.everOpened ? 'reconnecting' : 'connecting');
      this.timer = setTimeout(() => { this.timer = null; this.connect(); }, backoffDelay(this.attempt++));
    };
  }
}

// A list that renders only the rows on screen (plus a margin), whatever its length. Row heights
// are measured once rendered and estimated until then; spacers above and below stand in for the
// rows not rendered. The rows are laid out in normal flow, so the browser's own scroll anchoring
// keeps the rows in view still when rows above them turn out taller or shorter than estimated.
// The list follows its end while the user is there.

import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';

/** Rendered beyond each edge of the viewport, so that a quick scroll does not show blanks. */
const overscanPx = 800;
/** Within this distance of the end the list counts as being at the end, and follows it. */
const followSlackPx = 48;

interface Props<T> {
  items: readonly T[];
  keyOf: (item: T) => string;
  estimate: (item: T) => number;
  render: (item: T) => ComponentChildren;
  label: string;
  /** Told whether the list follows its end, so that a "jump to latest" can be offered. */
  onFollowChange?: (following: boolean) => void;
  /** Changed by the owner to scroll to the end and follow again. */
  jumpSignal?: number;
  /** Shown above the first row (the "loading older" row). */
  header?: ComponentChildren;
  /** Called while the view is near the top: older rows are wanted. */
  onNearTop?: () => void;
  /** Whether the list follows its end (a log); false for a list read from the top. */
  follow?: boolean;
  /** The container's role; a log by default. */
  role?: 'log' | 'list';
  /** Whether the container itself takes focus (to scroll it by keyboard). */
  focusable?: boolean;
  /** An item to bring into view; a new object each time it is asked. */
  reveal?: { index: number };
}

/** Within this distance of the top, older rows are asked for. */
const nearTopPx = 600;

/** First index i with offsets[i] > y, among offsets[0..n]. */
function upperBound(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (offsets[mid] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function VirtualList<T>({
  items, keyOf, estimate, render, label, onFollowChange, jumpSignal, header, onNearTop,
  follow = true, role = 'log', focusable = true, reveal,
}: Props<T>) {
  const box = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [version, setVersion] = useState(0);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(800);
  const following = useRef(follow);

  const offsets = useMemo(() => {
    const offsets = new Float64Array(items.length + 1);
    for (let i = 0; i < items.length; i++) {
      offsets[i + 1] = offsets[i] + (heights.current.get(keyOf(items[i])) ?? estimate(items[i]));
    }
    return offsets;
    // version: heights changed
  }, [items, version]);

  const total = offsets[items.length];
  const start = Math.max(0, upperBound(offsets, scrollTop - overscanPx) - 1);
  const end = Math.min(items.length, upperBound(offsets, scrollTop + viewport + overscanPx));

  const setFollowing = (f: boolean) => {
    if (!follow || following.current === f) return;
    following.current = f;
    onFollowChange?.(f);
  };

  // One observer for every rendered row; a changed height re-lays the list out.
  const observer = useMemo(() => {
    if (typeof ResizeObserver === 'undefined') return null;
    return new ResizeObserver((entries) => {
      let changed = false;
      for (const entry of entries) {
        const el = entry.target as HTMLElement;
        const k = el.dataset.key;
        if (k === undefined || !el.isConnected) continue;
        const h = el.offsetHeight;
        if (heights.current.get(k) === h) continue;
        heights.current.set(k, h);
        changed = true;
      }
      if (changed) setVersion((v) => v + 1);
    });
  }, []);
  useEffect(() => () => observer?.disconnect(), [observer]);

  const rowRef = useCallback((el: HTMLElement | null) => {
    if (el !== null) observer?.observe(el);
  }, [observer]);

  useEffect(() => {
    const el = box.current;
    if (el === null || typeof ResizeObserver === 'undefined') return;
    setViewport(el.clientHeight);
    const ro = new ResizeObserver(() => setViewport(el.clientHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Rows put in front of the first (an older page) must not move the rows in view: the row at
  // the top of the view is found again among the new items and the view put back on it. The
  // row may no longer be rendered, so its place comes from the offsets, not from the page.
  const anchor = useRef<{ key: string; delta: number } | null>(null);
  const firstKey = items.length > 0 ? keyOf(items[0]) : '';
  const lastFirst = useRef(firstKey);

  // While following, every change keeps the end in view.
  useLayoutEffect(() => {
    const el = box.current;
    if (el === null) return;
    if (following.current) {
      el.scrollTop = el.scrollHeight;
    } else if (lastFirst.current !== firstKey && anchor.current !== null) {
      const k = anchor.current.key;
      const idx = items.findIndex((it) => keyOf(it) === k);
      if (idx >= 0) {
        el.scrollTop = offsets[idx] + anchor.current.delta;
        setScrollTop(el.scrollTop);
      }
    }
    lastFirst.current = firstKey;
    const i = Math.max(0, upperBound(offsets, el.scrollTop) - 1);
    anchor.current = i < items.length ? { key: keyOf(items[i]), delta: el.scrollTop - offsets[i] } : null;
    if (onNearTop && el.scrollTop < nearTopPx && items.length > 0) onNearTop();
  });

  // Scrolled just far enough that the item is in view, as the keyboard moves through the list.
  useLayoutEffect(() => {
    const el = box.current;
    if (reveal === undefined || el === null || reveal.index < 0 || reveal.index >= items.length) return;
    const row = el.querySelector(`[data-key="${CSS.escape(keyOf(items[reveal.index]))}"]`);
    // A row near the view is rendered (the overscan); one far off is first scrolled to.
    if (row !== null) row.scrollIntoView({ block: 'nearest' });
    else el.scrollTop = offsets[reveal.index];
    setScrollTop(el.scrollTop);
  }, [reveal]);

  useEffect(() => {
    if (jumpSignal === undefined || jumpSignal === 0) return;
    setFollowing(true);
    const el = box.current;
    if (el !== null) el.scrollTop = el.scrollHeight;
  }, [jumpSignal]);

  const onScroll = () => {
    const el = box.current;
    if (el === null) return;
    setScrollTop(el.scrollTop);
    setFollowing(el.scrollHeight - el.scrollTop - el.clientHeight < followSlackPx);
    if (onNearTop && el.scrollTop < nearTopPx) onNearTop();
  };

  const rows = [];
  for (let i = start; i < end; i++) {
    const item = items[i];
    const k = keyOf(item);
    rows.push(
      <div key={k} data-key={k} ref={rowRef} class="vrow" role={role === 'list' ? 'listitem' : undefined}>
        {render(item)}
      </div>,
    );
  }

  return (
    <div ref={box} class="vlist" onScroll={onScroll} tabIndex={focusable ? 0 : undefined} role={role} aria-label={label}>
      {header}
      <div class="vspace" style={{ height: `${offsets[start]}px` }} />
      {rows}
      <div class="vspace" style={{ height: `${total - offsets[end]}px` }} />
    </div>
  );
}

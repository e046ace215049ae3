// A line diff for showing an edit: the common lines, and those removed and added.

import { argNames, viewOf } from './agentTools';
import type { Role } from './agentTools';

export type DiffLine = { op: ' ' | '-' | '+'; text: string };

/** Above this many lines on either side the edit is shown as all removed, then all added. */
const maxDiffLines = 2000;

/** The lines of `before` and `after` as a diff (longest common subsequence of lines). */
export function lineDiff(before: string, after: string): DiffLine[] {
  const a = before === '' ? [] : before.split('\n');
  const b = after === '' ? [] : after.split('\n');
  if (a.length > maxDiffLines || b.length > maxDiffLines) {
    return [...a.map((text) => ({ op: '-' as const, text })), ...b.map((text) => ({ op: '+' as const, text }))];
  }
  // lcs[i][j]: the longest common subsequence of a[i..] and b[j..].
  const w = b.length + 1;
  const lcs = new Uint16Array((a.length + 1) * w);
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) {
      lcs[i * w + j] = a[i] === b[j] ? lcs[(i + 1) * w + j + 1] + 1 : Math.max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
    }
  }
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      out.push({ op: ' ', text: a[i] });
      i++;
      j++;
    } else if (lcs[(i + 1) * w + j] >= lcs[i * w + j + 1]) {
      out.push({ op: '-', text: a[i++] });
    } else {
      out.push({ op: '+', text: b[j++] });
    }
  }
  while (i < a.length) out.push({ op: '-', text: a[i++] });
  while (j < b.length) out.push({ op: '+', text: b[j++] });
  return out;
}

/** The last n lines of a text, and how many lines were left out before them. */
export function tail(text: string, n: number): { text: string; hidden: number } {
  const lines = text.split('\n');
  if (lines.length <= n) return { text, hidden: 0 };
  return { text: lines.slice(-n).join('\n'), hidden: lines.length - n };
}

const pick = (o: Record<string, unknown>, names: readonly string[]): string | null => {
  for (const n of names) if (typeof o[n] === 'string') return o[n] as string;
  return null;
};

/** What a tool call is, for the few tools shown in a form of their own. */
export type ToolView =
  | { kind: 'edit'; path: string; before: string; after: string }
  | { kind: 'write'; path: string; content: string }
  | { kind: 'bash'; command: string }
  | { kind: 'grep'; pattern: string; path: string }
  | { kind: 'plain' };

export function toolView(name: string, input: unknown): ToolView {
  if (typeof input !== 'object' || input === null || Array.isArray(input)) return { kind: 'plain' };
  const o = input as Record<string, unknown>;
  const arg = (role: Role) => pick(o, argNames(name, role));
  const path = arg('path') ?? '';
  switch (viewOf(name)) {
    case 'edit': {
      const before = arg('before');
      const after = arg('after');
      return before !== null && after !== null ? { kind: 'edit', path, before, after } : { kind: 'plain' };
    }
    case 'write': {
      const content = arg('content');
      return content !== null ? { kind: 'write', path, content } : { kind: 'plain' };
    }
    case 'bash': {
      const command = arg('command');
      return command !== null ? { kind: 'bash', command } : { kind: 'plain' };
    }
    case 'grep': {
      const pattern = arg('pattern');
      return pattern !== null ? { kind: 'grep', pattern, path } : { kind: 'plain' };
    }
  }
  return { kind: 'plain' };
}

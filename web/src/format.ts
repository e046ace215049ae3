// Small text helpers for what the UI shows.

/** "just now", "5 min ago", "3 h ago", "2 d ago"; "never" for 0. */
export function ago(ms: number, now = Date.now()): string {
  if (!ms) return 'never';
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 45) return 'just now';
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 36) return `${h} h ago`;
  return `${Math.round(h / 24)} d ago`;
}

/** The time of day; with the date in front when it is not today. */
export function clock(ms: number, now = Date.now()): string {
  if (!ms) return '';
  const d = new Date(ms);
  const time = d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  if (d.toDateString() === new Date(now).toDateString()) return time;
  const date = d.toLocaleDateString(undefined, { day: 'numeric', month: 'short', ...(d.getFullYear() !== new Date(now).getFullYear() ? { year: 'numeric' } : {}) });
  return `${date} ${time}`;
}

export function fullTime(ms: number): string {
  return ms ? new Date(ms).toLocaleString() : '';
}

/** JSON for people: strings as they are, everything else indented. */
export function pretty(v: unknown): string {
  if (typeof v === 'string') return v;
  if (v === undefined) return '';
  try {
    return JSON.stringify(v, null, 2);
  } catch {
    return String(v);
  }
}

/** Members whose value says best what a tool call is about. */
const telling = ['command', 'cmd', 'path', 'file_path', 'file', 'pattern', 'query', 'url'];

/** A tool input in one short line: a string as it is, else its telling member, else compact JSON. */
export function summarize(input: unknown, n = 100): string {
  if (typeof input === 'string') return firstLine(input, n);
  if (typeof input === 'object' && input !== null && !Array.isArray(input)) {
    const o = input as Record<string, unknown>;
    const keys = Object.keys(o);
    const k = telling.find((t) => typeof o[t] === 'string') ?? (keys.length === 1 && typeof o[keys[0]] === 'string' ? keys[0] : null);
    if (k !== null) return firstLine(o[k] as string, n);
  }
  let text: string;
  try {
    text = JSON.stringify(input) ?? '';
  } catch {
    text = String(input);
  }
  return firstLine(text, n);
}

/** The first line of a text, cut to n characters. */
export function firstLine(text: string, n = 120): string {
  const line = text.split('\n', 1)[0];
  return line.length > n ? `${line.slice(0, n - 1)}…` : line;
}

/** The name a person knows a session by. */
export function sessionTitle(s: { id: string; name: string | null; repo: string | null }): string {
  return s.name || s.repo || s.id;
}

/** A repository path as the daemon accepts it: two or more segments of [A-Za-z0-9_.-]. */
export const repoPathRe = /^[A-Za-z0-9_.-]+(\/[A-Za-z0-9_.-]+)+$/;

/** Why a repository path is not one the daemon accepts, in words; null when it is (or empty). */
export function repoProblem(repo: string): string | null {
  if (repo === '' || repoPathRe.test(repo)) return null;
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(repo) || /^git@/.test(repo)) {
    return 'Give the path within GitLab, not an address: group/project.';
  }
  if (/\s/.test(repo)) return 'A repository path has no spaces.';
  const bad = /[^A-Za-z0-9_.\/-]/.exec(repo);
  if (bad !== null) return `"${bad[0]}" cannot be in a repository path: letters, digits, _ . - and / only.`;
  if (repo.startsWith('/')) return 'Leave out the leading /: group/project.';
  if (repo.endsWith('/')) return 'A repository path does not end with /: group/project.';
  if (repo.includes('//')) return 'Two / in a row leave a part empty.';
  return 'Give the group too: group/project (subgroups as group/sub/project).';
}

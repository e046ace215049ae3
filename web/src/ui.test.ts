import { describe, expect, it } from 'vitest';
import { ApiError } from './api';
import { lineDiff, tail, toolView } from './diff';
import { forgetError } from './forget';
import { repoProblem } from './format';
import { offlineOlderThan, orderSessions } from './SessionList';
import { activityOf, runState, unrecorded } from './timeline';
import type { PendingPrompt } from './timeline';
import type { AgentEvent, SessionView } from './types';

const e = (seq: number, type: string, extra: Record<string, unknown> = {}): AgentEvent => ({ type, sessionId: 's', seq, ts: seq, ...extra });

describe('forgetting a session', () => {
  it('says each answer of the daemon in words', () => {
    const cases: [unknown, RegExp][] = [
      [new ApiError(409, 'session online'), /online: an agent is connected/],
      [new ApiError(404, 'session not found'), /does not know this session/],
      [new ApiError(405, 'method not allowed'), /cannot forget sessions/],
      [new ApiError(0, 'The daemon cannot be reached.'), /^The daemon cannot be reached\.$/],
      [new ApiError(500, 'sql: disk I/O error'), /not forgotten: sql: disk I\/O error/],
    ];
    for (const [err, want] of cases) expect(forgetError(err)).toMatch(want);
  });
});

describe('run state', () => {
  it('comes from the newest status or abort, and the connection decides offline and unknown', () => {
    const cases: [AgentEvent[], string][] = [
      [[], 'unknown'],
      [[e(1, 'status', { state: 'running' }), e(2, 'message')], 'running'],
      [[e(1, 'status', { state: 'running' }), e(2, 'status', { state: 'done' })], 'idle'],
      [[e(1, 'status', { state: 'running' }), e(2, 'aborted')], 'idle'],
    ];
    for (const [events, want] of cases) expect(runState(events)).toBe(want);
    expect(activityOf(true, 'running')).toBe('running');
    expect(activityOf(true, 'unknown')).toBe('idle');
    expect(activityOf(false, 'running')).toBe('offline');
    expect(activityOf(null, 'running')).toBe('unknown');
  });
});

describe('pending prompts', () => {
  const p = (id: number, text: string, afterSeq: number, failed: string | null = null): PendingPrompt => ({ id, text, sentAt: 0, afterSeq, failed });
  it('each is taken by one user message with its text above its send point', () => {
    const events = [e(3, 'message', { role: 'user', text: 'again' }), e(5, 'message', { role: 'user', text: 'again' }), e(6, 'message', { role: 'assistant', text: 'hi' })];
    // Two identical prompts sent after seq 4: one recorded (5); the one at 3 was an older prompt.
    expect(unrecorded([p(1, 'again', 4), p(2, 'again', 4)], events).map((x) => x.id)).toEqual([2]);
    expect(unrecorded([p(1, 'hi', 4)], events).map((x) => x.id)).toEqual([1]); // not a user message
    expect(unrecorded([p(1, 'again', 2, 'offline')], events).map((x) => x.id)).toEqual([1]); // failed stays until dismissed
  });
});

describe('tool calls', () => {
  it('an edit is a line diff, a long output shows its tail', () => {
    expect(lineDiff('a\nb\nc', 'a\nB\nc')).toEqual([
      { op: ' ', text: 'a' }, { op: '-', text: 'b' }, { op: '+', text: 'B' }, { op: ' ', text: 'c' },
    ]);
    expect(lineDiff('', 'x')).toEqual([{ op: '+', text: 'x' }]);
    expect(tail('1\n2\n3\n4', 2)).toEqual({ text: '3\n4', hidden: 2 });
    expect(tail('1', 2)).toEqual({ text: '1', hidden: 0 });
    expect(toolView('edit_file', { path: 'a.c', old_string: 'x', new_string: 'y' })).toEqual({ kind: 'edit', path: 'a.c', before: 'x', after: 'y' });
    expect(toolView('bash', { command: 'make test' })).toEqual({ kind: 'bash', command: 'make test' });
    expect(toolView('grep', { pattern: 'TODO', path: 'src' })).toEqual({ kind: 'grep', pattern: 'TODO', path: 'src' });
    expect(toolView('write_file', { path: 'f', content: 'c' })).toEqual({ kind: 'write', path: 'f', content: 'c' });
    expect(toolView('edit_file', 'not an object')).toEqual({ kind: 'plain' });
  });
});

describe('session list order', () => {
  it('is by start time, newest first, whatever the activity', () => {
    const s = (id: string, startedAt: number, online: boolean, lastEventAt: number): SessionView =>
      ({ id, name: null, cwd: '/', model: 'm', provider: 'p', agent: true, repo: null, startedAt, online, lastEventAt });
    const list = [s('a', 1, true, 900), s('b', 3, false, 1), s('c', 2, true, 5), s('d', 2, false, 0)];
    expect(orderSessions(list).map((x) => x.id)).toEqual(['b', 'c', 'd', 'a']);
  });
});

describe('repository paths', () => {
  it.each([
    ['', null],
    ['group/project', null],
    ['group/sub.group/my_project-2', null],
    ['project', /Give the group too/],
    ['/group/project', /leading \//],
    ['group/', /does not end with \//],
    ['group//project', /Two \/ in a row/],
    ['not a path', /no spaces/],
    ['https://gitlab.com/group/project', /not an address/],
    ['git@gitlab.com:group/project.git', /not an address/],
    ['group/proj#1', /"#" cannot be in a repository path/],
  ] as const)('%s', (repo, want) => {
    const got = repoProblem(repo);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatch(want);
  });
});

describe('forgetting by age', () => {
  it('takes offline sessions whose last event, or start when they have none, is older', () => {
    const day = 86_400_000;
    const now = 100 * day;
    const s = (id: string, online: boolean, lastEventAt: number, startedAt = 0): SessionView =>
      ({ id, name: null, cwd: '/', model: 'm', provider: 'p', agent: true, repo: null, startedAt, online, lastEventAt });
    const list = [s('old', false, now - 8 * day), s('new', false, now - 6 * day), s('live', true, now - 30 * day),
      s('quiet', false, 0, now - 9 * day), s('fresh-quiet', false, 0, now - day)];
    expect(offlineOlderThan(list, 7 * day, now).map((x) => x.id)).toEqual(['old', 'quiet']);
  });
});

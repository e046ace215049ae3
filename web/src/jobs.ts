// Which spawn jobs the sidebar shows.

import type { SessionView, SpawnJob } from './types';

export const jobKey = (j: SpawnJob): string => j.sessionId ?? j.repo;

/**
 * Every job not dismissed: a failure stays (as a notice) until dismissed, a running job says
 * "waiting for the agent" until its agent connects and then offers Open until dismissed.
 */
export function pendingJobs(jobs: readonly SpawnJob[], _sessions: readonly SessionView[], dismissed: ReadonlySet<string>): SpawnJob[] {
  return jobs.filter((j) => !dismissed.has(jobKey(j)));
}

/** A running job's agent has not said hello yet. */
export function waitingForAgent(j: SpawnJob, sessions: readonly SessionView[]): boolean {
  return j.state === 'running' && !sessions.some((s) => s.id === j.sessionId && s.online);
}

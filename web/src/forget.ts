// Forgetting a session: the daemon's answers in words.

import { ApiError } from './api';

export function forgetError(err: unknown): string {
  if (err instanceof ApiError) {
    switch (err.status) {
      case 409: return 'The session is online: an agent is connected to it. Stop the agent first.';
      case 404: return 'The daemon does not know this session any more.';
      case 405: return 'This daemon cannot forget sessions (it is older than this page).';
      case 0: return err.message;
    }
    return `The session was not forgotten: ${err.message}`;
  }
  return err instanceof Error ? err.message : String(err);
}

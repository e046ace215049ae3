// velk-agent's tools as the timeline shows them. The names and arguments are those that
// agent/tools.cpp offers the model; agentTools.test.ts reads both and fails when a tool or an
// argument is on one side only. A tool added to velk-agent gets its row here, with the part
// each argument plays in the view (null: shown only with the whole input).

/** What an argument is in a tool's view. */
export type Role = 'path' | 'before' | 'after' | 'content' | 'command' | 'pattern';

/** The views with a form of their own; anything else is shown as its input. */
export type ViewKind = 'edit' | 'write' | 'bash' | 'grep' | 'plain';

export interface AgentTool {
  view: ViewKind;
  /** Every argument of the tool, with its part in the view. */
  args: Readonly<Record<string, Role | null>>;
}

export const velkAgentTools: Readonly<Record<string, AgentTool>> = {
  read_file: { view: 'plain', args: { path: 'path', offset: null, limit: null } },
  write_file: { view: 'write', args: { path: 'path', content: 'content' } },
  edit_file: { view: 'edit', args: { path: 'path', old_text: 'before', new_text: 'after' } },
  list_files: { view: 'plain', args: { path: 'path', pattern: null } },
  grep: { view: 'grep', args: { pattern: 'pattern', path: 'path' } },
  bash: { view: 'bash', args: { command: 'command', timeout_s: null, background: null } },
  processes: { view: 'plain', args: { action: null, id: null } },
  commit: { view: 'plain', args: { message: null } },
};

/** Other agents' names for the same tools and arguments, tried after velk-agent's own. */
export const otherToolNames: Readonly<Record<string, ViewKind>> = {
  edit: 'edit', write: 'write', shell: 'bash', search: 'grep',
};

export const otherArgNames: Readonly<Record<Role, readonly string[]>> = {
  path: ['path', 'file_path', 'file', 'filename'],
  before: ['old_string', 'old_str', 'oldText', 'old', 'search'],
  after: ['new_string', 'new_str', 'newText', 'new', 'replace'],
  content: ['content', 'contents', 'text', 'data'],
  command: ['command', 'cmd', 'script'],
  pattern: ['pattern', 'regex', 'query'],
};

/** The view of a tool by its name: velk-agent's first, then other agents' names. */
export function viewOf(name: string): ViewKind {
  return Object.hasOwn(velkAgentTools, name) ? velkAgentTools[name].view : otherToolNames[name] ?? 'plain';
}

/** The argument names that may hold a role in a call of the tool, velk-agent's own first. */
export function argNames(tool: string, role: Role): string[] {
  const own = Object.hasOwn(velkAgentTools, tool)
    ? Object.entries(velkAgentTools[tool].args).filter(([, r]) => r === role).map(([n]) => n)
    : [];
  return [...own, ...otherArgNames[role].filter((n) => !own.includes(n))];
}

import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { velkAgentTools } from './agentTools';
import { toolView } from './diff';

/** The tool definitions velk-agent hands the model, read from its source. */
function agentDefinitions(): Record<string, string[]> {
  const src = readFileSync(new URL('../../agent/tools.cpp', import.meta.url), 'utf8');
  const m = /definitionsJSON\s*=\s*R"json\(([\s\S]*?)\)json"/.exec(src);
  if (m === null) throw new Error('agent/tools.cpp: no definitionsJSON raw string found');
  const defs = JSON.parse(m[1]) as { function: { name: string; parameters?: { properties?: object } } }[];
  return Object.fromEntries(defs.map((d) => [d.function.name, Object.keys(d.function.parameters?.properties ?? {}).sort()]));
}

describe("velk-agent's tools", () => {
  it('are the tools and arguments of agent/tools.cpp, each on both sides', () => {
    const web = Object.fromEntries(Object.entries(velkAgentTools).map(([name, t]) => [name, Object.keys(t.args).sort()]));
    // A difference names the tool or argument that one side lacks: give it a row in
    // src/agentTools.ts (or take it out there), saying what part each argument plays.
    expect(web).toEqual(agentDefinitions());
  });

  it.each([
    { name: 'edit_file', input: { path: 'a.c', old_text: 'x', new_text: 'y' }, want: { kind: 'edit', path: 'a.c', before: 'x', after: 'y' } },
    { name: 'edit_file', input: { path: 'a.c', old_string: 'x', new_string: 'y' }, want: { kind: 'edit', path: 'a.c', before: 'x', after: 'y' } },
    { name: 'edit', input: { file_path: 'a.c', oldText: 'x', newText: 'y' }, want: { kind: 'edit', path: 'a.c', before: 'x', after: 'y' } },
    { name: 'bash', input: { command: 'make test', timeout_s: 60 }, want: { kind: 'bash', command: 'make test' } },
    { name: 'shell', input: { cmd: 'ls' }, want: { kind: 'bash', command: 'ls' } },
    { name: 'read_file', input: { path: 'a.c', offset: 3 }, want: { kind: 'plain' } },
    { name: 'edit_file', input: { path: 'a.c', old_text: 'x' }, want: { kind: 'plain' } },
  ])('$name $input', ({ name, input, want }) => {
    expect(toolView(name, input)).toEqual(want);
  });
});

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Agent, TOKEN, agentPath, screenshotDir } from './harness';
import { expect, messageTexts, signIn, test } from './fixtures';

test('signing in: a wrong token is refused, the right one kept, and a ?token= leaves the address', async ({ page, daemon }) => {
  await page.goto(daemon.base + '/');
  const field = page.getByLabel('Daemon token');
  await field.fill('not-the-token');
  await field.press('Enter');
  await expect(page.getByRole('alert')).toHaveText('That token was not accepted.');

  await field.fill(TOKEN);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByTestId('conn')).toHaveText('Live');
  await expect(page.getByText('No sessions yet.')).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem('velk.token'))).toBe(TOKEN);

  await page.getByRole('button', { name: 'Sign out' }).click();
  await expect(page.getByLabel('Daemon token')).toBeVisible();

  await page.goto(`${daemon.base}/?token=${TOKEN}#/`);
  await expect(page.getByTestId('conn')).toHaveText('Live');
  expect(page.url()).toBe(`${daemon.base}/#/`);

  // A stored token that the daemon no longer accepts sends the user back to sign in.
  await page.evaluate(() => localStorage.setItem('velk.token', 'stale'));
  await page.reload();
  await expect(page.getByText('The daemon did not accept the token. Sign in again.')).toBeVisible();
});

test('an empty daemon shows the command that connects an agent, and the command works', async ({ page, daemon }) => {
  await signIn(page, daemon.base);
  const shown = await page.getByTestId('connect-command').textContent();
  const url = `ws://127.0.0.1:${daemon.port}/agent/ws`;
  expect(shown).toBe(`VELK_URL=${url} VELK_TOKEN="$VELK_TOKEN" velk-agent`);
  expect(await page.locator('.first-steps').textContent()).not.toContain(TOKEN); // the variable, never the token
  await expect(page.locator('.first-steps').getByRole('button', { name: 'Start from a GitLab repository' })).toBeVisible();

  // Run as it says, with the token in the variable: the agent's session appears.
  const dir = mkdtempSync(path.join(tmpdir(), 'velk-first-'));
  const env: Record<string, string> = { PATH: process.env.PATH ?? '', HOME: dir, VELK_TOKEN: TOKEN, VELK_AGENT_MODE: 'echo', ASAN_OPTIONS: 'detect_leaks=0' };
  const agent = spawn('/bin/sh', ['-c', `exec env ${shown!.replace(/velk-agent$/, JSON.stringify(agentPath()))}`], { env, cwd: dir, stdio: 'ignore' });
  try {
    await expect(page.locator('[data-session]')).toHaveCount(1);
    await expect(page.locator('[data-session] .pill')).toHaveText('online');
  } finally {
    const gone = new Promise((r) => agent.once('exit', r));
    agent.kill('SIGTERM');
    await gone;
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a session appears, goes online, and goes offline when its agent leaves', async ({ page, daemon }) => {
  await signIn(page, daemon.base);
  const agent = await Agent.connect(daemon, 'sess-a', { name: 'refactor parser', repo: 'tools/parser', cwd: '/workspace/parser', model: 'glm-4.6' });
  const entry = page.locator('[data-session="sess-a"]');
  await expect(entry).toContainText('refactor parser');
  await expect(entry).toContainText('tools/parser');
  await expect(entry).toContainText('/workspace/parser');
  await expect(entry).toContainText('glm-4.6');
  await expect(entry.locator('.pill')).toHaveText('online');

  const other = await Agent.connect(daemon, 'sess-b', { name: 'docs pass', repo: 'web/site' });
  await expect(page.locator('[data-session="sess-b"]')).toBeVisible();
  const filter = page.getByLabel('Filter sessions');
  await filter.fill('parser');
  await expect(page.locator('[data-session]')).toHaveCount(1);
  await filter.fill('');
  await expect(page.locator('[data-session]')).toHaveCount(2);

  await entry.click();
  await expect(page.getByText('No events yet.')).toBeVisible();
  agent.message('user', 'hello');
  await expect(page.locator('.vlist .msg-text')).toHaveText(['hello']);
  await expect(entry.locator('.when')).toHaveText('just now');

  agent.bye();
  await expect(entry.locator('.pill')).toHaveText('offline');
  other.close();
  await expect(page.locator('[data-session="sess-b"] .pill')).toHaveText('offline');
  await expect(page.locator('.count')).toHaveText('0 online · 2');
});

test('history and live events render in order, streamed text is replaced by its final message', async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 'hist', { name: 'history', repo: 'group/app' });
  for (let i = 1; i <= 12; i++) agent.message(i % 2 ? 'user' : 'assistant', `stored ${i}`);
  const call = agent.event('tool_call', { toolCallId: 't1', name: 'read_file', input: { path: 'src/main.rs' } });
  agent.event('tool_result', { toolCallId: 't1', output: 'fn main() {}', isError: false });
  agent.event('status', { state: 'done', exitCode: 0 });
  agent.event('checkpoint', { note: 'an event the UI does not know' });
  await daemon.waitStored('hist', 16);

  await signIn(page, daemon.base, `#/s/hist`);
  await expect(page.locator('.vlist .msg')).toHaveCount(12);
  expect(await messageTexts(page)).toEqual(Array.from({ length: 12 }, (_, i) => `stored ${i + 1}`));

  // The tool call is folded with its result; opening it shows both.
  const tool = page.locator('.fold.tool').first();
  await expect(tool).toContainText('read_file');
  await expect(tool).toContainText('done');
  await tool.getByRole('button').click();
  await expect(tool.locator('pre')).toHaveText([/src\/main\.rs/, 'fn main() {}']);
  await expect(page.locator('.marker.status-done')).toContainText('done (exit 0)');
  const unknown = page.locator('.fold.other');
  await expect(unknown).toContainText('checkpoint');
  await unknown.getByRole('button').focus();
  await page.keyboard.press('Enter');
  await expect(unknown.locator('pre')).toContainText('"note": "an event the UI does not know"');
  expect(call).toBe(13);

  agent.update('m1', 'Streaming the ans');
  await expect(page.locator('.msg.streaming .msg-text')).toHaveText('Streaming the ans');
  agent.update('m1', 'Streaming the answer so far');
  await expect(page.locator('.msg.streaming .msg-text')).toHaveText('Streaming the answer so far');
  agent.message('assistant', 'Streaming the answer, done.', { messageId: 'm1' });
  await expect(page.locator('.msg.streaming')).toHaveCount(0);
  agent.message('user', 'live 2');
  // (Rows far above the end may be out of the rendered window by now: look at the end.)
  await expect(page.locator('.vlist .msg .msg-text').last()).toHaveText('live 2');
  expect((await messageTexts(page)).slice(-2)).toEqual(['Streaming the answer, done.', 'live 2']);

  await page.screenshot({ path: path.join(screenshotDir, 'session-tools.png') });
});

test('a prompt reaches the agent and its reply appears; abort; offline prompts are refused clearly', async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 'chat', { name: 'chat' });
  await signIn(page, daemon.base, '#/s/chat');
  await expect(page.getByTestId('session-state')).toHaveText('idle');
  // Nothing runs: there is nothing to abort.
  await expect(page.getByRole('button', { name: 'Abort' })).toBeDisabled();

  const box = page.getByLabel('Prompt');
  await box.fill('first line');
  await box.press('Shift+Enter');
  await box.pressSequentially('second line');
  await box.press('Enter');
  const prompt = await agent.next((m) => m.type === 'prompt');
  expect(prompt.message).toBe('first line\nsecond line');
  await expect(box).toHaveValue('');

  agent.message('user', String(prompt.message), { promptId: prompt.promptId });
  agent.event('status', { state: 'running' });
  agent.message('assistant', 'Here is my answer.');
  await expect(page.locator('.vlist .msg-assistant .msg-text')).toHaveText('Here is my answer.');
  await expect(page.locator('.vlist .msg-user .msg-text')).toHaveText('first line\nsecond line');
  await expect(page.getByTestId('session-state')).toHaveText('running');

  await page.getByRole('button', { name: 'Abort' }).click();
  await agent.next((m) => m.type === 'abort');
  await expect(page.getByRole('status').filter({ hasText: 'Abort sent.' })).toBeVisible();
  agent.event('aborted', { text: 'stopped by the user' });
  await expect(page.locator('.marker.aborted')).toContainText('stopped by the user');

  agent.bye();
  await expect(page.getByTestId('session-state')).toHaveText('offline');
  await box.fill('anyone there?');
  await box.press('Enter');
  await expect(page.getByRole('alert')).toHaveText(/The session is offline/);
  await expect(box).toHaveValue('anyone there?');
  await expect(page.getByRole('button', { name: 'Abort' })).toBeDisabled();
});

test('a session of 10,000 events renders only what is on screen', async ({ page, daemon }) => {
  test.slow(); // ten thousand events through a sanitizer build on a small machine
  const agent = await Agent.connect(daemon, 'big', { name: 'big session' });
  const n = 10_000;
  for (let i = 1; i <= n; i++) {
    if (i % 10 === 0) agent.event('tool_call', { toolCallId: `c${i}`, name: 'bash', input: { cmd: `step ${i}` } });
    else agent.message(i % 3 ? 'assistant' : 'user', `event ${i}`);
  }
  await daemon.waitStored('big', n, 120_000);

  await signIn(page, daemon.base, '#/s/big');
  const list = page.getByRole('log', { name: 'Session events' });
  await expect(list.locator('.msg-text').last()).toHaveText('event 9999', { timeout: 60_000 });
  const rows = await list.locator('.vrow').count();
  expect(rows).toBeGreaterThan(3);
  expect(rows).toBeLessThan(200);

  // Scrolled up, it no longer follows; older pages come in as the view nears the top, new
  // events are held but the view stays.
  await list.focus();
  await expect(async () => {
    await page.keyboard.press('Home');
    await expect(list.locator('.msg-text').first()).toHaveText('event 1', { timeout: 1000 });
  }).toPass({ timeout: 60_000 });
  agent.message('assistant', 'after scrolling up');
  await expect(page.getByRole('button', { name: '↓ Latest' })).toBeVisible();
  await expect(list.locator('.msg-text').first()).toHaveText('event 1');
  await page.getByRole('button', { name: '↓ Latest' }).click();
  await expect(list.locator('.msg-text').last()).toHaveText('after scrolling up');
});

test('session list screenshots, wide and on a phone, light and dark', async ({ page, daemon }) => {
  const a = await Agent.connect(daemon, '3f2a9c1e-api', { name: 'Fix flaky retry test', repo: 'platform/api-gateway', cwd: '/workspace/api-gateway', model: 'glm-4.6' });
  const b = await Agent.connect(daemon, '7b1d0e44-web', { name: null, repo: 'web/storefront', cwd: '/workspace/storefront', model: 'glm-4.5-air' });
  const c = await Agent.connect(daemon, 'c09e7d21-cli', { name: 'Port config loader to TOML', repo: 'tools/velk-cli', cwd: '/workspace/velk-cli', model: 'glm-4.6' });
  a.message('user', 'The retry test fails about one run in twenty. Find out why and fix it.');
  a.event('status', { state: 'running' });
  a.event('tool_call', { toolCallId: 'x1', name: 'bash', input: { cmd: 'go test ./retry -run TestBackoff -count=50' } });
  a.event('tool_result', { toolCallId: 'x1', output: '--- FAIL: TestBackoff (0.21s)\n    backoff_test.go:48: got 3 retries, want 4', isError: true });
  a.event('tool_call', { toolCallId: 'x2', name: 'read_file', input: { path: 'retry/backoff.go' } });
  a.event('tool_result', { toolCallId: 'x2', output: 'package retry\n...', isError: false });
  a.message('assistant', 'The test measures wall-clock time between attempts, and the jitter can push the fourth attempt past its deadline. I will inject a fake clock so the test does not depend on timing.');
  a.event('tool_call', { toolCallId: 'x3', name: 'edit_file', input: { path: 'retry/backoff_test.go' } });
  a.event('tool_result', { toolCallId: 'x3', output: 'applied 1 edit', isError: false });
  a.event('status', { state: 'done', exitCode: 0 });
  b.message('user', 'Update the checkout page copy.');
  c.message('user', 'Move the config loader from YAML to TOML.');
  await daemon.waitStored('3f2a9c1e-api', 10);
  c.bye();

  await signIn(page, daemon.base);
  await expect(page.locator('[data-session="c09e7d21-cli"] .pill')).toHaveText('offline');
  await page.screenshot({ path: path.join(screenshotDir, 'session-list.png') });

  await page.locator('[data-session="3f2a9c1e-api"]').click();
  await expect(page.locator('.vlist .msg')).toHaveCount(2);
  await page.screenshot({ path: path.join(screenshotDir, 'session-history.png') });

  await page.emulateMedia({ colorScheme: 'dark' });
  await page.screenshot({ path: path.join(screenshotDir, 'session-history-dark.png') });

  await page.setViewportSize({ width: 390, height: 760 });
  await expect(page.getByRole('button', { name: 'Back to sessions' })).toBeVisible();
  await page.mouse.move(0, 0); // nothing hovered in the picture
  await page.screenshot({ path: path.join(screenshotDir, 'session-phone-dark.png') });
  await page.getByRole('button', { name: 'Back to sessions' }).click();
  await expect(page.locator('[data-session="3f2a9c1e-api"]')).toBeVisible();
});

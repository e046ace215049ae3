// The session view as a daily tool: newest first, honest state, readable work.
import path from 'node:path';
import { Agent, TOKEN, screenshotDir, waitFor, withSpawnRig } from './harness';
import { expect, signIn, test } from './fixtures';

test('a long session opens at its newest events and reads older pages only when scrolled up', async ({ page, daemon }) => {
  test.slow(); // thousands of events through a sanitizer build
  const agent = await Agent.connect(daemon, 'long', { name: 'long session' });
  const n = 6_000;
  for (let i = 1; i <= n; i++) agent.message(i % 2 ? 'assistant' : 'user', `event ${i}`);
  await daemon.waitStored('long', n, 120_000);

  const reads: string[] = [];
  page.on('request', (r) => { if (r.url().includes('/events?')) reads.push(new URL(r.url()).search); });
  const newest = `?before=${Number.MAX_SAFE_INTEGER}&limit=500`;
  const forward = `?after=${n}&limit=500`;
  const list = page.getByRole('log', { name: 'Session events' });
  // The WebSocket opens only once the newest page is on screen: the order in which a read made
  // before the subscription was in effect would have to be made again.
  await page.routeWebSocket(/\/ws\?/, async (ws) => {
    await expect(list.locator('.msg-text').last()).toHaveText(`event ${n}`);
    ws.connectToServer();
  });
  const forwardBack = page.waitForResponse((r) => r.url().endsWith(forward));
  await signIn(page, daemon.base, '#/s/long');
  // The newest page and one forward read from its top; never the whole history from 0.
  await forwardBack;
  expect(reads).toEqual([newest, forward]);
  await expect(list.getByTestId('loading-older')).toBeAttached();

  // Scrolling up asks for the page below the oldest held, and the view does not jump to it.
  await list.evaluate((el) => { el.scrollTop = 0; });
  await waitFor(() => reads.some((q) => q.includes('before=') && !q.includes(`before=${Number.MAX_SAFE_INTEGER}`)), 'an older page read');
  // The rows in view stay in view while the older page goes in above them...
  await expect(list.locator('.msg-text', { hasText: /^event 5502$/ })).toBeAttached();
  // ...and scrolling up on reaches it.
  await expect(async () => {
    await list.evaluate((el) => { el.scrollTop = 0; });
    await expect(list.locator('.msg-text', { hasText: /^event 5002$/ })).toBeAttached({ timeout: 1000 });
  }).toPass({ timeout: 30_000 });
  // A prompt sent meanwhile lands under the latest events.
  const box = page.getByLabel('Prompt');
  await box.fill('after scrolling');
  await page.getByRole('button', { name: 'Send' }).click();
  const prompt = await agent.next((m) => m.type === 'prompt');
  agent.message('user', String(prompt.message), { promptId: prompt.promptId });
  await expect(list.locator('.msg-text').last()).toHaveText('after scrolling');
  // Live events followed on from what was held: still the one forward read.
  expect(reads.filter((q) => q.startsWith('?after='))).toEqual([forward]);
});

test('a frozen daemon is noticed and said; the notice goes when it answers again', async ({ page, daemon }) => {
  await Agent.connect(daemon, 'f1', { name: 'frozen' });
  await signIn(page, daemon.base, '#/s/f1');
  await expect(page.getByTestId('session-state')).toHaveText('idle');
  daemon.proc!.kill('SIGSTOP');
  try {
    await expect(page.getByTestId('frozen')).toBeVisible({ timeout: 30_000 });
    await expect(page.getByTestId('conn')).toHaveText('Not answering');
    // Whether the agent is still connected is not known while the daemon does not answer.
    await expect(page.getByTestId('session-state')).toHaveText('unknown');
    await expect(page.locator('.sessions-head .count')).toHaveText('online unknown · 1');
  } finally {
    daemon.proc!.kill('SIGCONT');
  }
  await expect(page.getByTestId('frozen')).toHaveCount(0, { timeout: 30_000 });
  await expect(page.getByTestId('conn')).toHaveText('Live');
  await expect(page.getByTestId('session-state')).toHaveText('idle');
});

test('a prompt shows at once as pending, is marked when the agent does not record it, and is replaced by its record', async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 'p1', { name: 'pending' });
  agent.message('assistant', 'ready');
  await signIn(page, daemon.base, '#/s/p1');
  await expect(page.locator('.vlist .msg-text')).toHaveText(['ready']);
  const box = page.getByLabel('Prompt');
  await expect(box).toBeFocused(); // focus goes to the prompt when a session opens
  await box.fill('run the tests');
  await box.press('Enter');
  const pending = page.getByTestId('pending-prompt');
  await expect(pending).toContainText('run the tests');
  const prompt = await agent.next((m) => m.type === 'prompt');
  // The agent took the prompt but records nothing: after a few seconds the page says so.
  await expect(page.getByTestId('prompt-late')).toBeVisible({ timeout: 15_000 });
  agent.message('user', String(prompt.message), { promptId: prompt.promptId });
  await expect(pending).toHaveCount(0);
  await expect(page.locator('.vlist .msg-user .msg-text')).toHaveText(['run the tests']);

  // "/" comes back to the prompt box from anywhere else.
  await page.getByRole('log', { name: 'Session events' }).focus();
  await page.keyboard.press('/');
  await expect(box).toBeFocused();
  await expect(box).toHaveValue('');
});

test('a prompt sent while the daemon is frozen stays, not confirmed, and ends as one recorded prompt', async ({ page, daemon }) => {
  test.slow(); // the send waits out its 15 s time limit
  const agent = await Agent.connect(daemon, 'fz', { name: 'frozen' });
  await signIn(page, daemon.base, '#/s/fz');
  await expect(page.getByTestId('session-state')).toHaveText('idle');
  const box = page.getByLabel('Prompt');
  daemon.proc!.kill('SIGSTOP');
  try {
    await box.fill('deploy it');
    await box.press('Enter');
    // The send times out: whether the daemon took it is not known, so it is neither dropped
    // nor handed back to be sent again.
    await expect(page.getByTestId('prompt-unconfirmed')).toBeVisible({ timeout: 40_000 });
    await expect(box).toHaveValue('');
  } finally {
    daemon.proc!.kill('SIGCONT');
  }
  // The daemon passes it on once it runs again; the agent's record takes the pending row's place.
  const prompt = await agent.next((m) => m.type === 'prompt', 30_000);
  expect(prompt.message).toBe('deploy it');
  agent.message('user', String(prompt.message), { promptId: prompt.promptId });
  await expect(page.getByTestId('pending-prompt')).toHaveCount(0);
  await expect(page.locator('.vlist .msg-user .msg-text')).toHaveText(['deploy it']);
  await expect(box).toHaveValue('');
});

test('a prompt still waiting when its session goes offline says so', async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 'gone-p', { name: 'leaves' });
  await signIn(page, daemon.base, '#/s/gone-p');
  await page.getByLabel('Prompt').fill('are you there?');
  await page.getByLabel('Prompt').press('Enter');
  await agent.next((m) => m.type === 'prompt');
  agent.close(); // took the prompt, recorded nothing
  await expect(page.getByTestId('session-state')).toHaveText('offline');
  await expect(page.getByTestId('prompt-offline')).toHaveText('not recorded: the session went offline');
  await page.getByTestId('pending-prompt').getByRole('button', { name: 'Dismiss' }).click();
  await expect(page.getByTestId('pending-prompt')).toHaveCount(0);
});

test('a row still streaming when its agent is killed ends, also after the agent comes back', async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 's1', { name: 'stream' });
  agent.message('user', 'go');
  await signIn(page, daemon.base, '#/s/s1');
  await expect(page.locator('.vlist .msg-text')).toHaveText(['go']);
  agent.update('m1', 'half of the ans');
  await expect(page.locator('.msg.streaming')).toContainText('half of the ans');
  agent.close(); // killed: no bye, no final message
  await expect(page.getByTestId('session-state')).toHaveText('offline');
  await expect(page.locator('.msg.streaming')).toHaveCount(0);
  await expect(page.getByTestId('stream-ended')).toBeVisible();
  const back = await Agent.connect(daemon, 's1', { name: 'stream' });
  back.message('assistant', 'starting over');
  await expect(page.locator('.vlist .msg-text').last()).toHaveText('starting over');
  await expect(page.locator('.msg.streaming')).toHaveCount(0);
});

test('a streamed answer is Markdown as it grows, and what is shown already stays put', async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 'smd', { name: 'streamed markdown' });
  agent.message('user', 'plan it');
  await signIn(page, daemon.base, '#/s/smd');
  await expect(page.locator('.vlist .msg-text')).toHaveText(['plan it']);
  const head = '## Plan\n\nFirst I read the **tests**.';
  agent.update('m1', head);
  const streaming = page.locator('.msg.streaming');
  await expect(streaming.locator('h2')).toHaveText('Plan');
  await expect(streaming.locator('strong')).toHaveText('tests');
  // The heading's element is marked: if it is made again, the mark is gone.
  await streaming.locator('h2').evaluate((el) => { (el as unknown as { kept: boolean }).kept = true; });
  agent.update('m1', `${head}\n\n\`\`\`sh\nmake test\n`); // a fence not closed yet
  await expect(streaming.locator('pre.code code')).toHaveText('make test');
  agent.message('assistant', `${head}\n\n\`\`\`sh\nmake test\n\`\`\`\n\nAll green.`, { messageId: 'm1' });
  await expect(streaming).toHaveCount(0);
  const final = page.locator('.msg-assistant');
  await expect(final.locator('.md-block').last()).toHaveText('All green.');
  expect(await final.locator('h2').evaluate((el) => (el as unknown as { kept?: boolean }).kept)).toBe(true);
});

test('reasoning is shown folded, while it streams and once it is stored', async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 'think', { name: 'thinker' });
  agent.message('user', 'why does it fail?');
  await signIn(page, daemon.base, '#/s/think');
  await expect(page.locator('.vlist .msg-text')).toHaveText(['why does it fail?']);
  agent.update('r1', 'The retry test measures wall-clock time', 'reasoning');
  const fold = page.locator('.fold.reasoning');
  await expect(fold.getByTestId('reasoning-streaming')).toBeVisible();
  await expect(fold.getByRole('button', { name: /Reasoning/ })).toHaveAttribute('aria-expanded', 'false');
  await expect(fold.locator('.reasoning-text')).toHaveCount(0);
  await fold.getByRole('button', { name: /Reasoning/ }).click();
  await expect(fold.locator('.reasoning-text')).toHaveText('The retry test measures wall-clock time');
  agent.update('r1', 'The retry test measures wall-clock time, so jitter can push it late.', 'reasoning');
  await expect(fold.locator('.reasoning-text')).toHaveText('The retry test measures wall-clock time, so jitter can push it late.');
  // The stored block replaces its updates; the fold stays open and no longer streams.
  agent.event('reasoning', { messageId: 'r1', text: 'The retry test measures wall-clock time, so jitter can push it late. A fake clock fixes it.' });
  agent.message('assistant', 'It depends on timing; I will inject a clock.');
  await expect(page.locator('.vlist .msg-assistant .msg-text')).toHaveText('It depends on timing; I will inject a clock.');
  await expect(fold).toHaveCount(1);
  await expect(fold.getByTestId('reasoning-streaming')).toHaveCount(0);
  await expect(fold.locator('.reasoning-text')).toHaveText(/A fake clock fixes it\.$/);

  // Read from the history, it comes folded.
  await page.reload();
  await expect(page.locator('.vlist .msg-assistant .msg-text')).toHaveText('It depends on timing; I will inject a clock.');
  await expect(fold.getByRole('button', { name: /Reasoning/ })).toHaveAttribute('aria-expanded', 'false');
});

test('assistant Markdown is rendered and sanitized; an edit is a diff; a failing command shows its tail', async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 'md', { name: 'markdown' });
  agent.message('assistant', [
    'Done: **all green**.', '', '- one', '- two', '',
    '<script>window.__ran = 1</script><img src=x onerror="window.__ran = 2"><a href="javascript:window.__ran=3">link</a>',
    '', '```ts', 'const answer: number = 42;', '```',
  ].join('\n'));
  agent.event('tool_call', { toolCallId: 'e1', name: 'edit_file', input: { path: 'src/a.ts', old_string: 'let a = 1;\nkeep();', new_string: 'const a = 2;\nkeep();' } });
  agent.event('tool_result', { toolCallId: 'e1', output: 'applied', isError: false });
  const out = Array.from({ length: 80 }, (_, i) => `line ${i + 1}`).join('\n') + '\nFAIL: TestBackoff';
  agent.event('tool_call', { toolCallId: 'b1', name: 'bash', input: { command: 'make test' } });
  agent.event('tool_result', { toolCallId: 'b1', output: out, isError: true });
  await daemon.waitStored('md', 5);
  await signIn(page, daemon.base, '#/s/md');

  const md = page.locator('.msg-assistant .md');
  await expect(md.locator('strong')).toHaveText('all green');
  await expect(md.locator('li')).toHaveText(['one', 'two']);
  await expect(md.locator('pre.code code')).toHaveText('const answer: number = 42;');
  await expect(md.locator('pre.code .hljs-keyword').first()).toHaveText('const');
  await expect(md.getByRole('button', { name: 'Copy code' })).toBeVisible();
  expect(await md.locator('script, img, [onerror]').count()).toBe(0);
  expect(await md.locator('a[href^="javascript"]').count()).toBe(0);
  expect(await page.evaluate(() => (window as unknown as { __ran?: number }).__ran)).toBeUndefined();

  const edit = page.locator('.fold.tool', { hasText: 'edit_file' });
  await expect(edit).toContainText('src/a.ts');
  await edit.getByRole('button').first().click();
  await expect(edit.locator('.diff .del')).toHaveText(['- let a = 1;']);
  await expect(edit.locator('.diff .add')).toHaveText(['+ const a = 2;']);
  await expect(edit.locator('.diff .ctx')).toHaveText(['  keep();']);
  await page.screenshot({ path: path.join(screenshotDir, 'session-markdown.png') });

  // Folded, a failing command already shows the end of its output, where the failure is.
  const bash = page.locator('.fold.tool', { hasText: 'make test' });
  await expect(bash.locator('pre.preview')).toContainText('FAIL: TestBackoff');
  await bash.getByRole('button').first().click();
  await expect(bash.locator('pre.cmd')).toHaveText('$ make test');
  await expect(bash.locator('pre.err')).not.toContainText('line 1\n');
  await bash.getByRole('button', { name: /Show all/ }).click();
  await expect(bash.locator('pre.err')).toContainText('line 1\n');
});

test("a command's output opens at its end, where its exit status is", async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 'tailend', { name: 'tail' });
  const out = Array.from({ length: 29 }, (_, i) => `FAIL: case ${i + 1}`).join('\n') + '\n[exit status 2]';
  agent.event('tool_call', { toolCallId: 'b1', name: 'bash', input: { command: 'make check' } });
  agent.event('tool_result', { toolCallId: 'b1', output: out, isError: true });
  await daemon.waitStored('tailend', 2);
  await signIn(page, daemon.base, '#/s/tailend');
  const bash = page.locator('.fold.tool', { hasText: 'make check' });
  await bash.getByRole('button').first().click();
  const pre = bash.locator('.fold-body pre.err');
  await expect(pre).toContainText('[exit status 2]');
  // Taller than its box: scrolled to the end, not the top.
  expect(await pre.evaluate((el) => el.scrollHeight > el.clientHeight && el.scrollTop + el.clientHeight >= el.scrollHeight - 1)).toBe(true);
});

test('a tool call or result that the agent cut short says so', async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 'cut', { name: 'cut' });
  agent.event('tool_call', { toolCallId: 'w1', name: 'write_file', input: '{"path":"big.txt","content":"aaaa', truncated: true });
  agent.event('tool_result', { toolCallId: 'w1', output: 'written', isError: false });
  agent.event('tool_call', { toolCallId: 'r1', name: 'read_file', input: { path: 'big.txt' } });
  agent.event('tool_result', { toolCallId: 'r1', output: 'aaaa', isError: false, truncated: true });
  agent.event('tool_result', { toolCallId: 'gone', output: 'bbbb', isError: false, truncated: true });
  await daemon.waitStored('cut', 5);
  await signIn(page, daemon.base, '#/s/cut');
  const rows = page.locator('.vlist .fold.tool');
  await expect(rows).toHaveCount(3);
  await expect(rows.getByTestId('truncated')).toHaveCount(3);
  await expect(rows.nth(0).getByTestId('truncated')).toHaveAttribute('title', 'The agent cut the input to fit in one message');
  await expect(rows.nth(1).getByTestId('truncated')).toHaveAttribute('title', 'The agent cut the output to fit in one message');
});

test('a spawn that fails after its dialog is closed stays in the sidebar until dismissed', async ({ page }) => {
  await withSpawnRig(async ({ daemon }) => {
    await signIn(page, daemon.base);
    await page.getByRole('button', { name: 'New session' }).click();
    const dialog = page.getByRole('dialog', { name: 'New session' });
    await dialog.getByLabel('Repository').fill('group/missing');
    await dialog.getByRole('button', { name: 'Spawn' }).click();
    await expect(dialog.getByRole('status')).toContainText('Spawn started');
    await dialog.getByRole('button', { name: 'Close' }).click();
    await expect(dialog).toHaveCount(0);

    const job = page.locator('.side .job', { hasText: 'group/missing' });
    await expect(job.getByTestId('job-state')).toHaveText('error');
    await expect(job.locator('.job-msg')).toContainText('git clone group/missing');
    await page.screenshot({ path: path.join(screenshotDir, 'spawn-failed.png') });
    await job.getByRole('button', { name: 'Dismiss' }).click();
    await expect(job).toHaveCount(0);
  });
});

test('an unknown session id says so', async ({ page, daemon }) => {
  await Agent.connect(daemon, 'real', { name: 'real' });
  await signIn(page, daemon.base, '#/s/no-such-session');
  await expect(page.getByTestId('unknown-session')).toHaveText('No session with this id is known to the daemon.');
});

test('an offline session can be forgotten after a confirmation', async ({ page, daemon }) => {
  const a = await Agent.connect(daemon, 'gone', { name: 'finished work' });
  a.message('user', 'done');
  const probe = await Agent.connect(daemon, 'probe', { name: 'probe' });
  await daemon.waitStored('gone', 1);
  a.bye();
  probe.bye();
  await waitFor(async () => {
    const r = await fetch(`${daemon.base}/api/sessions`, { headers: { Authorization: `Bearer ${TOKEN}` } });
    const list = await r.json() as { id: string; online: boolean }[];
    return list.every((s) => !s.online);
  }, 'both sessions offline');
  const r = await fetch(`${daemon.base}/api/sessions/probe`, { method: 'DELETE', headers: { Authorization: `Bearer ${TOKEN}` } });
  expect(r.status).toBe(200);

  await signIn(page, daemon.base, '#/s/gone');
  await expect(page.getByTestId('session-state')).toHaveText('offline');
  await page.getByRole('button', { name: 'More actions' }).click();
  await page.getByRole('menuitem', { name: 'Forget session' }).click();
  await expect(page.getByText('Forget this session and its events?')).toBeVisible();
  await page.getByRole('button', { name: 'Forget', exact: true }).click();
  await expect(page.locator('[data-session="gone"]')).toHaveCount(0);
});

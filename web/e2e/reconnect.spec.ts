import type { WebSocketRoute } from '@playwright/test';
import { Agent, Relay, waitFor, withSpawnRig } from './harness';
import { expect, messageTexts, signIn, test } from './fixtures';

test('events stored while the browser was cut off are filled in after it reconnects', async ({ page, daemon }) => {
  const relay = await new Relay(daemon.port).start();
  try {
    const agent = await Agent.connect(daemon, 'flaky', { name: 'flaky network' });
    for (let i = 1; i <= 5; i++) agent.message('assistant', `before ${i}`);
    await daemon.waitStored('flaky', 5);

    await signIn(page, relay.base, '#/s/flaky');
    await expect(page.locator('.vlist .msg')).toHaveCount(5);

    relay.cut();
    await expect(page.getByTestId('conn')).toHaveText('Reconnecting…');
    for (let i = 1; i <= 5; i++) agent.message('assistant', `while away ${i}`);
    await daemon.waitStored('flaky', 10);
    // Nothing can reach the page while it is cut off.
    await expect(page.getByTestId('conn')).toHaveText('Reconnecting…');
    expect(await messageTexts(page)).toHaveLength(5);

    relay.restore();
    await expect(page.getByTestId('conn')).toHaveText('Live');
    const want = [1, 2, 3, 4, 5].map((i) => `before ${i}`).concat([1, 2, 3, 4, 5].map((i) => `while away ${i}`));
    await expect(page.locator('.vlist .msg-text')).toHaveText(want);

    // The subscription was sent again: live events flow as before.
    agent.message('assistant', 'after');
    await expect(page.locator('.vlist .msg-text')).toHaveText([...want, 'after']);
  } finally {
    await relay.stop();
  }
});

test('a page the daemon cuts off for being too slow says so, reconnects and reads what it missed', async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 'slow', { name: 'slow reader' });
  for (let i = 1; i <= 3; i++) agent.message('assistant', `before ${i}`);
  await daemon.waitStored('slow', 3);
  // Between the page and the daemon: batches can be held back, as from a page that cannot keep
  // up, and the page's side closed as the daemon closes a browser that fell behind.
  let holding = false;
  const held: string[] = [];
  let pageSide: WebSocketRoute | null = null;
  await page.routeWebSocket(/\/ws\?/, (ws) => {
    const server = ws.connectToServer();
    server.onMessage((m) => { if (holding) held.push(String(m)); else ws.send(m); });
    pageSide = ws;
  });
  await signIn(page, daemon.base, '#/s/slow');
  await expect(page.locator('.vlist .msg-text')).toHaveText(['before 1', 'before 2', 'before 3']);

  holding = true;
  for (let i = 1; i <= 3; i++) agent.message('assistant', `missed ${i}`);
  await waitFor(() => held.join('').includes('missed 3'), 'the held batches');
  holding = false;
  await pageSide!.close({ code: 1013, reason: 'too slow' });
  await expect(page.getByTestId('too-slow')).toContainText('fell behind');
  await expect(page.getByTestId('away')).toHaveCount(0);
  await expect(page.getByTestId('conn')).toHaveText('Live');
  await expect(page.locator('.vlist .msg-text')).toHaveText(['before 1', 'before 2', 'before 3', 'missed 1', 'missed 2', 'missed 3']);
  agent.message('assistant', 'after');
  await expect(page.locator('.vlist .msg-text').last()).toHaveText('after');
});

test('spawn jobs that changed while the browser was cut off are shown as they are after it reconnects', async ({ page }) => {
  await withSpawnRig(async ({ rig, daemon }) => {
    const relay = await new Relay(daemon.port).start();
    try {
      await signIn(page, relay.base);
      const r = await daemon.api('POST', '/api/spawn', { repo: 'group/app', branch: '' });
      expect(r.status).toBe(201);
      const job = page.locator(`.side .job[data-job="${r.body.sessionId}"]`);
      await expect(job.getByTestId('job-state')).toHaveText('building');

      relay.cut();
      await expect(page.getByTestId('conn')).toHaveText('Reconnecting…');
      await rig.release();
      await waitFor(async () => {
        const jobs = (await daemon.api('GET', '/api/spawn/status')).body as { sessionId: string; state: string }[];
        return jobs.some((j) => j.sessionId === r.body.sessionId && j.state === 'running');
      }, 'the job to run');
      await expect(job.getByTestId('job-state')).toHaveText('building');

      // The daemon sends a new connection the session list only; the jobs are read.
      relay.restore();
      await expect(page.getByTestId('conn')).toHaveText('Live');
      await page.getByRole('button', { name: 'New session' }).click();
      const shown = page.getByRole('dialog', { name: 'New session' }).locator(`.job[data-job="${r.body.sessionId}"]`);
      await expect(shown.getByTestId('job-state')).toHaveText('running');
      // Beside the list it stays, running but waiting for its agent to connect.
      await expect(job.getByTestId('job-state')).toHaveText('running');
      await expect(job.getByTestId('job-waiting')).toBeVisible();
    } finally {
      await relay.stop();
    }
  });
});

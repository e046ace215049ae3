// The session list of a daemon with many sessions.
import { Agent, withSpawnRig } from './harness';
import type { Daemon } from './harness';
import { expect, signIn, test } from './fixtures';

/** Sessions s0000.. that said hello and left, `perConnection` at a time. */
async function manySessions(daemon: Daemon, n: number, ts = Date.now()): Promise<void> {
  const ids = Array.from({ length: n }, (_, i) => `s${String(i).padStart(4, '0')}`);
  for (let i = 0; i < ids.length; i += 50) {
    await Promise.all(ids.slice(i, i + 50).map(async (id) => {
      const a = await Agent.connect(daemon, id, { name: `task ${id}` });
      a.event('message', { role: 'user', text: 'go' }, ts);
      a.bye();
    }));
  }
  await expect.poll(async () => ((await daemon.api('GET', '/api/sessions')).body as { online: boolean }[])
    .filter((s) => !s.online).length, { timeout: 60_000 }).toBe(n);
}

test('a thousand sessions render only the rows on screen, in two lines each', async ({ page, daemon }) => {
  test.slow(); // a thousand agents say hello to a sanitizer build
  await manySessions(daemon, 1000);
  await signIn(page, daemon.base);
  const rows = page.locator('[data-session]');
  await expect(page.locator('.sessions-head .count')).toHaveText('0 online · 1000');
  await expect(rows.first()).toBeVisible();
  expect(await rows.count()).toBeLessThan(80);
  // Two lines: name and state, then where, what and when.
  const first = rows.first();
  expect(await first.evaluate((el) => el.getBoundingClientRect().height)).toBeLessThan(60);
  // The last one is reached by scrolling (rows measured on the way may move the end), and the
  // filter finds any.
  const listed = (await daemon.api('GET', '/api/sessions')).body as { id: string; startedAt: number }[];
  const last = listed.sort((a, b) => b.startedAt - a.startedAt || (a.id < b.id ? -1 : 1)).at(-1)!.id;
  await expect(async () => {
    await page.locator('.session-rows .vlist').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await expect(page.locator(`[data-session="${last}"]`)).toBeInViewport({ timeout: 1000 });
  }).toPass({ timeout: 20_000 });
  await page.getByLabel('Filter sessions').fill('s0500');
  await expect(rows).toHaveCount(1);
});

test('spawn jobs show above the session list, however long it is', async ({ page }) => {
  await withSpawnRig(async ({ daemon }) => {
    await manySessions(daemon, 60);
    await signIn(page, daemon.base);
    const r = await daemon.api('POST', '/api/spawn', { repo: 'group/missing', branch: '' });
    expect(r.status).toBe(201);
    const job = page.locator('.side .job', { hasText: 'group/missing' });
    await expect(job.getByTestId('job-state')).toHaveText('error');
    await expect(job).toBeInViewport();
    const jobBox = (await job.boundingBox())!;
    const listBox = (await page.locator('.sessions-head').boundingBox())!;
    expect(jobBox.y + jobBox.height).toBeLessThanOrEqual(listBox.y + 1);
  });
});

test('offline sessions are forgotten in bulk, by selection', async ({ page, daemon }) => {
  for (const id of ['old-1', 'old-2', 'old-3']) {
    const a = await Agent.connect(daemon, id, { name: id });
    a.bye();
  }
  await Agent.connect(daemon, 'live', { name: 'live' });
  await signIn(page, daemon.base);
  await expect(page.locator('[data-session="old-3"] .pill')).toHaveText('offline');
  await page.getByRole('button', { name: 'Select' }).click();
  await expect(page.getByLabel('Select live')).toBeDisabled(); // online: cannot be forgotten
  await page.getByLabel('Select old-1').check();
  await page.getByLabel('Select old-3').check();
  await expect(page.getByTestId('picked')).toHaveText('2 selected');
  await page.getByRole('button', { name: 'Forget selected' }).click();
  await expect(page.getByText('Forget these 2 sessions and their events?')).toBeVisible();
  await page.getByRole('button', { name: 'Forget', exact: true }).click();
  await expect(page.getByTestId('forget-result')).toHaveText('2 forgotten.');
  await expect(page.locator('[data-session]')).toHaveCount(2);
  await expect(page.locator('[data-session="old-2"]')).toBeVisible();
  expect((await daemon.api('GET', '/api/sessions')).body.map((s: { id: string }) => s.id).sort()).toEqual(['live', 'old-2']);
});

test('"older than" picks the offline sessions whose last event is older', async ({ page, daemon }) => {
  const day = 86_400_000;
  for (const [id, age] of [['month-old', 30 * day], ['week-old', 8 * day], ['yesterday', day]] as const) {
    const a = await Agent.connect(daemon, id, { name: id });
    a.event('message', { role: 'user', text: 'work' }, Date.now() - age);
    await daemon.waitStored(id, 1);
    a.bye();
  }
  await signIn(page, daemon.base);
  await expect(page.locator('[data-session="yesterday"] .pill')).toHaveText('offline');
  await page.getByRole('button', { name: 'Select' }).click();
  await page.getByLabel('Offline, last event older than').selectOption({ label: '7 days' });
  await page.getByRole('button', { name: 'Select them' }).click();
  await expect(page.getByLabel('Select month-old')).toBeChecked();
  await expect(page.getByLabel('Select week-old')).toBeChecked();
  await expect(page.getByLabel('Select yesterday')).not.toBeChecked();
  await page.getByRole('button', { name: 'Forget selected' }).click();
  await page.getByRole('button', { name: 'Forget', exact: true }).click();
  await expect(page.getByTestId('forget-result')).toHaveText('2 forgotten.');
  await expect(page.locator('[data-session]')).toHaveCount(1);
});

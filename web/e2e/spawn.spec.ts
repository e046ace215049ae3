import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Agent, Daemon, FakeServer, screenshotDir, withSpawnRig, writeProjects } from './harness';
import { expect, signIn, test } from './fixtures';

const glToken = 'glpat-e2e-0123456789';
const projects = [
  'platform/api-gateway', 'platform/velk', 'web/storefront', 'web/design-system',
  'tools/velk-cli', 'data/ingest/pipeline', 'ops/terraform-modules',
];

test.describe('GitLab account', () => {
  let gitlab: FakeServer;
  let dir: string;

  test.beforeAll(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'velk-gl-'));
    gitlab = await new FakeServer('fake_gitlab.py', [
      '--token', glToken, '--username', 'ada', '--projects-json', writeProjects(dir, projects),
    ]).start();
  });
  test.afterAll(async () => {
    await gitlab?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('connect, pick a repository from the filtered list, disconnect', async ({ page }) => {
    const daemon = await new Daemon().start({ env: { GITLAB_BASE_URL: gitlab.base } });
    try {
      await signIn(page, daemon.base);
      await page.getByRole('button', { name: 'New session' }).click();
      const dialog = page.getByRole('dialog', { name: 'New session' });
      await expect(dialog.getByText(`for ${gitlab.base}`)).toBeVisible();
      const tokenField = dialog.getByLabel(/GitLab personal access token/);

      // GitLab refuses the token: said in words, the daemon's own below, and nothing connected.
      await tokenField.fill('glpat-wrong');
      await dialog.getByRole('button', { name: 'Connect' }).click();
      await expect(dialog.getByRole('alert')).toContainText('GitLab refused the token.');
      await expect(dialog.getByRole('alert').locator('.detail')).toHaveText('gitlab /api/v4/user returned 401');
      await expect(tokenField).toBeVisible();

      await tokenField.fill(glToken);
      await tokenField.press('Enter');
      await expect(dialog.getByTestId('gitlab-user')).toHaveText('ada');
      await expect(dialog.getByRole('alert')).toHaveCount(0);
      const list = dialog.getByTestId('repo-list');
      await expect(list.locator('.repo-path')).toHaveText(projects);

      await dialog.getByLabel('Repository').fill('web/');
      await expect(list.locator('.repo-path')).toHaveText(['web/storefront', 'web/design-system']);
      await list.getByRole('button', { name: /web\/design-system/ }).click();
      await expect(dialog.getByLabel('Repository')).toHaveValue('web/design-system');
      await expect(dialog.getByLabel('Branch')).toHaveValue('main');
      await dialog.getByLabel('Repository').fill('ingest');
      await list.getByRole('button', { name: /data\/ingest\/pipeline/ }).click();
      await expect(dialog.getByLabel('Branch')).toHaveValue('develop');
      await dialog.getByLabel('Repository').fill('');
      await expect(list.locator('.repo-path')).toHaveCount(projects.length);
      await page.mouse.move(0, 0); // no row hovered in the picture
      await page.screenshot({ path: path.join(screenshotDir, 'spawn-dialog.png') });

      // The account is the daemon's, not the page's: a new page finds it connected.
      await page.reload();
      await page.getByRole('button', { name: 'New session' }).click();
      await expect(dialog.getByTestId('gitlab-user')).toHaveText('ada');

      await dialog.getByRole('button', { name: 'Disconnect' }).click();
      await expect(tokenField).toBeVisible();
      await expect(list).toHaveCount(0);
      expect((await daemon.api('GET', '/api/gitlab/status')).body).toEqual({ baseUrl: gitlab.base, connected: false });
    } finally {
      await daemon.stop();
    }
  });
});

test('a spawn that the daemon cannot carry out shows its error', async ({ page, daemon }) => {
  await signIn(page, daemon.base);
  await page.getByRole('button', { name: 'New session' }).click();
  const dialog = page.getByRole('dialog', { name: 'New session' });
  const repo = dialog.getByLabel('Repository');
  for (const bad of ['not a path', 'project', 'group/', '/group/project', 'group//project']) {
    await repo.fill(bad);
    await expect(dialog.getByRole('button', { name: 'Spawn' })).toBeDisabled();
  }
  await repo.fill('group/project');
  await dialog.getByLabel('Branch').fill('main');
  await dialog.getByRole('button', { name: 'Spawn' }).click();
  // No Docker Engine is reachable from this daemon, so no job was made either.
  await expect(dialog.getByRole('alert')).toContainText('docker unavailable: ');
  await expect(dialog.getByText('None yet.')).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
});

test("the spawn dialog shows the Docker Engine's state before Spawn", async ({ page }) => {
  await withSpawnRig(async ({ rig, daemon }) => {
    await signIn(page, daemon.base);
    await page.getByRole('button', { name: 'New session' }).click();
    const dialog = page.getByRole('dialog', { name: 'New session' });
    await expect(dialog.getByTestId('engine-state')).toHaveText('Docker Engine: ready');
    await dialog.getByRole('button', { name: 'Close' }).click();

    await rig.engine!.stop(); // the Engine goes away
    await page.getByRole('button', { name: 'New session' }).click();
    await expect(dialog.getByTestId('engine-state')).toContainText('Docker Engine: not reachable, so a spawn will fail: ');
    await expect(dialog.getByTestId('engine-state')).toContainText(rig.engine!.socket);
  });
});

test('a repository path the daemon would refuse says why, beside the field', async ({ page, daemon }) => {
  await signIn(page, daemon.base);
  await page.getByRole('button', { name: 'New session' }).click();
  const dialog = page.getByRole('dialog', { name: 'New session' });
  const repo = dialog.getByLabel('Repository');
  await repo.fill('https://gitlab.example/group/app');
  await expect(repo).toHaveAttribute('aria-invalid', 'true');
  await expect(repo).toHaveAccessibleDescription(/not an address: group\/project/);
  await expect(dialog.getByTestId('repo-problem')).toHaveText('Give the path within GitLab, not an address: group/project.');
  await repo.fill('app');
  await expect(dialog.getByTestId('repo-problem')).toHaveText('Give the group too: group/project (subgroups as group/sub/project).');
  await repo.fill('group/app');
  await expect(dialog.getByTestId('repo-problem')).toHaveCount(0);
  await expect(repo).toHaveAttribute('aria-invalid', 'false');
  await expect(dialog.getByRole('button', { name: 'Spawn' })).toBeEnabled();
});

test('spawn jobs go through their states; a spawned session opens, and its container is removed', async ({ page }) => {
  await withSpawnRig(async ({ rig, daemon }) => {
    // Every job list the page is sent, in order: each change of a job is one message.
    const seen: { sessionId?: string; repo: string; state: string }[][] = [];
    page.on('websocket', (ws) => ws.on('framereceived', (f) => {
      try {
        const msg = JSON.parse(String(f.payload));
        if (msg.type === 'spawn_status') seen.push(msg.jobs);
      } catch {
        // not JSON: not ours
      }
    }));
    await signIn(page, daemon.base);
    await page.getByRole('button', { name: 'New session' }).click();
    const dialog = page.getByRole('dialog', { name: 'New session' });
    const repo = dialog.getByLabel('Repository');
    const spawn = dialog.getByRole('button', { name: 'Spawn' });

    // A repository that the git server does not have: the checkout fails, and the job says why.
    await repo.fill('group/missing');
    await spawn.click();
    await expect(dialog.getByRole('status')).toContainText('Spawn started');
    const missing = dialog.locator('.job', { hasText: 'group/missing' });
    await expect(missing.getByTestId('job-state')).toHaveText('error');
    await expect(missing.locator('.job-msg')).toContainText('git clone group/missing');
    await expect(missing.locator('.steps')).toHaveCount(0);

    await repo.fill('group/app');
    await dialog.getByLabel('Branch').fill('main');
    await spawn.click();
    await expect(dialog.getByRole('status')).toContainText('Spawn started');
    const job = dialog.locator('.job', { hasText: 'group/app' });
    await expect(job.getByTestId('job-state')).toHaveText('building');
    await expect(job.locator('.steps li.done')).toHaveText(['cloning']);
    await expect(job.locator('.steps li.now')).toHaveText('building');
    // Newest first, and a job under way is also shown beside the session list.
    await expect(dialog.locator('.job .repo-path')).toHaveText(['group/app', 'group/missing']);
    await expect(page.locator('.side .job', { hasText: 'group/app' })).toHaveText(/group\/app.*building/);
    await page.screenshot({ path: path.join(screenshotDir, 'spawn-job.png') });

    await rig.release();
    await expect(job.getByTestId('job-state')).toHaveText('running');
    await expect(job.locator('.steps li.done')).toHaveText(['cloning', 'building', 'creating']);
    await expect(job.locator('.job-ids')).toContainText(/container [0-9a-f]{12}/);
    // Running, but its agent has not connected yet: no Open until it has.
    await expect(job.getByTestId('job-waiting')).toBeVisible();
    await expect(job.getByRole('button', { name: 'Open' })).toHaveCount(0);
    const sessionId = (await job.getAttribute('data-job'))!;
    const states = seen.map((jobs) => jobs.find((j) => j.sessionId === sessionId)?.state).filter(Boolean);
    // A browser has one spawn status waiting at most, the newest: states that follow each other
    // within one flush arrive as the last of them, but always in order and ending in running.
    const order = ['cloning', 'building', 'creating', 'running'];
    const distinct = states.filter((s, i) => i === 0 || states[i - 1] !== s);
    // A clone done within one flush (40 ms) arrives as "building" already; the build is held
    // until released, so "building" always arrives as a message of its own.
    expect(['cloning', 'building']).toContain(distinct[0]);
    expect(distinct).toContain('building');
    expect(distinct.at(-1)).toBe('running');
    expect(distinct.every((s, i) => i === 0 || order.indexOf(s!) > order.indexOf(distinct[i - 1]!))).toBe(true);

    // The agent in the container connects back under the job's session; the job then opens it.
    const agent = await Agent.connect(daemon, sessionId, { repo: 'group/app', cwd: '/workspace/app' });
    await job.getByRole('button', { name: 'Open' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(page).toHaveURL(new RegExp(`#/s/${sessionId}$`));
    await expect(page.getByTestId('session-state')).toHaveText('idle');
    agent.message('assistant', 'Checked out group/app.');
    await expect(page.locator('.vlist .msg-text')).toHaveText(['Checked out group/app.']);

    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Remove container' }).click();
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await expect(page.getByRole('status').filter({ hasText: 'Container stopped and removed.' })).toBeVisible();
    await page.getByRole('button', { name: 'New session' }).click();
    await expect(job.getByTestId('job-state')).toHaveText('error');
    await expect(job.locator('.job-msg')).toHaveText('container removed');
    await page.keyboard.press('Escape');

    // A second removal finds no container record left.
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Remove container' }).click();
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await expect(page.locator('.pane').getByRole('alert')).toHaveText(/This session has no container\./);
    agent.close();
  });
});

test('a session that has no container is not offered "Remove container"', async ({ page, daemon }) => {
  // Not spawned by the daemon: no repository, no job. (A removal the daemon refuses because the
  // record is gone is shown above, after the second removal.)
  await Agent.connect(daemon, 'plain', { name: 'plain' });
  await signIn(page, daemon.base, '#/s/plain');
  await page.getByRole('button', { name: 'More actions' }).click();
  await expect(page.getByRole('menuitem', { name: 'Forget session' })).toBeDisabled();
  await expect(page.getByRole('menuitem', { name: 'Remove container' })).toHaveCount(0);
});

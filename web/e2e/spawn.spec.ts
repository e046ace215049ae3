import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Daemon, FakeEngine, FakeServer, makeBareRepo, screenshotDir, writeProjects } from './harness';
import { expect, signIn, test } from './fixtures';

const glToken = 'glpat-e2e-0123456789';
const projects = [
  'platform/api-gateway', 'platform/velk', 'web/storefront', 'web/design-system',
  'tools/velk-cli', 'data/ingest/pipeline', 'ops/terraform-modules',
];

/** Skips the test while the daemon lacks an endpoint (others are adding it in parallel). */
async function needEndpoint(daemon: Daemon, p: string): Promise<void> {
  const r = await daemon.api('GET', p);
  test.skip(r.status === 404, `GET ${p} answers 404: this velkd has no such endpoint yet`);
}

test.describe('GitLab account', () => {
  let gitlab: FakeServer;
  let dir: string;

  test.beforeAll(async () => {
    test.skip(!FakeServer.available('fake_gitlab.py'), 'tests/fakes/fake_gitlab.py is not in this checkout');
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
      if ((await daemon.api('GET', '/api/gitlab/status')).status === 404) {
        // Without the GitLab endpoints the dialog offers a typed path only; picture that.
        await expect(dialog.getByText('GitLab is not available on this daemon.')).toBeVisible();
        await dialog.getByLabel('Repository').fill('platform/velk');
        await dialog.getByLabel('Branch').fill('main');
        await page.screenshot({ path: path.join(screenshotDir, 'spawn-dialog.png') });
        await needEndpoint(daemon, '/api/gitlab/status');
      }
      const tokenField = dialog.getByLabel(/GitLab personal access token/);

      await tokenField.fill('glpat-wrong');
      await dialog.getByRole('button', { name: 'Connect' }).click();
      await expect(dialog.getByRole('alert')).toContainText('/api/v4/user');

      await tokenField.fill(glToken);
      await tokenField.press('Enter');
      await expect(dialog.getByTestId('gitlab-user')).toHaveText('ada');
      const list = dialog.getByTestId('repo-list');
      await expect(list.locator('.repo-path')).toHaveText(projects);

      await dialog.getByLabel('Repository').fill('web/');
      await expect(list.locator('.repo-path')).toHaveText(['web/storefront', 'web/design-system']);
      await list.getByRole('button', { name: /web\/design-system/ }).click();
      await expect(dialog.getByLabel('Repository')).toHaveValue('web/design-system');
      await expect(dialog.getByLabel('Branch')).toHaveValue('main');
      await dialog.getByLabel('Repository').fill('');
      await page.screenshot({ path: path.join(screenshotDir, 'spawn-dialog.png') });

      await dialog.getByRole('button', { name: 'Disconnect' }).click();
      await expect(tokenField).toBeVisible();
      await expect(list).toHaveCount(0);
    } finally {
      await daemon.stop();
    }
  });
});

test('a spawn that the daemon cannot carry out shows its error', async ({ page, daemon }) => {
  await needEndpoint(daemon, '/api/spawn/status');
  await signIn(page, daemon.base);
  await page.getByRole('button', { name: 'New session' }).click();
  const dialog = page.getByRole('dialog', { name: 'New session' });
  const repo = dialog.getByLabel('Repository');
  await repo.fill('not a path');
  await expect(dialog.getByRole('button', { name: 'Spawn' })).toBeDisabled();
  await repo.fill('group/project');
  await dialog.getByLabel('Branch').fill('main');
  await dialog.getByRole('button', { name: 'Spawn' }).click();
  // No Docker Engine is reachable from this daemon.
  await expect(dialog.getByRole('alert')).toContainText('docker unavailable: ');
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
});

test.describe('spawn jobs', () => {
  test.skip(!FakeServer.available('fake_engine.py'), 'tests/fakes/fake_engine.py (the fake Docker Engine) is not in this checkout yet');

  test('a job goes through its states to running, and its container can be removed', async ({ page }) => {
    const dir = mkdtempSync(path.join(tmpdir(), 'velk-spawn-'));
    makeBareRepo(path.join(dir, 'git'), 'group/app');
    const git = await new FakeServer('git_http_server.py', ['--root', path.join(dir, 'git')]).start();
    // The worker image is there; volumes and containers come from the fake's own model.
    const engine = await new FakeEngine(path.join(dir, 'docker.sock'), {
      routes: [{ method: 'GET', path: '/images/json', body: [{ Id: `sha256:${'1'.repeat(64)}`, RepoTags: ['velk-worker:latest'] }] }],
    }).start();
    const daemon = await new Daemon().start({
      env: { DOCKER_HOST: `unix://${engine.socket}`, GITLAB_BASE_URL: git.base, VELK_CONTAINER_NETWORK: 'velk-e2e' },
    });
    try {
      await needEndpoint(daemon, '/api/spawn/status');
      // Every job list the page is sent, in order: each change of a job is one message.
      const seen: { sessionId?: string; state: string }[][] = [];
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
      await dialog.getByLabel('Repository').fill('group/app');
      await dialog.getByLabel('Branch').fill('main');
      await dialog.getByRole('button', { name: 'Spawn' }).click();
      await expect(dialog.getByRole('status')).toContainText('Spawn started');
      const job = dialog.locator('.job').first();
      await expect(job.getByTestId('job-state')).toHaveText('running');
      await expect(job.locator('.steps li.done')).toHaveText(['cloning', 'building', 'creating']);
      await expect(job.locator('.job-ids')).toContainText('container ');
      await page.screenshot({ path: path.join(screenshotDir, 'spawn-job.png') });
      const sessionId = (await job.getAttribute('data-job'))!;
      const states = seen.map((jobs) => jobs.find((j) => j.sessionId === sessionId)?.state).filter(Boolean);
      expect(states).toEqual(['cloning', 'building', 'creating', 'running']);

      await page.keyboard.press('Escape');
      await page.goto(`${daemon.base}/#/s/${sessionId}`);
      await page.getByRole('button', { name: 'Remove container' }).click();
      await page.getByRole('button', { name: 'Remove', exact: true }).click();
      await expect(page.getByRole('status').filter({ hasText: 'Container stopped and removed.' })).toBeVisible();
      await page.getByRole('button', { name: 'New session' }).click();
      await expect(job.getByTestId('job-state')).toHaveText('error');
      await expect(job.locator('.job-msg')).toHaveText('container removed');
    } finally {
      await daemon.stop();
      await engine.stop();
      await git.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

test('removing the container of a session that has none says so', async ({ page, daemon }) => {
  await needEndpoint(daemon, '/api/spawn/status');
  await signIn(page, daemon.base, '#/s/nobody');
  await page.getByRole('button', { name: 'Remove container' }).click();
  await page.getByRole('button', { name: 'Remove', exact: true }).click();
  await expect(page.getByRole('alert')).toHaveText(/This session has no container\./);
});

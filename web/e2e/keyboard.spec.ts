// The page by keyboard alone.
import { Agent } from './harness';
import { expect, signIn, test } from './fixtures';

/** Three sessions started a minute apart: the list shows the newest first (c, b, a). */
async function threeSessions(daemon: import('./harness').Daemon): Promise<Agent[]> {
  const agents: Agent[] = [];
  for (const [i, id] of ['a', 'b', 'c'].entries()) {
    const a = await Agent.connect(daemon, id, { name: `session ${id}` });
    a.sendRaw({ type: 'session_info', sessionId: id, seq: 0, ts: Date.now(), v: 1, session: { id, name: `session ${id}`, cwd: '/w', model: 'm', provider: 'p', agent: true, repo: null, startedAt: 1_000_000 + i * 60_000 } });
    agents.push(a);
  }
  return agents;
}

test('j/k and Alt+Down/Up move between the sessions in the list', async ({ page, daemon }) => {
  await threeSessions(daemon);
  await signIn(page, daemon.base);
  await expect(page.locator('[data-session]')).toHaveCount(3);
  await expect(page.locator('[data-session] .name')).toHaveText(['session c', 'session b', 'session a']);
  const log = page.getByRole('log', { name: 'Session events' });
  const box = page.getByLabel('Prompt', { exact: true });
  await page.keyboard.press('j');
  await expect(page).toHaveURL(/#\/s\/c$/);
  await expect(box).toBeFocused(); // an opened session puts the focus in its prompt box
  await log.focus();
  await page.keyboard.press('j');
  await expect(page).toHaveURL(/#\/s\/b$/);
  // In the prompt box j is a letter; Alt+arrows move from there too.
  await expect(box).toBeFocused();
  await box.press('j');
  await expect(box).toHaveValue('j');
  await expect(page).toHaveURL(/#\/s\/b$/);
  await box.press('Alt+ArrowDown');
  await expect(page).toHaveURL(/#\/s\/a$/);
  await page.keyboard.press('Alt+ArrowDown'); // the last stays
  await expect(page).toHaveURL(/#\/s\/a$/);
  await page.keyboard.press('Alt+ArrowUp');
  await expect(page).toHaveURL(/#\/s\/b$/);
  await expect(box).toBeFocused();
  await log.focus();
  await page.keyboard.press('k');
  await expect(page).toHaveURL(/#\/s\/c$/);
});

test('Ctrl+K opens a switcher that finds a session by a word and opens it', async ({ page, daemon }) => {
  await Agent.connect(daemon, 's-api', { name: 'Fix retry', repo: 'platform/api' });
  await Agent.connect(daemon, 's-web', { name: 'Copy edits', repo: 'web/storefront' });
  await signIn(page, daemon.base);
  await expect(page.locator('[data-session]')).toHaveCount(2);
  await page.keyboard.press('Control+k');
  const dialog = page.getByRole('dialog', { name: 'Switch to a session' });
  const box = dialog.getByRole('combobox', { name: 'Find a session' });
  await expect(box).toBeFocused();
  await box.fill('storefront');
  await expect(dialog.getByRole('option')).toHaveText([/Copy edits/]);
  await box.press('Enter');
  await expect(dialog).toHaveCount(0);
  await expect(page).toHaveURL(/#\/s\/s-web$/);

  await page.keyboard.press('Control+k');
  await box.fill('');
  await expect(dialog.getByRole('option')).toHaveCount(2);
  await box.press('ArrowDown');
  await expect(dialog.getByRole('option', { selected: true })).toHaveText(/Fix retry/);
  await box.press('Enter');
  await expect(page).toHaveURL(/#\/s\/s-api$/);
  await page.keyboard.press('Control+k');
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
});

test('Esc asks before it aborts the run, and Esc again keeps it running', async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 'run', { name: 'runner' });
  agent.event('status', { state: 'running' });
  await signIn(page, daemon.base, '#/s/run');
  await expect(page.getByTestId('session-state')).toHaveText('running');
  const box = page.getByLabel('Prompt', { exact: true });
  await expect(box).toBeFocused();
  await page.keyboard.press('Escape');
  const confirm = page.getByTestId('confirm-abort');
  await expect(confirm).toContainText('Abort the run?');
  await expect(confirm.getByRole('button', { name: 'Abort the run' })).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(confirm).toHaveCount(0);
  await expect(box).toBeFocused();

  await page.keyboard.press('Escape');
  await expect(confirm.getByRole('button', { name: 'Abort the run' })).toBeFocused();
  await page.keyboard.press('Enter');
  await agent.next((m) => m.type === 'abort');
  await expect(page.getByRole('status').filter({ hasText: 'Abort sent.' })).toBeVisible();
  expect(agent.received.filter((m) => m.type === 'abort')).toHaveLength(0); // one abort, taken above
});

test('Up in an empty prompt box brings back the last prompt', async ({ page, daemon }) => {
  const agent = await Agent.connect(daemon, 'again', { name: 'again' });
  agent.message('user', 'run the linter');
  await signIn(page, daemon.base, '#/s/again');
  await expect(page.locator('.vlist .msg-user .msg-text')).toHaveText(['run the linter']);
  const box = page.getByLabel('Prompt', { exact: true });
  await box.press('ArrowUp');
  await expect(box).toHaveValue('run the linter'); // the session's last, before this page sent any
  await box.fill('run the tests');
  await box.press('Enter');
  await agent.next((m) => m.type === 'prompt');
  await expect(box).toHaveValue('');
  await box.press('ArrowUp');
  await expect(box).toHaveValue('run the tests');
  await box.press('ArrowUp'); // not empty now: the caret moves, nothing is replaced
  await expect(box).toHaveValue('run the tests');
});

test('the session list is one stop for Tab: arrows move in it, Tab goes on to the prompt', async ({ page, daemon }) => {
  await threeSessions(daemon);
  await signIn(page, daemon.base, '#/s/b');
  await expect(page.locator('[data-session]')).toHaveCount(3);
  await page.getByRole('button', { name: 'Select' }).focus();
  await page.keyboard.press('Tab');
  await expect(page.locator('[data-session="b"]')).toBeFocused(); // the open one holds the stop
  await page.keyboard.press('ArrowDown');
  await expect(page.locator('[data-session="a"]')).toBeFocused();
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await expect(page.locator('[data-session="c"]')).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(page.getByLabel('Prompt', { exact: true })).toBeFocused();
  await page.keyboard.press('Shift+Tab');
  await expect(page.locator('[data-session="c"]')).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(page).toHaveURL(/#\/s\/c$/);
});

test('a skip link is the first stop and leads to the prompt', async ({ page, daemon }) => {
  await Agent.connect(daemon, 'skip', { name: 'skip' });
  await signIn(page, daemon.base, '#/s/skip');
  // Before the top bar's first link in the order of Tab.
  await page.getByRole('banner').getByRole('link', { name: 'velk' }).focus();
  await page.keyboard.press('Shift+Tab');
  const skip = page.getByRole('link', { name: 'Skip to the prompt' });
  await expect(skip).toBeFocused();
  await expect(skip).toBeInViewport();
  await page.keyboard.press('Enter');
  await expect(page.getByLabel('Prompt', { exact: true })).toBeFocused();
  await expect(page).toHaveURL(/#\/s\/skip$/);
});

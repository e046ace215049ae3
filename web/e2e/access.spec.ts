// What the pages are to someone with a keyboard, a screen reader, low vision or a phone.
import { Agent } from './harness';
import { seriousViolations } from './axe';
import { expect, signIn, test } from './fixtures';

/** A session with something of every kind on screen. */
async function busySession(daemon: import('./harness').Daemon): Promise<Agent> {
  const a = await Agent.connect(daemon, 'busy', { name: 'Fix flaky retry test', repo: 'platform/api', cwd: '/workspace/api' });
  a.message('user', 'The retry test fails one run in twenty. Find out why.');
  a.event('status', { state: 'running' });
  a.event('tool_call', { toolCallId: 'x1', name: 'bash', input: { command: 'go test ./retry -count=50' } });
  a.event('tool_result', { toolCallId: 'x1', output: '--- FAIL: TestBackoff (0.21s)\n[exit status 1]', isError: true });
  a.event('tool_call', { toolCallId: 'x2', name: 'edit_file', input: { path: 'retry/backoff_test.go', old_text: 'time.Now()', new_text: 'clock.Now()' } });
  a.event('tool_result', { toolCallId: 'x2', output: 'applied', isError: false });
  a.message('assistant', 'The test measures **wall-clock** time.\n\n```go\nfunc TestBackoff(t *testing.T) { clock := fake.NewClock(); retry.Run(clock, 4) }\n```\n\nSee [the docs](https://example.com).');
  a.event('status', { state: 'done', exitCode: 0 });
  await Agent.connect(daemon, 'other', { name: 'Port config loader', repo: 'tools/cli' }).then((o) => o.bye());
  await daemon.waitStored('busy', 8);
  return a;
}

for (const scheme of ['light', 'dark'] as const) {
  test(`axe-core finds nothing serious on the list, a session and the spawn dialog (${scheme})`, async ({ page, daemon }) => {
    await busySession(daemon);
    await page.emulateMedia({ colorScheme: scheme });
    await signIn(page, daemon.base, '#/s/busy');
    await expect(page.locator('.vlist .msg-assistant strong')).toHaveText('wall-clock');
    await page.locator('.fold.tool', { hasText: 'edit_file' }).getByRole('button').first().click();
    await expect(page.locator('.diff .add')).toHaveText(['+ clock.Now()']);
    expect(await seriousViolations(page)).toEqual([]);

    await page.getByRole('button', { name: 'New session' }).click();
    await expect(page.getByRole('dialog', { name: 'New session' }).getByText('None yet.')).toBeVisible();
    expect(await seriousViolations(page)).toEqual([]);
  });
}

test('axe-core finds nothing serious on an empty daemon, in the switcher and while selecting', async ({ page, daemon }) => {
  await signIn(page, daemon.base);
  await expect(page.getByTestId('connect-command')).toBeVisible();
  expect(await seriousViolations(page)).toEqual([]);

  await busySession(daemon);
  await expect(page.locator('[data-session]')).toHaveCount(2);
  await page.getByRole('button', { name: 'Select' }).click();
  await page.getByLabel('Select Port config loader').check();
  expect(await seriousViolations(page)).toEqual([]);

  await page.keyboard.press('Control+k');
  await expect(page.getByRole('combobox', { name: 'Find a session' })).toBeFocused();
  expect(await seriousViolations(page)).toEqual([]);
});

/**
 * What is on screen of every control, pill, badge and code block, clipped by the boxes that
 * scroll or hide what leaves them: pairs that overlap, and buttons under 24 px.
 */
async function layoutFaults(page: import('@playwright/test').Page): Promise<string[]> {
  return page.evaluate(() => {
    const shown = (el: Element): DOMRect | null => {
      const r = el.getBoundingClientRect();
      let left = r.left, top = r.top, right = r.right, bottom = r.bottom;
      for (let p = el.parentElement; p !== null; p = p.parentElement) {
        const cs = getComputedStyle(p);
        if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
        const c = p.getBoundingClientRect();
        left = Math.max(left, c.left); top = Math.max(top, c.top);
        right = Math.min(right, c.right); bottom = Math.min(bottom, c.bottom);
      }
      left = Math.max(left, 0); top = Math.max(top, 0);
      right = Math.min(right, innerWidth); bottom = Math.min(bottom, innerHeight);
      if (right - left < 1 || bottom - top < 1 || getComputedStyle(el).visibility === 'hidden') return null;
      return new DOMRect(left, top, right - left, bottom - top);
    };
    const name = (el: Element) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''}` +
      `${el.getAttribute('aria-label') ? `[${el.getAttribute('aria-label')}]` : ''} "${(el.textContent ?? '').trim().slice(0, 20)}"`;
    // A modal dialog covers the page: what is behind it does not count.
    const root = document.querySelector('dialog[open]') ?? document;
    const els = Array.from(root.querySelectorAll('button, a[href], input, textarea, select, .pill, .badge, pre.code > code'))
      .map((el) => ({ el, r: shown(el) })).filter((x): x is { el: Element; r: DOMRect } => x.r !== null);
    const faults: string[] = [];
    for (const { el } of els) {
      if (el.tagName === 'BUTTON' && el.getBoundingClientRect().height < 24) faults.push(`${name(el)} is ${el.getBoundingClientRect().height} px tall`);
    }
    for (let i = 0; i < els.length; i++) {
      for (let j = i + 1; j < els.length; j++) {
        const a = els[i], b = els[j];
        if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
        const w = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
        const h = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
        if (w > 1 && h > 1) faults.push(`${name(a.el)} overlaps ${name(b.el)}`);
      }
    }
    return faults;
  });
}

test('on a phone nothing overlaps and every button is at least 24 px tall', async ({ page, daemon }) => {
  await busySession(daemon);
  await page.setViewportSize({ width: 390, height: 760 });
  await signIn(page, daemon.base);
  await expect(page.locator('[data-session="busy"]')).toBeVisible();
  expect(await layoutFaults(page)).toEqual([]);

  await page.locator('[data-session="busy"]').click();
  await expect(page.locator('.vlist .msg-assistant strong')).toHaveText('wall-clock');
  await page.locator('.fold.tool', { hasText: 'go test' }).getByRole('button').first().click();
  await expect(page.locator('.fold-body pre.err')).toContainText('[exit status 1]');
  expect(await layoutFaults(page)).toEqual([]);

  await page.getByRole('button', { name: 'New session' }).click();
  await expect(page.getByRole('dialog', { name: 'New session' }).getByText('None yet.')).toBeVisible();
  expect(await layoutFaults(page)).toEqual([]);
});

import { test as base, expect } from '@playwright/test';
import type { Page } from '@playwright/test';
import { Daemon, TOKEN } from './harness';

export { expect };

/** Every test gets its own daemon; its log is attached when the test fails. */
export const test = base.extend<{ daemon: Daemon; daemonEnv: Record<string, string> }>({
  daemonEnv: [{}, { option: true }],
  daemon: async ({ daemonEnv }, use, testInfo) => {
    const d = await new Daemon().start({ env: daemonEnv });
    try {
      await use(d);
    } finally {
      if (testInfo.status !== testInfo.expectedStatus) {
        await testInfo.attach('velkd.log', { body: d.log(), contentType: 'text/plain' });
      }
      await d.stop();
    }
  },
});

/** Opens the UI signed in, through the address's one-time token. */
export async function signIn(page: Page, base: string, hash = ''): Promise<void> {
  await page.goto(`${base}/?token=${encodeURIComponent(TOKEN)}${hash}`);
  await expect(page.getByTestId('conn')).toHaveText('Live');
}

/** The texts of the messages on screen, top to bottom. */
export async function messageTexts(page: Page): Promise<string[]> {
  // Markdown ends a paragraph with a line break; the text is what counts.
  return (await page.locator('.vlist .msg .msg-text').allTextContents()).map((t) => t.trim());
}

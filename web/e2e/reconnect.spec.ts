import { Agent, Relay } from './harness';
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

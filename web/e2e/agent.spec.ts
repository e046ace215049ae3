// What velk-agent itself sends, as the page shows it: the real agent against a scripted model.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { ModelAgent } from './harness';
import { expect, signIn, test } from './fixtures';

test("velk-agent's own edit shows as a diff with its line counts", async ({ page, daemon }) => {
  const agent = await new ModelAgent(daemon, 'own-edit', [
    { tools: [{ name: 'edit_file', id: 'e1', arguments: { path: 'notes.txt', old_text: 'one\ntwo', new_text: 'uno\ndos' } }] },
    { text: 'Both lines are in Spanish now.' },
  ]);
  try {
    await agent.start();
    writeFileSync(path.join(agent.work, 'notes.txt'), 'one\ntwo\nthree\n');
    await signIn(page, daemon.base, '#/s/own-edit');
    await page.getByLabel('Prompt').fill('translate the first two lines');
    await page.getByLabel('Prompt').press('Enter');
    await expect(page.locator('.vlist .msg-assistant .msg-text')).toHaveText('Both lines are in Spanish now.');

    const edit = page.locator('.fold.tool', { hasText: 'edit_file' });
    await expect(edit.locator('.tool-arg')).toHaveText('notes.txt (−2 +2)');
    await edit.getByRole('button').first().click();
    await expect(edit.locator('.diff .del')).toHaveText(['- one', '- two']);
    await expect(edit.locator('.diff .add')).toHaveText(['+ uno', '+ dos']);
  } finally {
    await agent.stop();
  }
});

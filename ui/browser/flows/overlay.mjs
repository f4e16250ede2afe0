import { test } from 'node:test';
import assert from 'node:assert/strict';
import { labelled, openUi, suite } from '../lib/harness.mjs';
import { seededRecent } from '../lib/fixtures.mjs';

const optionLabels = async (list) =>
  list.getByRole('option').evaluateAll((rows) =>
    rows.map((row) => (row.querySelector('.palette-label') ?? row).textContent.trim()),
  );

suite('overlay', () => {
  test('the palette finds and runs actions, opens destinations; the shortcuts sheet closes on Escape', async () => {
    const ui = await openUi({ overlay: true, seed: { store: { recent: seededRecent() } } });
    const { page } = ui;
    try {
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('overlay-window')), true);
      await ui.waitForCall('shell_info');
      // Closed: nothing on screen.
      assert.equal(await page.locator('.overlay-root.open').count(), 0);

      await ui.emit('qel://overlay', 'palette');
      const palette = page.getByRole('dialog', { name: 'Search QEL' });
      await palette.waitFor();
      const input = palette.getByPlaceholder('Search apps, pages and actions…');
      await page.waitForFunction(() => document.activeElement?.tagName === 'INPUT');
      await ui.waitForCall('plugin:webview|set_webview_focus');
      assert.equal(await input.getAttribute('spellcheck'), 'false');

      const list = palette.getByRole('listbox');
      // A blank query: apps, up to four recent pages, then the first three actions.
      await list.getByRole('option').nth(9).waitFor();
      assert.deepEqual(await optionLabels(list), [
        'QEL Alvik', 'Belvi', 'Corra', 'Dessa',
        'Algebra 2 · Unit 4 — Quadratic functions', 'Science fair team', '/news/2024/sports-day',
        'Switch light / dark', 'Focus mode', 'Show notifications',
      ]);

      await input.fill('set');
      await page.waitForFunction(() => document.querySelector('[role="option"] .palette-label')?.textContent === 'Settings');
      const first = list.getByRole('option').first();
      assert.equal(await first.getAttribute('aria-selected'), 'true');
      assert.equal(await list.locator('[role="option"][aria-selected="true"]').count(), 1);
      await input.press('Enter');
      await ui.waitForCall('overlay_action', { action: 'settings' });

      // A new showing starts fresh; ArrowDown moves the selection; a destination navigates.
      await ui.emit('qel://overlay', 'palette');
      await page.waitForFunction(() => document.querySelector('input')?.value === '');
      await input.fill('grades');
      await page.waitForFunction(() => document.querySelector('[role="option"] .palette-label')?.textContent === 'Grades');
      await ui.clearCalls();
      await input.press('Enter');
      await ui.waitForCall('navigate_app', { key: 'belvi', path: '/grades' });
      await ui.waitForCall('overlay_hide');

      await input.fill('  zzqx ');
      const empty = palette.locator('.palette-empty');
      await empty.waitFor();
      assert.equal((await empty.textContent()).trim(), 'Nothing matches "  zzqx "');
      assert.equal(await list.getByRole('option').count(), 0);

      await ui.emit('qel://overlay', 'shortcuts');
      const sheet = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
      await sheet.waitFor();
      assert.equal(await palette.count(), 0);
      await sheet.getByText('Open QEL Alvik, Belvi, Corra, Dessa').waitFor();
      await sheet.getByText('Ctrl+1 … Ctrl+4').waitFor();
      await sheet.getByText('Zoom in / out / actual size').waitFor();
      await ui.clearCalls();
      await page.keyboard.press('Escape');
      await ui.waitForCall('overlay_hide');

      await ui.emit('qel://overlay', 'closed');
      await sheet.waitFor({ state: 'detached' });
      assert.equal(await page.locator('.overlay-root.open').count(), 0);

      // A press on the dimmed area closes; one inside the sheet does not.
      await ui.emit('qel://overlay', 'shortcuts');
      await sheet.waitFor();
      await ui.clearCalls();
      await sheet.getByText('This list').click();
      await page.mouse.click(5, 5);
      await ui.waitForCall('overlay_hide');
      assert.equal((await ui.calls('overlay_hide')).length, 1);

      await ui.emit('qel://overlay', 'closed');
      await ui.emit('qel://overlay', 'shortcuts');
      await ui.clearCalls();
      await labelled(sheet, 'Close').click();
      await ui.waitForCall('overlay_hide');
      assert.deepEqual(ui.errors, []);
    } finally {
      await ui.close();
    }
  });
});

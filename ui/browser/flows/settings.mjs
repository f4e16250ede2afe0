import { test } from 'node:test';
import assert from 'node:assert/strict';
import { labelled, openUi, suite } from '../lib/harness.mjs';

const switchFor = (page, name) => page.getByRole('switch', { name, exact: true });

suite('settings', () => {
  test('switches and choices are saved; the dark theme applies and is reported as the user\'s', async () => {
    const ui = await openUi();
    const { page } = ui;
    try {
      await ui.waitForCall('open_app', { key: 'alvik' });
      await ui.waitForCall('set_window_theme', { theme: 'light', user: false });
      const settingsButton = labelled(page, 'Settings');
      await settingsButton.click();
      await page.getByRole('heading', { name: 'Appearance' }).waitFor();
      await ui.waitForCall('set_covered', { covered: true });

      const headings = await page.getByRole('heading').allTextContents();
      const order = ['Appearance', 'Notifications', 'General', 'Account', 'Updates', 'Troubleshooting', 'About'];
      assert.deepEqual(
        headings.map((h) => h.trim()).filter((h) => order.includes(h)),
        order,
      );

      // First start: every switch on, start with the last app, the account's theme.
      const themes = page.getByRole('radiogroup', { name: 'Theme' });
      assert.deepEqual(
        (await themes.getByRole('radio').allTextContents()).map((t) => t.trim()),
        ['My QEL account', 'Light', 'Dark', 'This computer'],
      );
      assert.equal(await themes.getByRole('radio', { name: 'My QEL account' }).getAttribute('aria-checked'), 'true');
      const switches = page.getByRole('switch');
      assert.equal(await switches.count(), 6);
      for (const state of await switches.evaluateAll((all) => all.map((s) => s.getAttribute('aria-checked')))) {
        assert.equal(state, 'true');
      }
      const startWith = page.getByRole('combobox');
      assert.equal(await startWith.inputValue(), 'last');

      const keepRunning = switchFor(page, 'Keep QEL running when its window is closed');
      await keepRunning.click();
      await ui.waitForCall('plugin:store|set', { key: 'keepRunning', value: false });
      assert.equal(await keepRunning.getAttribute('aria-checked'), 'false');

      await switchFor(page, 'Dessa notifications').click();
      await ui.waitForCall('plugin:store|set', { key: 'mutedApps', value: ['dessa'] });

      await startWith.selectOption('corra');
      await ui.waitForCall('plugin:store|set', { key: 'startApp', value: 'corra' });

      await themes.getByRole('radio', { name: 'Dark' }).click();
      await ui.waitForCall('plugin:store|set', { key: 'theme', value: 'dark' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      await ui.waitForCall('set_window_theme', { theme: 'dark', user: true });
      assert.equal(await themes.getByRole('radio', { name: 'Dark' }).getAttribute('aria-checked'), 'true');
      assert.equal(await page.evaluate(() => localStorage.getItem('qel.theme')), 'dark');

      await page.getByRole('button', { name: 'Check for updates' }).click();
      await page.getByText('You have the latest version (0.2.1).').waitFor();

      await page.getByText('102.0.5005.177').waitFor();
      await page.getByText('https://corra.velkaro.com').waitFor();

      await page.getByRole('button', { name: 'Sign out of this computer' }).click();
      await ui.clearCalls();
      await page.getByRole('button', { name: 'Yes, sign out everywhere' }).click();
      await ui.waitForCall('sign_out');
      await page.getByRole('button', { name: 'Sign out of this computer' }).waitFor();

      // The settings button takes the user back to the app.
      await settingsButton.click();
      await page.getByRole('heading', { name: 'Appearance' }).waitFor({ state: 'detached' });
      await ui.waitForCall('set_covered', { covered: false });

      const saved = await ui.store();
      assert.equal(saved.keepRunning, false);
      assert.equal(saved.theme, 'dark');
      assert.deepEqual(ui.errors, []);
    } finally {
      await ui.close();
    }
  });
});

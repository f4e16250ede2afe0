// The UI by keyboard alone, and the title bar at the window's narrowest.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertNoViolations, audit } from '../lib/axe.mjs';
import { APPS, labelled, openUi, suite } from '../lib/harness.mjs';
import { seededNotices, SEEDED_SUMMARY } from '../lib/fixtures.mjs';

// The smallest inner size the program lets the main window have.
const MINIMUM = { width: 900, height: 580 };

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return el.getAttribute('aria-label') || el.getAttribute('placeholder') || el.textContent.trim() || el.tagName;
  });

/** Presses Tab until the focus is in `selector`; fails after `max` presses. */
async function tabInto(page, selector, max = 40) {
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((s) => !!document.activeElement?.closest(s), selector)) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reached ${selector}`);
}

suite('keyboard', () => {
  test('the palette and the sheet keep the keyboard; Escape closes them from anywhere', async () => {
    const ui = await openUi({ overlay: true });
    const { page } = ui;
    try {
      await ui.emit('qel://overlay', 'palette');
      const input = page.getByPlaceholder('Search apps, pages and actions…');
      await page.waitForFunction(() => document.activeElement?.tagName === 'INPUT');
      for (const key of ['Tab', 'Shift+Tab', 'Tab', 'Tab']) {
        await page.keyboard.press(key);
        assert.equal(await focused(page), 'Search apps, pages and actions…', key);
      }
      await page.keyboard.type('dessa');
      assert.equal(await input.inputValue(), 'dessa');
      // Focus lost to the page: Escape still closes.
      await page.evaluate(() => document.activeElement.blur());
      await ui.clearCalls();
      await page.keyboard.press('Escape');
      await ui.waitForCall('overlay_hide');

      await ui.emit('qel://overlay', 'shortcuts');
      const sheet = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
      await sheet.waitFor();
      await page.waitForFunction(() => document.activeElement?.classList.contains('sheet'));
      for (const key of ['Tab', 'Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        assert.equal(await focused(page), 'Close', key);
      }
      await ui.clearCalls();
      await page.keyboard.press('Escape');
      await ui.waitForCall('overlay_hide');
      assert.equal((await ui.calls('overlay_hide')).length, 1);
      assert.deepEqual(ui.errors, []);
    } finally {
      await ui.close();
    }
  });

  test('a toast waits while focused or hovered and gives the focus back; the panel takes and returns it', async () => {
    const ui = await openUi({
      clock: true,
      seed: { answers: { notices_list: seededNotices(), notices_summary: SEEDED_SUMMARY } },
    });
    const { page } = ui;
    try {
      await ui.waitForCall('open_app', { key: 'alvik' });
      const bell = labelled(page, 'Notifications');
      await bell.filter({ hasText: '4' }).waitFor();

      await ui.emit('qel://download', { success: true, path: '/home/sam/Downloads/report.pdf' });
      const toast = page.getByRole('status').filter({ hasText: 'Downloaded report.pdf' });
      await toast.waitFor();
      // From the window's last button, Tab goes on into the toast.
      await page.getByRole('button', { name: 'Close', exact: true }).focus();
      await tabInto(page, '.toast');
      assert.equal(await focused(page), 'Show');
      await page.clock.fastForward(30_000);
      assert.equal(await toast.count(), 1, 'a focused toast stays');
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'Dismiss');
      await page.keyboard.press('Enter');
      await toast.waitFor({ state: 'detached' });
      assert.equal(await focused(page), 'Close');

      // Under the pointer its time stands still; it runs on when the pointer leaves.
      await ui.emit('qel://toast', 'Link copied');
      const info = page.getByRole('status').filter({ hasText: 'Link copied' });
      await info.hover();
      await page.clock.fastForward(30_000);
      assert.equal(await info.count(), 1, 'a hovered toast stays');
      await page.mouse.move(5, 500);
      await page.clock.fastForward(7_100);
      await info.waitFor({ state: 'detached' });

      // The panel: opened from the bell by keyboard, it takes the focus.
      await bell.focus();
      await page.keyboard.press('Enter');
      const panel = page.getByRole('complementary', { name: 'Notifications' });
      await panel.waitFor();
      await page.waitForFunction(() => document.activeElement?.classList.contains('notices-panel'));
      await tabInto(page, 'button[aria-label="Clear all"]');
      await page.keyboard.press('Enter');
      await ui.waitForCall('notices_clear');
      await ui.answer('notices_list', []);
      await ui.emit('qel://notices', { unread: {}, badges: {}, total: 0 });
      await panel.getByText("You're all caught up.").waitFor();
      assert.equal(await labelled(panel, 'Clear all').isDisabled(), true);
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('notices-panel')), true);
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'Close');
      await page.keyboard.press('Enter');
      await panel.waitFor({ state: 'detached' });
      assert.match(await focused(page), /^Notifications/);
      assert.deepEqual(ui.errors, []);
    } finally {
      await ui.close();
    }
  });

  test('what opens by key takes the keyboard and gives it back: the panel, a notice opened from it, the sign-in cards', async () => {
    const ui = await openUi({
      seed: { answers: { notices_list: seededNotices(), notices_summary: SEEDED_SUMMARY } },
    });
    const { page } = ui;
    const inside = (selector) => page.evaluate((s) => !!document.activeElement?.closest(s), selector);
    try {
      await ui.waitForCall('open_app', { key: 'alvik' });
      const corra = page.getByRole('navigation', { name: 'QEL apps' }).getByRole('button', { name: /^Corra/ });
      await corra.focus();

      // The menu's shortcut opens the panel: the keyboard moves into it.
      await ui.emit('qel://menu', 'notices');
      const panel = page.getByRole('complementary', { name: 'Notifications' });
      await panel.getByText('Ms Park replied').waitFor();
      assert.equal(await inside('.notices-panel'), true);
      await tabInto(page, '.notice-row');
      await ui.clearCalls();
      await page.keyboard.press('Enter');
      await ui.waitForCall('notices_open', { id: 41 });
      // Opening the notice's app takes the keyboard natively; the panel asks for it back.
      await ui.waitForCall('plugin:webview|set_webview_focus');
      const order = (await ui.calls()).map((c) => c.cmd).filter((c) => c === 'notices_open' || c.startsWith('plugin:webview'));
      assert.deepEqual(order, ['notices_open', 'plugin:webview|set_webview_focus']);
      assert.equal(await inside('.notice-row'), true);
      // The same shortcut closes it: the keyboard goes back where it was.
      await ui.emit('qel://menu', 'notices');
      await panel.waitFor({ state: 'detached' });
      assert.match(await focused(page), /^Corra/);

      // Signed out, Enter on a tab of an app that needs the sign-in: its card takes the keyboard.
      await ui.emit('qel://auth', false);
      const belvi = page.getByRole('navigation', { name: 'QEL apps' }).getByRole('button', { name: /^Belvi/ });
      await belvi.focus();
      await page.keyboard.press('Enter');
      const card = page.getByRole('group', { name: 'Sign in to open Belvi' });
      await card.waitFor();
      await page.waitForFunction(() => document.activeElement?.classList.contains('need-signin-card'));
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'Sign in with QEL Alvik');
      // It opens Alvik (which takes the keyboard natively); in the page the tab has it back.
      await page.keyboard.press('Enter');
      await card.waitFor({ state: 'detached' });
      assert.match(await focused(page), /^Belvi/);

      // The browser sign-in: its card takes the keyboard, and Cancel gives it back.
      await labelled(page, 'Notifications').focus();
      await ui.emit('qel://signin', 'waiting');
      await page.getByRole('group', { name: 'Continue in your browser' }).waitFor();
      assert.equal(await inside('.signin-card'), true);
      await tabInto(page, 'button.ghost');
      assert.equal(await focused(page), 'Cancel');
      await page.keyboard.press('Enter');
      await ui.waitForCall('signin_cancel');
      await ui.emit('qel://signin', 'idle');
      await page.getByRole('group', { name: 'Continue in your browser' }).waitFor({ state: 'detached' });
      assert.match(await focused(page), /^Notifications/);
      assert.deepEqual(ui.errors, []);
    } finally {
      await ui.close();
    }
  });

  test('arrow keys move through the themes; only Space or Enter chooses, once', async () => {
    const ui = await openUi();
    const { page } = ui;
    try {
      await ui.waitForCall('set_window_theme', { theme: 'light', user: false });
      await labelled(page, 'Settings').focus();
      await page.keyboard.press('Enter');
      const themes = page.getByRole('radiogroup', { name: 'Theme' });
      await themes.waitFor();
      await tabInto(page, '[role="radiogroup"]');
      assert.equal(await focused(page), 'My QEL account');
      await ui.clearCalls();
      for (const key of ['ArrowRight', 'ArrowRight', 'ArrowRight']) await page.keyboard.press(key);
      assert.equal(await focused(page), 'This computer');
      assert.equal(await themes.getByRole('radio', { name: 'My QEL account' }).getAttribute('aria-checked'), 'true');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await focused(page), 'Dark');
      await page.keyboard.press('Space');
      await ui.waitForCall('set_window_theme', { theme: 'dark', user: true });
      await page.keyboard.press('ArrowLeft');
      const saves = (await ui.calls('plugin:store|set')).filter((c) => c.args.key === 'theme');
      assert.deepEqual(saves.map((c) => c.args.value), ['dark']);
      assert.equal((await ui.calls('set_window_theme')).length, 1);
      assert.deepEqual(ui.errors, []);
    } finally {
      await ui.close();
    }
  });

  for (const theme of ['light', 'dark']) {
    test(`${theme}: at the narrowest window every pill and 99+ badge fits, and the window buttons stay inside`, async () => {
      const many = Object.fromEntries(APPS.map((a) => [a.key, 150]));
      const ui = await openUi({
        viewport: MINIMUM,
        savedTheme: theme,
        seed: {
          store: { theme },
          answers: { notices_summary: { unread: many, badges: many, total: 600 }, focus_session: 'dessa' },
        },
      });
      const { page } = ui;
      try {
        await ui.waitForCall('open_app', { key: 'alvik' });
        await ui.context.setOffline(true);
        await ui.emit('qel://update', { info: { version: '0.3.0', current: '0.2.1', notes: '', date: '' }, announce: false });
        await page.getByText('Offline', { exact: true }).waitFor();
        await page.getByText('In a meeting').waitFor();
        await page.getByText('Update', { exact: true }).waitFor();
        for (const app of APPS) {
          await page.getByRole('button', { name: `${app.name}, 99+ unread`, exact: true }).waitFor();
        }
        await page.getByRole('button', { name: 'Notifications, 99+ unread', exact: true }).waitFor();

        const width = await page.evaluate(() => window.innerWidth);
        for (const name of ['Minimise', 'Maximise', 'Close']) {
          const box = await page.getByRole('button', { name, exact: true }).boundingBox();
          assert.ok(box, `${name} is drawn`);
          assert.ok(box.x >= 0 && box.x + box.width <= width + 0.5, `${name} at ${box.x}+${box.width} in ${width}`);
        }
        // Nothing in the bar spills over its right edge.
        const overflow = await page.evaluate(() => {
          const bar = document.querySelector('.titlebar');
          return [...bar.querySelectorAll('button, .pill')]
            .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5)
            .map((el) => el.getAttribute('aria-label') || el.textContent.trim());
        });
        assert.deepEqual(overflow, []);
        await ui.shot(`${theme}-900-titlebar-crowded`);
        assertNoViolations((await audit(page)).map((line) => ({ screen: 'crowded title bar', line })));
        assert.deepEqual(ui.errors, []);
      } finally {
        await ui.close();
      }
    });
  }
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WIDE, labelled, openUi, suite, tab } from '../lib/harness.mjs';
import { seededNotices, SEEDED_SUMMARY } from '../lib/fixtures.mjs';

// The smallest inner size the program lets the main window have.
const MINIMUM = { width: 900, height: 580 };

suite('notices', () => {
  test('a notice toast opens its notice; the bell lists notices and marks them read', async () => {
    const SEEDED_NOTICES = seededNotices();
    const ui = await openUi({
      seed: { answers: { notices_list: SEEDED_NOTICES, notices_summary: SEEDED_SUMMARY } },
    });
    const { page } = ui;
    try {
      await ui.waitForCall('open_app', { key: 'alvik' });
      const bell = labelled(page, 'Notifications');
      await bell.filter({ hasText: '4' }).waitFor();
      // Tab badges: the larger of badge and unread, a dot for a bare badge, 99+ above 99. What
      // the badge shows is also what assistive technology hears, as part of the tab's name.
      const badges = {};
      for (const name of ['QEL Alvik', 'Belvi', 'Corra', 'Dessa']) {
        badges[name] = (await tab(page, name).locator('.tab-icon').textContent()).trim();
      }
      assert.deepEqual(badges, { 'QEL Alvik': '', Belvi: '3', Corra: '1', Dessa: '99+' });
      const nav = page.getByRole('navigation', { name: 'QEL apps' });
      for (const name of ['QEL Alvik', 'Belvi, 3 unread', 'Corra, 1 unread', 'Dessa, 99+ unread']) {
        assert.equal(await nav.getByRole('button', { name, exact: true }).count(), 1, name);
      }
      assert.equal(await page.getByRole('button', { name: 'Notifications, 4 unread', exact: true }).count(), 1);
      assert.equal(await tab(page, 'Belvi').getAttribute('title'), 'Belvi: Quizzes, assignments, marks and report cards  (Ctrl+2)');

      const notice = { id: 42, app: 'belvi', title: 'Homework due tomorrow', body: 'Essay on the water cycle', at: Date.now(), read: false };
      await ui.emit('qel://notice', notice);
      const toast = page.getByRole('status').filter({ hasText: 'Homework due tomorrow' });
      await toast.waitFor();
      await toast.getByText('Essay on the water cycle', { exact: false }).waitFor();
      await toast.getByRole('button', { name: /Homework due tomorrow/ }).click();
      await ui.waitForCall('notices_open', { id: 42 });
      await toast.waitFor({ state: 'detached' });

      await bell.click();
      const panel = page.locator('aside').filter({ has: labelled(page, 'Mark all read') });
      await ui.waitForCall('notices_list');
      for (const n of SEEDED_NOTICES) await panel.getByText(n.title).waitFor();
      await panel.getByText('just now').waitFor();
      await panel.getByText('12 min').waitFor();
      await panel.getByText('3 h').waitFor();
      assert.equal(await panel.locator('.unread').count(), 2);

      // A notice toast waits while the panel is open.
      await ui.emit('qel://notice', { ...notice, id: 43, title: 'Another one' });
      await page.waitForTimeout(300);
      assert.equal(await page.getByText('Another one').count(), 0);

      const markAll = labelled(panel, 'Mark all read');
      assert.equal(await markAll.isEnabled(), true);
      await markAll.click();
      await ui.waitForCall('notices_read_all');

      // The native side answers with a fresh summary; the panel reloads its list.
      await ui.answer('notices_list', SEEDED_NOTICES.map((n) => ({ ...n, read: true })));
      await ui.emit('qel://notices', { unread: {}, badges: {}, total: 0 });
      await page.waitForFunction(() => !document.querySelector('.unread'));
      assert.equal(await markAll.isDisabled(), true);
      assert.equal(await labelled(panel, 'Clear all').isEnabled(), true);

      await panel.getByRole('button', { name: /Quiz graded: Fractions/ }).click();
      await ui.waitForCall('notices_open', { id: 40 });

      // A filter on an app without notices shows the empty state.
      await ui.answer('notices_list', SEEDED_NOTICES.filter((n) => n.app !== 'dessa'));
      await ui.emit('qel://notices', { unread: {}, badges: {}, total: 0 });
      await panel.getByRole('button', { name: 'Dessa', exact: true }).click();
      await panel.getByText("You're all caught up.").waitFor();

      await labelled(panel, 'Close').click();
      await panel.waitFor({ state: 'detached' });
      assert.deepEqual(ui.errors, []);
    } finally {
      await ui.close();
    }
  });

  // Opened from the menu (the page-focused path) and from the bell, at the default size and at
  // the smallest the window can be: the app's rectangle ends where the panel begins.
  for (const viewport of [WIDE, MINIMUM]) {
    for (const how of ['menu', 'bell']) {
      test(`${viewport.width}x${viewport.height}, opened from the ${how}: the app fills the window beside the panel`, async () => {
        const ui = await openUi({
          viewport,
          seed: { answers: { notices_list: seededNotices(), notices_summary: SEEDED_SUMMARY } },
        });
        const { page } = ui;
        try {
          await ui.waitForCall('open_app', { key: 'alvik' });
          await ui.waitForCall('set_insets');
          await ui.clearCalls();
          if (how === 'menu') await ui.emit('qel://menu', 'notices');
          else await labelled(page, 'Notifications').click();
          const panel = page.getByRole('complementary', { name: 'Notifications' });
          await panel.getByText('Ms Park replied').waitFor();
          await ui.settled();

          const drawn = await page.evaluate(() => {
            const box = (el) => el.getBoundingClientRect().toJSON();
            return {
              viewport: box(document.querySelector('.viewport')),
              panel: box(document.querySelector('.notices-panel')),
              scrolled: [...document.querySelectorAll('*')].filter((el) => el.scrollLeft !== 0 || el.scrollTop !== 0)
                .filter((el) => !el.closest('.notices-scroll')).map((el) => el.className),
              width: window.innerWidth,
              height: window.innerHeight,
            };
          });
          const sent = (await ui.calls('set_insets')).map((c) => c.args);
          assert.ok(sent.length > 0, 'the insets are told when the panel opens');
          const last = sent[sent.length - 1];
          // Nothing scrolled aside, and the panel sits whole at the right edge.
          assert.deepEqual(drawn.scrolled, []);
          assert.equal(drawn.panel.right, drawn.width);
          assert.equal(drawn.viewport.right, drawn.panel.left);
          assert.deepEqual(last, {
            left: 0,
            top: drawn.viewport.top,
            right: drawn.width - drawn.panel.left,
            bottom: 0,
          });
          // The native view gets all the room beside the panel: 960 px of a 1320 px window.
          assert.equal(drawn.width - last.left - last.right, drawn.width - drawn.panel.width);
          assert.ok(drawn.panel.width >= 360 && drawn.panel.width <= 361, `panel ${drawn.panel.width}`);
          assert.equal(drawn.height - last.top - last.bottom, drawn.viewport.height);

          // Closed again, the app takes the whole width back.
          await ui.clearCalls();
          await labelled(panel, 'Close').click();
          await panel.waitFor({ state: 'detached' });
          await ui.waitForCall('set_insets', { left: 0, right: 0, bottom: 0 });
          assert.deepEqual(ui.errors, []);
        } finally {
          await ui.close();
        }
      });
    }
  }
});

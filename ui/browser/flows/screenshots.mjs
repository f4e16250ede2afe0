// Pictures of every main screen, light and dark, wide and below the compact width. They are
// artefacts for a person to look at; a step fails the run only when the UI cannot be driven.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertNoViolations, audit } from '../lib/axe.mjs';
import { labelled, NARROW, openUi, suite, tab, WIDE } from '../lib/harness.mjs';
import { seededNotices, seededRecent, SEEDED_SUMMARY } from '../lib/fixtures.mjs';

const VARIANTS = [
  ['light', WIDE],
  ['dark', WIDE],
  ['light', NARROW],
  ['dark', NARROW],
];

function stepper(prefix) {
  const failures = [];
  const shots = [];
  // Every screen pictured is also checked by axe, as drawn at that moment.
  const violations = [];
  return {
    failures,
    shots,
    violations,
    async step(name, body) {
      try {
        await body(async (ui, what, options) => {
          shots.push(`${prefix}-${what}`);
          await ui.shot(`${prefix}-${what}`, options);
          for (const line of await audit(ui.page)) violations.push({ screen: what, line });
        });
      } catch (error) {
        failures.push(`${name}: ${String(error?.message ?? error).split('\n')[0]}`);
      }
    },
  };
}

/** Paints a picture of the main window behind the transparent overlay page. */
async function backdrop(overlay, png) {
  const url = `data:image/png;base64,${png.toString('base64')}`;
  await overlay.page.evaluate((src) => {
    document.body.style.background = `url(${src}) top left / 100% 100% no-repeat`;
  }, url);
}

suite('screenshots', () => {
  for (const [theme, viewport] of VARIANTS) {
    const prefix = `${theme}-${viewport.width}`;
    test(`${prefix}`, async () => {
      const { failures, step, violations } = stepper(prefix);
      const seed = {
        store: { theme, recent: seededRecent() },
        answers: { notices_list: seededNotices(), notices_summary: SEEDED_SUMMARY },
      };
      const ui = await openUi({ seed, viewport, savedTheme: theme, clock: true });
      const { page } = ui;
      let mainPicture = null;
      try {
        await step('loading', async (shot) => {
          await page.getByText('Opening…').waitFor();
          await shot(ui, 'loading');
        });
        await step('slow', async (shot) => {
          await page.clock.fastForward(21_000);
          await page.getByText('QEL Alvik is taking a while').waitFor();
          await shot(ui, 'slow');
        });
        await step('offline', async (shot) => {
          await ui.context.setOffline(true);
          await page.getByText("You're offline").waitFor();
          await shot(ui, 'offline');
        });
        await step('toast-info', async (shot) => {
          await ui.context.setOffline(false);
          await page.getByText("You're back online").waitFor();
          await shot(ui, 'toast-info');
          await labelled(page.getByRole('status').filter({ hasText: "You're back online" }), 'Dismiss').click();
        });
        await step('belvi loading', async (shot) => {
          await tab(page, 'Belvi').click();
          await page.getByText('Signing you in with QEL Alvik…').waitFor();
          await shot(ui, 'loading-sso');
        });
        await step('ready', async (shot) => {
          await ui.emit('qel://loaded', { key: 'alvik', url: 'https://alvik.velkaro.com/home' });
          await ui.emit('qel://loaded', { key: 'belvi', url: 'https://belvi.velkaro.com/dashboard' });
          await ui.emit('qel://title', { key: 'belvi', title: 'Dashboard' });
          await ui.emit('qel://loading', { key: 'belvi', url: 'https://belvi.velkaro.com/courses' });
          await ui.emit('qel://focus-session', 'dessa');
          await page.locator('.tb-progress').waitFor();
          await page.getByText('In a meeting').waitFor();
          await shot(ui, 'titlebar-badges');
          mainPicture = await page.screenshot();
          await ui.emit('qel://loaded', { key: 'belvi', url: 'https://belvi.velkaro.com/courses' });
          await ui.emit('qel://focus-session', null);
        });
        await step('toast-notice', async (shot) => {
          await ui.emit('qel://notice', {
            id: 77, app: 'corra', title: 'Ms Park replied',
            body: 'See you in room 12 at ten — bring the lab report and your calculator, we will go through question 4 together.',
            at: Date.now(), read: false,
          });
          await page.getByRole('status').filter({ hasText: 'Ms Park replied' }).waitFor();
          await shot(ui, 'toast-notice');
        });
        await step('toast-update', async (shot) => {
          await ui.emit('qel://update', { info: { version: '0.3.0', current: '0.2.1', notes: 'Faster start.\nDark mode fixes.', date: '2024-05-02' }, announce: true });
          await page.getByText('QEL 0.3.0 is available').waitFor();
          await shot(ui, 'toast-update');
        });
        await step('toast-download', async (shot) => {
          await ui.emit('qel://download', { success: true, path: '/home/sam/Downloads/Worksheet 4 - Quadratic functions (answers).pdf' });
          await page.getByText('Downloaded Worksheet 4', { exact: false }).waitFor();
          await shot(ui, 'toast-download');
        });
        await step('toast-download-failed', async (shot) => {
          await ui.emit('qel://download', { success: false, path: null });
          await page.getByText('Download failed').waitFor();
          await shot(ui, 'toast-download-failed');
        });
        await step('toast-menu', async (shot) => {
          await ui.emit('qel://toast', 'Link copied');
          await page.getByText('Link copied').waitFor();
          await shot(ui, 'toast-link-copied');
          await labelled(page.getByRole('status'), 'Dismiss').click();
        });
        await step('notices panel', async (shot) => {
          await labelled(page, 'Notifications').click();
          await page.getByText('Timetable changed for Friday').waitFor();
          await shot(ui, 'notices-panel');
          await ui.answer('os_permission', 'denied');
          await labelled(page, 'Notifications').click();
          await labelled(page, 'Notifications').click();
          await page.getByText("This computer is blocking QEL's notifications.").waitFor();
          await shot(ui, 'notices-panel-blocked');
          await ui.answer('notices_list', []);
          await ui.emit('qel://notices', { unread: {}, badges: {}, total: 0 });
          await page.getByText("You're all caught up.").waitFor();
          await shot(ui, 'notices-panel-empty');
          await ui.answer('notices_list', seededNotices());
          await ui.answer('os_permission', 'granted');
          await ui.emit('qel://notices', SEEDED_SUMMARY);
          await labelled(page, 'Notifications').click();
        });
        await step('settings', async (shot) => {
          await labelled(page, 'Settings').click();
          await page.getByRole('heading', { name: 'Appearance' }).waitFor();
          await shot(ui, 'settings-1');
          // Scroll the page's scrolling container a viewport at a time.
          for (let n = 2; n <= 6; n++) {
            const moved = await page.evaluate(() => {
              const heading = [...document.querySelectorAll('h1, h2, h3')].find((h) => h.textContent.trim() === 'Appearance');
              let box = heading?.parentElement ?? null;
              while (box && !(box.scrollHeight > box.clientHeight + 1 && /(auto|scroll)/.test(getComputedStyle(box).overflowY))) {
                box = box.parentElement;
              }
              if (!box) return false;
              const before = box.scrollTop;
              box.scrollTop += box.clientHeight - 60;
              return box.scrollTop !== before;
            });
            if (!moved) break;
            await shot(ui, `settings-${n}`);
          }
        });
        await step('settings confirming', async (shot) => {
          await page.getByRole('button', { name: 'Reset QEL' }).click();
          await page.getByRole('button', { name: 'Yes, reset' }).waitFor();
          await page.getByRole('button', { name: 'Check for updates' }).or(page.getByRole('button', { name: 'Restart & update' })).first().scrollIntoViewIfNeeded();
          await shot(ui, 'settings-update-and-reset');
          await page.getByRole('button', { name: 'Cancel' }).click();
          await labelled(page, 'Settings').click();
        });
        await step('signin waiting', async (shot) => {
          await ui.emit('qel://signin', 'waiting');
          await page.getByText('Continue in your browser').waitFor();
          await shot(ui, 'signin-waiting');
        });
        await step('signin completing', async (shot) => {
          await ui.emit('qel://signin', 'completing');
          await page.getByText('Signing you in…').waitFor();
          await shot(ui, 'signin-completing');
          await ui.emit('qel://signin', 'idle');
        });
        await step('signout', async (shot) => {
          await ui.emit('qel://signout', 'start');
          await page.getByText('Signing you out…').waitFor();
          await shot(ui, 'signout');
          await ui.emit('qel://signout', 'done');
        });
        await step('need sign-in', async (shot) => {
          await ui.emit('qel://auth', false);
          await tab(page, 'Corra').click();
          await page.getByText('Sign in to open Corra').waitFor();
          await shot(ui, 'need-signin');
          await ui.emit('qel://auth', true);
        });
        await step('focus mode', async (shot) => {
          await ui.emit('qel://menu', 'focus');
          await page.getByRole('button', { name: 'Exit focus' }).waitFor();
          await shot(ui, 'focus-mode');
          await page.getByRole('button', { name: 'Exit focus' }).click();
        });
      } finally {
        await ui.close();
      }

      const strip = await openUi({ seed: { store: { theme, onboarded: false }, answers: { os_permission: 'prompt' } }, viewport, savedTheme: theme });
      try {
        await step('onboarding strip', async (shot) => {
          await strip.page.getByText('Never miss a message, reminder or deadline.').waitFor();
          await shot(strip, 'onboarding');
        });
      } finally {
        await strip.close();
      }

      const overlay = await openUi({ overlay: true, seed: { store: { theme, recent: seededRecent() } }, viewport, savedTheme: theme });
      try {
        if (mainPicture) await backdrop(overlay, mainPicture);
        await step('palette', async (shot) => {
          await overlay.emit('qel://overlay', 'palette');
          const palette = overlay.page.getByRole('dialog', { name: 'Search QEL' });
          await palette.getByRole('option').nth(5).waitFor();
          await shot(overlay, 'palette');
          await palette.getByRole('textbox').fill('co');
          await overlay.page.keyboard.press('ArrowDown');
          await shot(overlay, 'palette-results');
          await palette.getByRole('textbox').fill('no such thing');
          await palette.getByText('Nothing matches', { exact: false }).waitFor();
          await shot(overlay, 'palette-empty');
        });
        await step('shortcuts', async (shot) => {
          await overlay.emit('qel://overlay', 'shortcuts');
          await overlay.page.getByRole('dialog', { name: 'Keyboard shortcuts' }).waitFor();
          await shot(overlay, 'shortcuts');
        });
      } finally {
        await overlay.close();
      }

      assert.deepEqual(failures, []);
      assertNoViolations(violations);
    });
  }
});

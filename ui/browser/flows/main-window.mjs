import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openUi, suite, tab } from '../lib/harness.mjs';

suite('main window', () => {
  test('four tabs, opening Belvi shows its loading card until it loads; insets and covering reported', async () => {
    const ui = await openUi();
    const { page } = ui;
    try {
      const tabs = page.getByRole('navigation', { name: 'QEL apps' }).locator('button.tab');
      await assert.doesNotReject(tabs.first().waitFor());
      assert.deepEqual(
        (await tabs.allTextContents()).map((t) => t.trim()),
        ['QEL Alvik', 'Belvi', 'Corra', 'Dessa'],
      );

      // Nothing saved: the start opens Alvik, which has no single sign-on.
      await ui.waitForCall('open_app', { key: 'alvik' });
      await page.getByText('Opening…').waitFor();

      const insets = await ui.waitForCall('set_insets');
      assert.equal(insets.args.left, 0);
      assert.ok(Math.abs(insets.args.top - 40) <= 1, `top inset ${insets.args.top}`);
      assert.equal(insets.args.right, 0);
      assert.equal(insets.args.bottom, 0);
      const covered = await ui.calls('set_covered');
      assert.ok(covered.length > 0, 'set_covered sent at start');
      assert.equal(covered.at(-1).args.covered, false);

      await ui.clearCalls();
      await tab(page, 'Belvi').click();
      await ui.waitForCall('open_app', { key: 'belvi' });
      const card = page.getByText('Signing you in with QEL Alvik…');
      await card.waitFor();
      assert.match(await tab(page, 'Belvi').getAttribute('class'), /\bcurrent\b/);
      assert.deepEqual((await ui.store()).lastApp, 'belvi');

      await ui.emit('qel://loaded', { key: 'belvi', url: 'https://belvi.velkaro.com/dashboard' });
      await card.waitFor({ state: 'detached' });
      assert.match(await tab(page, 'Belvi').getAttribute('class'), /\bready\b/);

      // The insets still leave the title bar's 40 px and the rest of the window to the app.
      const last = (await ui.calls('set_insets')).at(-1) ?? insets;
      assert.ok(Math.abs(last.args.top - 40) <= 1);
      assert.deepEqual(ui.errors, []);
    } finally {
      await ui.close();
    }
  });

  test('cards left up for long stop moving: every animation ends, and at once with reduced motion', async () => {
    // What each animation still has to run, in ms; Infinity for one that never ends.
    const remaining = (page) =>
      page.evaluate(() =>
        document.getAnimations().map((a) => {
          const t = a.effect.getComputedTiming();
          return t.endTime === Infinity ? 'Infinity' : t.endTime - t.localTime;
        }),
      );
    for (const reducedMotion of ['no-preference', 'reduce']) {
      const ui = await openUi({ reducedMotion });
      const { page } = ui;
      try {
        await page.getByText('Opening…').waitFor();
        const loading = await remaining(page);
        await ui.emit('qel://signin', 'waiting');
        await page.getByText('Continue in your browser').waitFor();
        const signin = await remaining(page);
        for (const left of [...loading, ...signin]) {
          assert.notEqual(left, 'Infinity', `${reducedMotion}: an animation runs for ever`);
          if (reducedMotion === 'reduce') assert.ok(left <= 1, `${reducedMotion}: ${left} ms still to run`);
        }
        assert.deepEqual(ui.errors, []);
      } finally {
        await ui.close();
      }
    }
  });

  test('signed out, Belvi asks to sign in first and covers the app; its button opens Alvik', async () => {
    const ui = await openUi();
    const { page } = ui;
    try {
      await ui.waitForCall('open_app', { key: 'alvik' });
      await ui.emit('qel://auth', false);
      await ui.clearCalls();
      await tab(page, 'Belvi').click();
      await page.getByText('Sign in to open Belvi').waitFor();
      await ui.waitForCall('set_covered', { covered: true });
      assert.deepEqual(await ui.calls('open_app'), []);

      await page.getByRole('button', { name: 'Sign in with QEL Alvik' }).click();
      await ui.waitForCall('open_app', { key: 'alvik' });
      await page.getByText('Sign in to open Belvi').waitFor({ state: 'detached' });
      await ui.waitForCall('set_covered', { covered: false });
      assert.deepEqual(ui.errors, []);
    } finally {
      await ui.close();
    }
  });

  test('a starting app turns slow after 20 s, and offline it says so', async () => {
    const ui = await openUi({ clock: true });
    const { page } = ui;
    try {
      await page.getByText('Opening…').waitFor();
      await page.clock.fastForward(21_000);
      await page.getByText('QEL Alvik is taking a while').waitFor();
      await page.getByText("We can't reach alvik.velkaro.com yet. The school network or the server may be slow.").waitFor();

      await ui.clearCalls();
      await page.getByRole('button', { name: 'Try again' }).click();
      await ui.waitForCall('reload_active');
      // A retry starts the 20 s again.
      await page.getByText('Opening…').waitFor();

      await ui.context.setOffline(true);
      await page.getByText("You're offline").waitFor();
      await page.getByText('Check the Wi-Fi or network cable, then try again.').waitFor();
      await ui.clearCalls();
      await ui.context.setOffline(false);
      await page.getByRole('status').filter({ hasText: "You're back online" }).waitFor();
      await ui.waitForCall('reload_active');
      assert.deepEqual(ui.errors, []);
    } finally {
      await ui.close();
    }
  });
});

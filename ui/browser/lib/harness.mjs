// Shared browser, server and page helpers for the browser flows.
import { readFileSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, describe } from 'node:test';
import { chromium } from 'playwright-core';
import { installFakeBridge } from './fake-bridge.js';
import { startServer } from './server.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
export const UI_ROOT = join(HERE, '..', '..');
// The test script points this at the bundle the program embeds.
export const DIST = process.env.QEL_UI_DIST || join(UI_ROOT, 'dist');
export const ARTIFACTS = join(HERE, '..', 'artifacts');

// The apps exactly as the program's registry lists them; a unit test keeps this copy true.
export const APPS = JSON.parse(readFileSync(join(HERE, 'registry-apps.json'), 'utf8'));

export const WIDE = { width: 1320, height: 840 };
export const NARROW = { width: 1000, height: 700 };

let shared = null;

/** One browser and one server for the whole run. */
export async function environment() {
  if (!shared) {
    shared = (async () => {
      const browser = await chromium.launch({
        executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
        args: ['--no-sandbox'],
        headless: true,
      });
      const server = await startServer(DIST);
      return { browser, server };
    })();
  }
  return shared;
}

/**
 * A group of flows. The browser closes after each group: a hook at the top level would wait
 * for an event loop that the browser's pipe keeps busy.
 */
export function suite(name, body) {
  describe(name, () => {
    after(closeEnvironment);
    body();
  });
}

export async function closeEnvironment() {
  if (!shared) return;
  const { browser, server } = await shared;
  shared = null;
  await browser.close();
  await server.close();
}

/**
 * Opens the UI in a fresh context with the fake bridge installed.
 * options: overlay (bool), seed ({store, answers, fail, info}), viewport, savedTheme
 * (localStorage "qel.theme" before the page runs), clock (install the fake clock), colorScheme,
 * reducedMotion.
 */
export async function openUi(options = {}) {
  const { browser, server } = await environment();
  const context = await browser.newContext({
    viewport: options.viewport ?? WIDE,
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: options.reducedMotion ?? 'no-preference',
    deviceScaleFactor: 1,
  });
  // Short waits: every step of these flows is immediate against the fake bridge.
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(`pageerror: ${error.message}`));
  page.on('console', (msg) => {
    // Failed loads are reported with their address by the response handler below.
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) {
      errors.push(`console: ${msg.text()}`);
    }
  });
  page.on('response', (response) => {
    if (response.status() >= 400) errors.push(`http ${response.status()}: ${response.url()}`);
  });
  const seed = { apps: APPS, store: { onboarded: true }, ...(options.seed ?? {}) };
  if (options.seed?.store) seed.store = { onboarded: true, ...options.seed.store };
  await page.addInitScript(installFakeBridge, seed);
  if (options.savedTheme) {
    await page.addInitScript((theme) => localStorage.setItem('qel.theme', theme), options.savedTheme);
  }
  if (options.clock) await page.clock.install();
  await page.goto(`${server.url}/index.html${options.overlay ? '?overlay=1' : ''}`);
  return new Ui(page, context, errors);
}

export class Ui {
  constructor(page, context, errors) {
    this.page = page;
    this.context = context;
    this.errors = errors;
  }

  /** Every command sent so far (optionally of one name), oldest first. */
  calls(cmd) {
    return this.page.evaluate(
      (name) => window.__fake__.calls.filter((c) => !name || c.cmd === name),
      cmd ?? null,
    );
  }

  async clearCalls() {
    await this.page.evaluate(() => window.__fake__.calls.splice(0));
  }

  /** Waits until a command matching `cmd` (and, when given, whose args include `args`) was sent. */
  async waitForCall(cmd, args, timeout = 5000) {
    const handle = await this.page.waitForFunction(
      ([name, want]) => {
        const match = (have, need) =>
          need === null ||
          (typeof need === 'object'
            ? have !== null &&
              typeof have === 'object' &&
              Object.keys(need).every((k) => match(have[k], need[k]))
            : have === need);
        return window.__fake__.calls.find((c) => c.cmd === name && match(c.args, want)) ?? false;
      },
      [cmd, args ?? null],
      { timeout },
    );
    return handle.jsonValue();
  }

  /** Emits an event once the page listens to it; returns how many listeners got it. */
  async emit(event, payload = null) {
    await this.page.waitForFunction((name) => window.__fake__.listenerCount(name) > 0, event, {
      timeout: 5000,
    });
    return this.page.evaluate(([name, value]) => window.__fake__.emit(name, value), [event, payload]);
  }

  store() {
    return this.page.evaluate(() => ({ ...window.__fake__.store }));
  }

  /** Sets the answer to a command from now on. */
  async answer(cmd, value) {
    await this.page.evaluate(([name, v]) => {
      window.__fake__.answers[name] = v;
    }, [cmd, value]);
  }

  /**
   * Waits until the page is at rest: fonts loaded, and every one-pass animation and
   * transition (entries, hovers) run out. Loading indicators, which pass several times, are
   * pictured as they move.
   */
  async settled() {
    await this.page.evaluate(async () => {
      await document.fonts.ready;
      const passing = document.getAnimations().filter((a) => {
        const timing = a.effect?.getComputedTiming();
        return a.playState === 'running' && timing?.iterations === 1 && timing.endTime !== Infinity;
      });
      await Promise.all(passing.map((a) => a.finished.catch(() => {})));
    });
  }

  async shot(name, options = {}) {
    await mkdir(ARTIFACTS, { recursive: true });
    // Park the pointer in a corner so no button shows its hover state.
    const size = this.page.viewportSize();
    if (size) await this.page.mouse.move(1, size.height - 2);
    await this.settled();
    await this.page.screenshot({ path: join(ARTIFACTS, `${name}.png`), ...options.screenshot });
  }

  async close() {
    await this.context.close();
  }
}

/**
 * A button by its label: the accessible label, or the tooltip ("Settings (Ctrl+,)" counts as
 * "Settings"). Icon buttons carry their name in one of the two.
 */
export function labelled(scope, label) {
  const q = JSON.stringify(label);
  const p = JSON.stringify(`${label} (`);
  return scope.locator(`button[aria-label=${q}], button[title=${q}], button[title^=${p}]`);
}

/** The tab of an app in the title bar, by the app's name (also when compact, and whatever its count). */
export function tab(page, name) {
  const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return page.getByRole('navigation', { name: 'QEL apps' }).getByRole('button', { name: new RegExp(`^${escaped}(,|$)`) });
}

import { act, waitFor } from '@testing-library/react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from './testing/fakeBridge';
import type { ShellInfo } from './types';

// The real createRoot, watched: the test learns what the page looked like at the moment the
// UI was about to render, and can unmount it afterwards.
const seen = vi.hoisted(() => ({
  roots: [] as Root[],
  atRender: [] as Array<{ container: Element | DocumentFragment; theme: string | null; overlay: boolean }>,
}));

vi.mock('react-dom/client', async (importOriginal) => {
  const real = await importOriginal<typeof import('react-dom/client')>();
  return {
    ...real,
    createRoot: (...args: Parameters<typeof real.createRoot>) => {
      const html = document.documentElement;
      seen.atRender.push({
        container: args[0],
        theme: html.getAttribute('data-theme'),
        overlay: html.classList.contains('overlay-window'),
      });
      const root = real.createRoot(...args);
      seen.roots.push(root);
      return root;
    },
  };
});

const INFO: ShellInfo = {
  version: '0.2.1',
  env: 'production',
  os: 'windows',
  webview: '',
  apps: [
    {
      key: 'alvik',
      name: 'Alvik',
      description: 'Your account',
      origin: 'https://alvik.example',
      base: '',
      startPath: '/',
      color: '#3355ff',
      sso: null,
      destinations: [],
    },
  ],
  updater: false,
};

// The native side as the page sees it at start: a few answers, an empty store, null for the rest.
const installBridge = () =>
  installFakeBridge({
    replies: {
      shell_info: () => INFO,
      notices_summary: () => ({ unread: {}, badges: {}, total: 0 }),
      os_permission: () => 'unknown',
    },
    otherwise: () => null,
  });

// The page start a case began; a case that runs out of time leaves it going.
let starting: Promise<void> | null = null;

async function startPage(url: string) {
  window.history.replaceState(null, '', url);
  starting = Promise.resolve(
    act(async () => {
      await import('./main');
    }),
  );
  await starting;
}

const html = document.documentElement;

// The first import of the entry compiles the whole UI, which takes seconds on a busy machine: done once here,
// with time to spare, each case then only runs modules already compiled. With no #root nothing renders.
beforeAll(async () => {
  await import('./main');
  html.removeAttribute('data-theme');
  html.removeAttribute('class');
}, 120_000);

beforeEach(() => {
  vi.resetModules();
  // A page of its own for each case.
  document.body.replaceChildren();
  const root = document.createElement('div');
  root.id = 'root';
  document.body.append(root);
  seen.roots.length = 0;
  seen.atRender.length = 0;
});

afterEach(async () => {
  // A start still going (its case ran out of time) finishes here, in its own case's page: otherwise it would
  // render into the next case's page and count there.
  await starting?.catch(() => {});
  starting = null;
  // Unmounted while their containers are still in the page.
  act(() => seen.roots.forEach((root) => root.unmount()));
  seen.roots.length = 0;
  document.body.replaceChildren();
  html.removeAttribute('data-theme');
  html.removeAttribute('class');
  localStorage.clear();
  window.history.replaceState(null, '', '/');
});

describe('page entry', () => {
  it.each([
    ['/index.html?overlay', true],
    ['/index.html?overlay=1', true],
    ['/index.html?overlay=anything', true],
    ['/index.html?overlay=', true],
    ['/index.html?x=1&overlay=0', true],
    ['/index.html', false],
    ['/index.html?overlays=1', false],
    ['/index.html#overlay', false],
  ])('%s runs in overlay mode: %s', async (url, overlay) => {
    installBridge();
    await startPage(url);
    expect(html.classList.contains('overlay-window')).toBe(overlay);
    // The class is there before anything renders, so the page never flashes opaque.
    expect(seen.atRender).toEqual([{ container: document.getElementById('root'), theme: null, overlay }]);
  });

  it.each(['/index.html', '/index.html?overlay=1'])('%s asks for the shell info at start', async (url) => {
    const bridge = installBridge();
    await startPage(url);
    await waitFor(() => expect(bridge.commands()).toContain('shell_info'));
  });

  it.each([
    ['/index.html', 'dark'],
    ['/index.html?overlay=1', 'dark'],
    ['/index.html', 'light'],
  ])('%s applies the saved theme "%s" before rendering', async (url, saved) => {
    localStorage.setItem('qel.theme', saved);
    installBridge();
    await startPage(url);
    expect(seen.atRender[0].theme).toBe(saved);
  });

  it.each(['system', 'purple'])('ignores a saved "%s" at start', async (saved) => {
    localStorage.setItem('qel.theme', saved);
    installBridge();
    await startPage('/index.html?overlay=1');
    expect(seen.atRender[0].theme).toBeNull();
    expect(html.hasAttribute('data-theme')).toBe(false);
  });
});

import { screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

async function loadPage(search: string, reply: unknown) {
  window.history.replaceState(null, '', `/index.html${search}`);
  const calls: string[] = [];
  window.__webview__ = {
    invoke: async (cmd) => {
      calls.push(cmd);
      return reply;
    },
    listen: async () => 1,
    unlisten: async () => {},
  };
  vi.resetModules();
  await import('./main');
  return calls;
}

describe('page entry', () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
  });
  afterEach(() => {
    document.documentElement.className = '';
    document.body.innerHTML = '';
  });

  it('renders the first screen in the main window', async () => {
    const calls = await loadPage('', { version: '1.0.0', apps: [] });
    expect(await screen.findByText('Version 1.0.0')).toBeInTheDocument();
    expect(calls).toContain('shell_info');
    expect(document.documentElement).not.toHaveClass('overlay-window');
  });

  it.each(['?overlay=1', '?overlay'])('renders nothing in the overlay window (%s)', async (search) => {
    const calls = await loadPage(search, {});
    await waitFor(() => expect(document.documentElement).toHaveClass('overlay-window'));
    expect(document.getElementById('root')).toBeEmptyDOMElement();
    expect(calls).toEqual([]);
  });
});

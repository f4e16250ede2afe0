import { afterEach, describe, expect, it, vi } from 'vitest';

const rows = (groups: ReadonlyArray<{ title: string; rows: Array<{ keys: string; description: string }> }>) =>
  groups.map((g) => [g.title, g.rows.map((r) => [r.keys, r.description])]);

describe('SHORTCUT_GROUPS', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it('words every key for Windows and Linux', async () => {
    const { SHORTCUT_GROUPS } = await import('./shortcuts');
    expect(rows(SHORTCUT_GROUPS)).toEqual([
      [
        'Apps',
        [
          ['Ctrl+1 … Ctrl+4', 'Open QEL Alvik, Belvi, Corra, Dessa'],
          ['Ctrl+Tab', 'Next app'],
          ['Ctrl+Shift+Tab', 'Previous app'],
          ['Ctrl+K', 'Search apps, pages and actions'],
        ],
      ],
      [
        'Page',
        [
          ['Ctrl+[  Ctrl+]', 'Back / forward'],
          ['Ctrl+R', 'Reload'],
          ['Ctrl+P', 'Print'],
          ['Ctrl+Shift+C', 'Copy the page link'],
          ['Ctrl+Shift+O', 'Open in your browser'],
          ['Ctrl+=  Ctrl+-  Ctrl+0', 'Zoom in / out / actual size'],
        ],
      ],
      [
        'Window',
        [
          ['Ctrl+Shift+N', 'Notifications'],
          ['Ctrl+Shift+F', 'Focus mode'],
          ['Ctrl+Shift+L', 'Switch light / dark'],
          ['Ctrl+/', 'This list'],
        ],
      ],
    ]);
  });

  it('uses the Mac key signs but keeps Ctrl for switching apps', async () => {
    vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' });
    vi.resetModules();
    const { SHORTCUT_GROUPS } = await import('./shortcuts');
    const keys = SHORTCUT_GROUPS.flatMap((g) => g.rows.map((r) => r.keys));
    expect(keys).toEqual([
      '⌘1 … ⌘4',
      'Ctrl+Tab',
      'Ctrl+⇧Tab',
      '⌘K',
      '⌘[  ⌘]',
      '⌘R',
      '⌘P',
      '⌘⇧C',
      '⌘⇧O',
      '⌘=  ⌘-  ⌘0',
      '⌘⇧N',
      '⌘⇧F',
      '⌘⇧L',
      '⌘/',
    ]);
  });
});

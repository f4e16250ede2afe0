import { StrictMode, useState } from 'react';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type Reply } from '../testing/fakeBridge';
import type { AppInfo, Notice } from '../types';
import { NoticesPanel } from './NoticesPanel';

const NOW = Date.UTC(2024, 4, 15, 12, 0, 0);

function app(key: string, name: string): AppInfo {
  return {
    key,
    name,
    description: '',
    origin: `https://${key}.example`,
    base: '/',
    startPath: '/',
    color: '#336699',
    sso: null,
    destinations: [],
  };
}

const APPS = [app('alvik', 'Alvik'), app('belvi', 'Belvi'), app('corra', 'Corra')];

let nextId = 1;
function notice(fields: Partial<Notice> = {}): Notice {
  return { id: nextId++, app: 'alvik', title: 'Hello', body: '', at: NOW - 5000, read: false, ...fields };
}

// Answers from `replies`; the rest fail the way commands that are not built yet do.
function installBridge(replies: Record<string, Reply> = {}) {
  const bridge = installFakeBridge({ replies });
  return { ...bridge, count: (cmd: string) => bridge.sent(cmd).length };
}

function renderPanel(onClose = vi.fn()) {
  const view = render(<NoticesPanel apps={APPS} onClose={onClose} appView={() => null} />);
  return { ...view, onClose };
}

const button = (name: string) => screen.getByRole('button', { name });
const rows = () => document.querySelectorAll<HTMLButtonElement>('.notice-row');

afterEach(() => {
  vi.useRealTimers();
});

describe('NoticesPanel', () => {
  it('draws each notice with its icon, title, time, body and app name', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
    installBridge({
      notices_list: () => [
        notice({ app: 'belvi', title: 'New grade', body: 'Maths: 5', at: NOW - 300_000 }),
        notice({ app: 'zeta', title: 'Stray', body: '', at: NOW - 2000, read: true }),
      ],
      os_permission: () => 'granted',
    });
    renderPanel();

    await screen.findByText('New grade');
    const [first, second] = rows();
    expect(first).toHaveClass('unread');
    expect(first.querySelector('img')).toHaveAttribute('src', '/apps/belvi.png');
    expect(within(first).getByText('5 min')).toBeInTheDocument();
    expect(within(first).getByText('Maths: 5')).toHaveClass('notice-body');
    expect(within(first).getByText('Belvi')).toHaveClass('notice-app');

    expect(second).not.toHaveClass('unread');
    expect(second.querySelector('.notice-body')).toBeNull();
    // An app that is not in the list is named by its key.
    expect(within(second).getByText('zeta')).toHaveClass('notice-app');
    expect(within(second).getByText('just now')).toBeInTheDocument();
  });

  it('names each head button in its tooltip and closes through the callback', async () => {
    installBridge({ notices_list: () => [notice()] });
    const { onClose } = renderPanel();
    await screen.findByText('Hello');
    for (const name of ['Mark all read', 'Clear all', 'Close']) {
      expect(button(name)).toHaveAttribute('title', name);
    }
    fireEvent.click(button('Close'));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['every notice read, even with a filter that shows none', [notice({ read: true })], 'Corra', false, true],
    ['an unread notice hidden by the filter', [notice({ app: 'belvi' }), notice({ read: true })], 'Alvik', true, true],
    ['an empty list', [], 'All', false, false],
  ])('head buttons with %s', async (_case, list, chip, markEnabled, clearEnabled) => {
    const bridge = installBridge({ notices_list: () => list });
    renderPanel();
    await waitFor(() => expect(bridge.count('notices_list')).toBe(1));
    await waitFor(() => expect(rows()).toHaveLength(list.length));
    fireEvent.click(button(chip));
    expect(rows()).toHaveLength(list.filter((n) => chip === 'All' || n.app === chip.toLowerCase()).length);
    expect(button('Mark all read')).toHaveProperty('disabled', !markEnabled);
    expect(button('Clear all')).toHaveProperty('disabled', !clearEnabled);
  });

  it('sends mark-all-read and clear-all without waiting for the list to change', async () => {
    const bridge = installBridge({ notices_list: () => [notice()] });
    renderPanel();
    await screen.findByText('Hello');
    fireEvent.click(button('Mark all read'));
    fireEvent.click(button('Clear all'));
    expect(bridge.calls.map(([cmd]) => cmd)).toEqual(
      expect.arrayContaining(['notices_read_all', 'notices_clear']),
    );
    // Both commands are missing on this fake; the rows stay until an event says otherwise.
    expect(rows()).toHaveLength(1);
  });

  it('filters by app chip and shows the caught-up note for an app without notices', async () => {
    installBridge({
      notices_list: () => [
        notice({ app: 'belvi', title: 'B1' }),
        notice({ app: 'alvik', title: 'A1' }),
        notice({ app: 'belvi', title: 'B2' }),
      ],
    });
    renderPanel();
    await screen.findByText('B1');

    const chips = screen.getByRole('group', { name: 'Filter by app' });
    expect(within(chips).getAllByRole('button').map((b) => b.textContent)).toEqual([
      'All',
      'Alvik',
      'Belvi',
      'Corra',
    ]);
    expect(button('All')).toHaveAttribute('aria-pressed', 'true');

    fireEvent.click(button('Belvi'));
    expect(button('Belvi')).toHaveAttribute('aria-pressed', 'true');
    expect(button('All')).toHaveAttribute('aria-pressed', 'false');
    expect([...rows()].map((r) => r.querySelector('.notice-title')?.textContent)).toEqual(['B1', 'B2']);

    fireEvent.click(button('Corra'));
    expect(rows()).toHaveLength(0);
    expect(screen.getByText("You're all caught up.")).toBeInTheDocument();

    fireEvent.click(button('All'));
    expect(rows()).toHaveLength(3);
    expect(screen.queryByText("You're all caught up.")).toBeNull();
  });

  it.each([
    ['granted', () => 'granted'],
    ['a failing query', () => Promise.reject('Command os_permission not found')],
  ])('shows no permission card for %s', async (_case, reply) => {
    const bridge = installBridge({ notices_list: () => [], os_permission: reply });
    renderPanel();
    await waitFor(() => expect(bridge.count('os_permission')).toBe(1));
    await act(async () => {});
    expect(screen.queryByText(/notifications on this computer|blocking QEL/)).toBeNull();
    expect(screen.queryByRole('button', { name: 'Allow' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Open settings' })).toBeNull();
  });

  it('keeps the blocked card after opening the system settings', async () => {
    const bridge = installBridge({ notices_list: () => [], os_permission: () => 'denied', os_open_settings: () => null });
    renderPanel();
    await screen.findByText("This computer is blocking QEL's notifications.");
    fireEvent.click(button('Open settings'));
    await waitFor(() => expect(bridge.count('os_open_settings')).toBe(1));
    await act(async () => {});
    expect(screen.getByText("This computer is blocking QEL's notifications.")).toBeInTheDocument();
  });

  it.each([
    ['denied', "This computer is blocking QEL's notifications."],
    ['granted', null],
  ])('Allow answered %s sets the card from the answer', async (answer, text) => {
    const bridge = installBridge({
      notices_list: () => [],
      os_permission: () => 'prompt',
      os_permission_request: () => answer,
    });
    renderPanel();
    await screen.findByText('Let QEL show notifications on this computer.');
    fireEvent.click(button('Allow'));
    await waitFor(() => expect(screen.queryByText('Let QEL show notifications on this computer.')).toBeNull());
    expect(bridge.count('os_permission_request')).toBe(1);
    if (text) {
      expect(screen.getByText(text)).toBeInTheDocument();
      expect(button('Open settings')).toBeInTheDocument();
    } else {
      expect(screen.queryByText(/blocking QEL/)).toBeNull();
    }
  });

  it('reloads only the list on qel://notices and unsubscribes when closed', async () => {
    let list = [notice({ title: 'First' })];
    const bridge = installBridge({ notices_list: () => list, os_permission: () => 'granted' });
    const { unmount } = render(
      <StrictMode>
        <NoticesPanel apps={APPS} onClose={() => {}} appView={() => null} />
      </StrictMode>,
    );
    await screen.findByText('First');
    await waitFor(() => expect(bridge.listening('qel://notices')).toBe(1));
    const permissionAsks = bridge.count('os_permission');

    list = [notice({ title: 'Second', read: true }), notice({ title: 'First' })];
    act(() => bridge.emit('qel://notices', { unread: {}, badges: {}, total: 1 }));
    await screen.findByText('Second');
    expect(rows()).toHaveLength(2);
    expect(bridge.count('os_permission')).toBe(permissionAsks);

    unmount();
    await waitFor(() => expect(bridge.listening('qel://notices')).toBe(0));
  });

  it('keeps the answer of the latest reload when replies arrive out of order', async () => {
    const pending: Array<(list: Notice[]) => void> = [];
    const bridge = installBridge({
      notices_list: () => new Promise<Notice[]>((resolve) => pending.push(resolve)),
    });
    renderPanel();
    await waitFor(() => expect(bridge.listening('qel://notices')).toBe(1));
    act(() => bridge.emit('qel://notices', null));
    await waitFor(() => expect(pending).toHaveLength(2));

    await act(async () => pending[1]([notice({ title: 'Fresh' })]));
    await act(async () => pending[0]([notice({ title: 'Stale' })]));
    expect(screen.getByText('Fresh')).toBeInTheDocument();
    expect(screen.queryByText('Stale')).toBeNull();
  });

  it('opens a notice by id and stays open', async () => {
    const bridge = installBridge({ notices_list: () => [notice({ id: 41 }), notice({ id: 42, title: 'Pick me' })] });
    const { onClose } = renderPanel();
    await screen.findByText('Pick me');
    fireEvent.click(screen.getByRole('button', { name: /Pick me/ }));
    expect(bridge.calls).toContainEqual(['notices_open', { id: 42 }]);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole('complementary', { name: 'Notifications' })).toBeInTheDocument();
  });

  it('staggers row entry by 25 ms, capped at 200 ms from the ninth row on', async () => {
    installBridge({ notices_list: () => Array.from({ length: 12 }, (_, i) => notice({ title: `N${i}` })) });
    renderPanel();
    await screen.findByText('N11');
    expect([...rows()].map((r) => r.style.animationDelay)).toEqual([
      '0ms', '25ms', '50ms', '75ms', '100ms', '125ms', '150ms', '175ms',
      '200ms', '200ms', '200ms', '200ms',
    ]);
  });

  it('stays usable when no notice command is built yet', async () => {
    const bridge = installBridge();
    renderPanel();
    await waitFor(() => expect(bridge.count('os_permission')).toBe(1));
    await act(async () => {});
    expect(screen.getByText("You're all caught up.")).toBeInTheDocument();
    expect(button('Mark all read')).toBeDisabled();
    expect(button('Clear all')).toBeDisabled();
    fireEvent.click(button('Belvi'));
    expect(button('Belvi')).toHaveAttribute('aria-pressed', 'true');
  });

  it('takes the focus when it opens, keeps it after Clear all and gives it back when it closes', async () => {
    let list = [notice({ title: 'New grade' })];
    const bridge = installBridge({ notices_list: () => list, notices_clear: () => null });
    function Host() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen((o) => !o)}>
            Bell
          </button>
          {open && <NoticesPanel apps={APPS} onClose={() => setOpen(false)} appView={() => null} />}
        </>
      );
    }
    render(<Host />);
    const bell = button('Bell');
    bell.focus();
    fireEvent.click(bell);
    const panel = screen.getByRole('complementary', { name: 'Notifications' });
    expect(panel).toHaveFocus();
    await screen.findByText('New grade');

    const clear = button('Clear all');
    clear.focus();
    fireEvent.click(clear);
    await waitFor(() => expect(bridge.count('notices_clear')).toBe(1));
    list = [];
    await bridge.emitInAct('qel://notices', { unread: {}, badges: {}, total: 0 });
    await screen.findByText("You're all caught up.");
    expect(clear).toBeDisabled();
    expect(panel).toHaveFocus();

    button('Close').focus();
    fireEvent.click(button('Close'));
    expect(screen.queryByRole('complementary')).toBeNull();
    expect(bell).toHaveFocus();
  });

  it("opened while an app's page has the keyboard, asks for it and hands it back to that page when closed", async () => {
    const bridge = installBridge({ notices_list: () => [], 'plugin:webview|set_webview_focus': () => null });
    function Host() {
      const [open, setOpen] = useState(true);
      return open ? <NoticesPanel apps={APPS} onClose={() => setOpen(false)} appView={() => 'app-belvi'} /> : null;
    }
    // The page does not have the keyboard: it is in the app's own view (the desktop tests
    // drive this with real focus).
    const pageFocus = vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    render(<Host />);
    expect(screen.getByRole('complementary', { name: 'Notifications' })).toHaveFocus();
    expect(bridge.sent('plugin:webview|set_webview_focus')).toEqual([{}]);
    pageFocus.mockReturnValue(true);
    fireEvent.click(button('Close'));
    pageFocus.mockRestore();
    expect(bridge.sent('plugin:webview|set_webview_focus')).toEqual([{}, { label: 'app-belvi' }]);
  });

  it('keeps the keyboard on a notice opened from it, which opening its app would take', async () => {
    const bridge = installBridge({
      notices_list: () => [notice({ id: 7, title: 'Room change' })],
      notices_open: () => null,
      'plugin:webview|set_webview_focus': () => null,
    });
    renderPanel();
    const row = (await screen.findByText('Room change')).closest('button') as HTMLButtonElement;
    row.focus();
    const asked = bridge.sent('plugin:webview|set_webview_focus').length;
    fireEvent.click(row);
    await waitFor(() => expect(bridge.sent('plugin:webview|set_webview_focus')).toHaveLength(asked + 1));
    expect(bridge.sent('notices_open')).toEqual([{ id: 7 }]);
    expect(bridge.sent('plugin:webview|set_webview_focus')[asked]).toEqual({});
    expect(row).toHaveFocus();
  });
});

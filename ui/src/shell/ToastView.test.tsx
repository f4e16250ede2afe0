import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { flush, installFakeBridge } from '../testing/fakeBridge';
import type { AppInfo, ToastState } from '../types';
import { ToastView } from './ToastView';

const APPS: AppInfo[] = [
  { key: 'belvi', name: 'Belvi', description: 'Messages', color: '#0a8f6a', origin: 'https://belvi.example', base: '/', startPath: '/', sso: null, destinations: [] },
];

// Every command fails like an unbuilt native command, which must stay silent.
function show(toast: ToastState) {
  const { calls } = installFakeBridge();
  const onClear = vi.fn();
  const onOpenSettings = vi.fn();
  const onHold = vi.fn();
  const result = render(
    <ToastView toast={toast} apps={APPS} onClear={onClear} onOpenSettings={onOpenSettings} onHold={onHold} />,
  );
  const again = (next: ToastState) =>
    result.rerender(<ToastView toast={next} apps={APPS} onClear={onClear} onOpenSettings={onOpenSettings} onHold={onHold} />);
  return { calls, onClear, onOpenSettings, onHold, again, status: screen.getByRole('status'), ...result };
}

function notice(body: string): ToastState {
  return { kind: 'notice', notice: { id: 41, app: 'belvi', title: 'Ms Reed', body, at: 0, read: false } };
}

describe('ToastView', () => {
  it.each<[string, ToastState, string]>([
    ['info', { kind: 'info', text: "You're back online" }, "You're back online"],
    ['update', { kind: 'update', version: '2.4.0' }, 'QEL 2.4.0 is available'],
    ['download', { kind: 'download', text: 'Downloaded report.pdf', path: '/home/a/report.pdf' }, 'Downloaded report.pdf'],
    ['notice with a body', notice('See you at 9'), 'Ms Reed · See you at 9'],
    ['notice without a body', notice(''), 'Ms Reed'],
  ])('%s: says its text in a status region', (_kind, toast, text) => {
    const { status } = show(toast);
    // The status holds the content and then the Dismiss button, which has no text of its own.
    const actions: Record<string, string> = { update: 'Update…', download: 'Show' };
    expect(status.textContent).toBe(text + (actions[toast.kind] ?? ''));
  });

  it('Dismiss clears every kind of toast', () => {
    for (const toast of [{ kind: 'info', text: 'Link copied' } as const, notice('x')]) {
      const { onClear, unmount } = show(toast);
      fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
      expect(onClear).toHaveBeenCalledTimes(1);
      unmount();
    }
  });

  it('Update… opens the settings page and clears the toast', () => {
    const { onClear, onOpenSettings, calls } = show({ kind: 'update', version: '2.4.0' });
    fireEvent.click(screen.getByRole('button', { name: 'Update…' }));
    expect(onOpenSettings).toHaveBeenCalledTimes(1);
    expect(onClear).toHaveBeenCalledTimes(1);
    expect(onOpenSettings.mock.invocationCallOrder[0]).toBeLessThan(onClear.mock.invocationCallOrder[0]);
    expect(calls).toEqual([]);
  });

  it.each<[string, string, string | null, string | null]>([
    ['a finished download with a path', 'Downloaded report.pdf', '/home/a/report.pdf', '/home/a/report.pdf'],
    ['a finished download with no path', 'Downloaded a file', null, null],
    // Its file is gone: the folder is what is left to show.
    ['a failed download with a path', 'Download failed', '/home/a/report.pdf', null],
    ['a failed download with no path', 'Download failed', null, null],
  ])('Show asks for the downloads: %s; the toast stays', async (_case, text, path, asked) => {
    const { onClear, calls } = show({ kind: 'download', text, path });
    fireEvent.click(screen.getByRole('button', { name: 'Show' }));
    await flush();
    expect(calls).toEqual([['show_downloads', { path: asked }]]);
    expect(onClear).not.toHaveBeenCalled();
  });

  it('a notice is one button that opens the notice and clears the toast', async () => {
    const { onClear, calls, status } = show(notice('See you at 9'));
    const buttons = screen.getAllByRole('button');
    expect(buttons).toHaveLength(2);
    const open = buttons[0];
    expect(open.querySelector('img')).toHaveAttribute('src', '/apps/belvi.png');
    expect(open.querySelector('b')).toHaveTextContent('Ms Reed');
    expect(status.querySelector('svg')).not.toBeNull();
    fireEvent.click(open);
    await flush();
    expect(calls).toEqual([['notices_open', { id: 41 }]]);
    expect(onClear).toHaveBeenCalledTimes(1);
  });

  it('is held while the pointer rests on it or the focus is in it, and let go when it goes', () => {
    const { onHold, status, unmount } = show({ kind: 'download', text: 'Downloaded report.pdf', path: null });
    fireEvent.mouseEnter(status);
    expect(onHold).toHaveBeenLastCalledWith(true);
    const showButton = screen.getByRole('button', { name: 'Show' });
    fireEvent.focus(showButton);
    fireEvent.mouseLeave(status);
    // Still focused: still held.
    expect(onHold).toHaveBeenLastCalledWith(true);
    // Focus moving between its own buttons keeps it held.
    fireEvent.blur(showButton, { relatedTarget: screen.getByRole('button', { name: 'Dismiss' }) });
    expect(onHold).toHaveBeenLastCalledWith(true);
    fireEvent.blur(showButton, { relatedTarget: document.body });
    expect(onHold).toHaveBeenLastCalledWith(false);
    fireEvent.mouseEnter(status);
    unmount();
    expect(onHold).toHaveBeenLastCalledWith(false);
  });

  it('gives the focus back to where it was when a focused toast goes or is replaced', () => {
    const before = document.createElement('button');
    document.body.append(before);
    try {
      const { again, unmount } = show({ kind: 'update', version: '2.4.0' });
      const update = screen.getByRole('button', { name: 'Update…' });
      before.focus();
      update.focus();
      expect(update).toHaveFocus();
      again({ kind: 'info', text: 'Link copied' });
      expect(before).toHaveFocus();

      screen.getByRole('button', { name: 'Dismiss' }).focus();
      unmount();
      expect(before).toHaveFocus();
    } finally {
      before.remove();
    }
  });
});

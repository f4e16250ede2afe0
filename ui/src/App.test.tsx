import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import App from './App';
import type { AppInfo, ShellInfo } from './types';

function app(key: string, name: string, description: string): AppInfo {
  return {
    key,
    name,
    description,
    origin: `https://${key}.example.test`,
    base: '',
    startPath: '/',
    color: '#2f56d9',
    sso: key === 'alvik' ? null : { clientId: `${key}-client`, callbackPath: '/callback' },
    destinations: [{ label: 'Home', path: '/', keywords: 'home start' }],
  };
}

const INFO: ShellInfo = {
  version: '0.2.1',
  env: 'production',
  os: 'linux',
  webview: '102.0.5005.177',
  apps: [
    app('alvik', 'QEL Alvik', 'Courses and class work'),
    app('belvi', 'QEL Belvi', 'Messages'),
    app('corra', 'QEL Corra', 'Timetable'),
    app('dessa', 'QEL Dessa', 'Assignments'),
  ],
  updater: true,
};

function fakeShellInfo(reply: () => Promise<unknown>) {
  const calls: string[] = [];
  window.__webview__ = {
    invoke: (cmd) => {
      calls.push(cmd);
      return reply();
    },
    listen: async () => 1,
    unlisten: async () => {},
  };
  return calls;
}

describe('first screen', () => {
  it('lists the apps from shell_info in order, with icons and the version', async () => {
    const calls = fakeShellInfo(async () => INFO);
    render(<App />);

    const names = await screen.findAllByRole('heading', { level: 2 });
    expect(names.map((n) => n.textContent)).toEqual(['QEL Alvik', 'QEL Belvi', 'QEL Corra', 'QEL Dessa']);
    expect(screen.getByText('Timetable')).toBeInTheDocument();
    const icons = Array.from(document.querySelectorAll('img')).map((i) => i.getAttribute('src'));
    expect(icons).toEqual(['/apps/alvik.png', '/apps/belvi.png', '/apps/corra.png', '/apps/dessa.png']);
    expect(screen.getByText('Version 0.2.1')).toBeInTheDocument();
    expect(calls).toEqual(['shell_info']);
  });

  it('shows the error text when shell_info fails', async () => {
    fakeShellInfo(() => Promise.reject('Command shell_info not allowed by ACL'));
    render(<App />);
    expect(await screen.findByRole('alert')).toHaveTextContent('Command shell_info not allowed by ACL');
    expect(screen.queryByRole('list')).toBeNull();
  });
});

import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AppInfo } from '../types';
import { installFakeBridge } from '../testing/fakeBridge';
import { AppLoadingScreen, NeedSignInScreen, SignInScreen, SignOutScreen } from './screens';

const app = (over: Partial<AppInfo> = {}): AppInfo => ({
  key: 'belvi',
  name: 'Belvi',
  description: 'Courses',
  origin: 'https://belvi.example.org:8443',
  base: '',
  startPath: '/',
  color: '#3b82f6',
  sso: { clientId: 'belvi', callbackPath: '/callback' },
  destinations: [],
  ...over,
});

function setOnline(value: boolean) {
  vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(value);
}

afterEach(() => vi.restoreAllMocks());

describe('AppLoadingScreen', () => {
  it.each([
    ['with single sign-on', app(), 'Signing you in with QEL Alvik…'],
    ['without single sign-on', app({ sso: null }), 'Opening…'],
  ])('shows the icon, name and a waiting line %s, in the app colour', (_name, info, line) => {
    const { container } = render(<AppLoadingScreen app={info} slow={false} onRetry={() => {}} onOpenInBrowser={() => {}} />);
    expect(screen.getByText(line)).toBeInTheDocument();
    expect(screen.getByText('Belvi')).toBeInTheDocument();
    expect(container.querySelector('img')).toHaveAttribute('src', '/apps/belvi.png');
    expect(container.querySelector('.shimmer')).not.toBeNull();
    const card = container.querySelector('.loading-card') as HTMLElement;
    expect(card.style.getPropertyValue('--accent-color')).toBe('#3b82f6');
    expect(screen.queryByRole('button')).toBeNull();
  });

  it('names the host when slow, and both buttons act', () => {
    const onRetry = vi.fn();
    const onOpen = vi.fn();
    render(<AppLoadingScreen app={app()} slow onRetry={onRetry} onOpenInBrowser={onOpen} />);
    expect(screen.getByRole('heading', { name: 'Belvi is taking a while' })).toBeInTheDocument();
    expect(
      screen.getByText("We can't reach belvi.example.org:8443 yet. The school network or the server may be slow."),
    ).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    fireEvent.click(screen.getByRole('button', { name: 'Open in browser' }));
    expect(onRetry).toHaveBeenCalledTimes(1);
    expect(onOpen).toHaveBeenCalledTimes(1);
  });

  it.each([false, true])('reads the browser offline flag itself (slow = %s)', (slow) => {
    setOnline(false);
    render(<AppLoadingScreen app={app()} slow={slow} onRetry={() => {}} onOpenInBrowser={() => {}} />);
    expect(screen.getByRole('heading', { name: "You're offline" })).toBeInTheDocument();
    expect(screen.getByText('Check the Wi-Fi or network cable, then try again.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Try again' })).toBeInTheDocument();
  });
});

describe('SignInScreen', () => {
  it('while waiting on the browser offers to reopen it or cancel', () => {
    const onReopen = vi.fn();
    const onCancel = vi.fn();
    render(<SignInScreen phase="waiting" onReopen={onReopen} onCancel={onCancel} />);
    expect(screen.getByRole('heading', { name: 'Continue in your browser' })).toBeInTheDocument();
    expect(
      screen.getByText(
        "Choose your Google account in the browser tab that just opened. QEL will sign you in as soon as you're done.",
      ),
    ).toBeInTheDocument();
    expect(screen.getByText('This page closes on its own after you sign in.')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Open the browser again' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onReopen).toHaveBeenCalledTimes(1);
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it('while completing shows progress and no buttons', () => {
    const { container } = render(<SignInScreen phase="completing" onReopen={() => {}} onCancel={() => {}} />);
    expect(screen.getByRole('heading', { name: 'Signing you in…' })).toBeInTheDocument();
    expect(screen.getByText("Google confirmed it's you. QEL Alvik is finishing your sign-in.")).toBeInTheDocument();
    expect(container.querySelector('.spinner')).not.toBeNull();
    expect(screen.queryByRole('button')).toBeNull();
  });
});

it('SignOutScreen names every app it signs out of', () => {
  render(<SignOutScreen />);
  expect(screen.getByRole('heading', { name: 'Signing you out…' })).toBeInTheDocument();
  expect(screen.getByText('Signing out of QEL Alvik, Belvi, Corra and Dessa.')).toBeInTheDocument();
});

it('NeedSignInScreen explains the one sign-in and sends the user to Alvik', () => {
  const onSignIn = vi.fn();
  const { container } = render(<NeedSignInScreen app={app({ key: 'corra', name: 'Corra', color: '#1e6fd9' })} onSignIn={onSignIn} />);
  expect(screen.getByRole('heading', { name: 'Sign in to open Corra' })).toBeInTheDocument();
  expect(screen.getByText('You sign in once, in QEL Alvik. Corra and the other apps then open signed in.')).toBeInTheDocument();
  expect(container.querySelector('img')).toHaveAttribute('src', '/apps/corra.png');
  expect((container.querySelector('.need-signin-card') as HTMLElement).style.getPropertyValue('--accent-color')).toBe('#1e6fd9');
  fireEvent.click(screen.getByRole('button', { name: 'Sign in with QEL Alvik' }));
  expect(onSignIn).toHaveBeenCalledTimes(1);
});

describe('keyboard', () => {
  it('the sign-in-first card takes the keyboard and gives it back to the tab that opened it', () => {
    installFakeBridge();
    const tab = document.createElement('button');
    document.body.append(tab);
    tab.focus();
    const view = render(<NeedSignInScreen app={app()} onSignIn={() => {}} appView={() => 'app-belvi'} />);
    expect(screen.getByRole('group', { name: 'Sign in to open Belvi' })).toHaveFocus();
    view.unmount();
    expect(tab).toHaveFocus();
    tab.remove();
  });

  it("the browser sign-in card, shown over an app's page, hands the keyboard back to it after Cancel", () => {
    const bridge = installFakeBridge({ replies: { 'plugin:webview|set_webview_focus': () => null } });
    const pageFocus = vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    const view = render(<SignInScreen phase="waiting" onReopen={() => {}} onCancel={() => {}} appView={() => 'app-alvik'} />);
    expect(screen.getByRole('group', { name: 'Continue in your browser' })).toHaveFocus();
    expect(bridge.sent('plugin:webview|set_webview_focus')).toEqual([{}]);
    pageFocus.mockReturnValue(true);
    screen.getByRole('button', { name: 'Cancel' }).focus();
    view.unmount();
    expect(bridge.sent('plugin:webview|set_webview_focus')).toEqual([{}, { label: 'app-alvik' }]);
  });
});

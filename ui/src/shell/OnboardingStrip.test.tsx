import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { flush, installFakeBridge, type Reply } from '../testing/fakeBridge';
import { OnboardingStrip, TURN_ON_FAILURE_PREFIX } from './OnboardingStrip';

// Answers each command from the table; a command missing from it fails as unbuilt ones do.
const installBridge = (replies: Record<string, Reply>) => installFakeBridge({ replies }).commands;

describe('OnboardingStrip', () => {
  it('asks in a labelled region with its texts', () => {
    installBridge({});
    render(<OnboardingStrip onDone={vi.fn()} />);
    const region = screen.getByRole('region', { name: 'Turn on notifications' });
    expect(region).toHaveTextContent(
      'Never miss a message, reminder or deadline. Turn on notifications for Dessa, QEL Alvik, Belvi and Corra.',
    );
    expect(screen.getByRole('button', { name: 'Not now' })).toHaveAttribute('title', 'Not now');
  });

  it.each([
    ['denied', ['os_permission_request', 'os_open_settings']],
    ['granted', ['os_permission_request', 'os_test_banner']],
    ['prompt', ['os_permission_request', 'os_test_banner']],
  ])('with the permission %s it calls %j, then done', async (state, expected) => {
    const commands = installBridge({
      os_permission_request: async () => state,
      os_open_settings: async () => null,
      os_test_banner: async () => null,
    });
    const onDone = vi.fn();
    render(<OnboardingStrip onDone={onDone} />);
    const turnOn = screen.getByRole('button', { name: 'Turn on' });
    fireEvent.click(turnOn);
    expect(turnOn).toBeDisabled();
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(commands()).toEqual(expected);
  });

  it('waits for the follow-up command before calling done', async () => {
    let answer: (value: unknown) => void = () => {};
    installBridge({
      os_permission_request: async () => 'granted',
      os_test_banner: () => new Promise((resolve) => (answer = resolve)),
    });
    const onDone = vi.fn();
    render(<OnboardingStrip onDone={onDone} />);
    fireEvent.click(screen.getByRole('button', { name: 'Turn on' }));
    await flush();
    expect(onDone).not.toHaveBeenCalled();
    answer(null);
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
  });

  it.each([
    ['the permission request fails', { os_permission_request: () => Promise.reject('no main window') }],
    ['the test banner fails', { os_permission_request: async () => 'granted' }],
    ['opening the settings fails', { os_permission_request: async () => 'denied' }],
  ])('stays with its button off when %s', async (_case, replies) => {
    installBridge(replies);
    const onDone = vi.fn();
    render(<OnboardingStrip onDone={onDone} />);
    fireEvent.click(screen.getByRole('button', { name: 'Turn on' }));
    await flush();
    await flush();
    expect(onDone).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Turn on' })).toBeDisabled();

    fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it('says why it could not turn notifications on', async () => {
    installBridge({
      os_permission_request: async () => 'unknown',
      os_test_banner: () => Promise.reject('no notification service is running on this desktop'),
    });
    render(<OnboardingStrip onDone={vi.fn()} />);
    fireEvent.click(screen.getByRole('button', { name: 'Turn on' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(
      TURN_ON_FAILURE_PREFIX + 'no notification service is running on this desktop',
    );
  });

  it('Not now answers at once without asking the system', () => {
    const commands = installBridge({});
    const onDone = vi.fn();
    render(<OnboardingStrip onDone={onDone} />);
    fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(commands()).toEqual([]);
  });
});

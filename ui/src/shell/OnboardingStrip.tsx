// Asks once, under the title bar, to let the apps show system notifications.
import { useState } from 'react';
import { BellRing, X } from 'lucide-react';
import { nativeApi } from '../api';
import { errorText } from '../bridge';
import type { OnboardingStripProps } from './props';
import '../styles/onboarding.css';

export const TURN_ON_FAILURE_PREFIX = "Couldn't turn on notifications: ";

export function OnboardingStrip({ onDone }: OnboardingStripProps) {
  const [asking, setAsking] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  const turnOn = async () => {
    setAsking(true);
    try {
      const state = await nativeApi.osPermissionRequest();
      // Once refused, the system no longer asks: its notification settings are the only way.
      if (state === 'denied') await nativeApi.osOpenSettings();
      else await nativeApi.osTestBanner();
    } catch (error) {
      // Left as it is (button off) so a failing system call cannot loop, and says why; "Not now" still works.
      setProblem(errorText(error));
      return;
    }
    onDone();
  };

  return (
    <section className="onboarding" aria-label="Turn on notifications">
      <span className="onboarding-icon" aria-hidden="true">
        <BellRing />
      </span>
      <p className="onboarding-text">
        <strong>Never miss a message, reminder or deadline.</strong>{' '}
        <span className="muted">Turn on notifications for Dessa, QEL Alvik, Belvi and Corra.</span>
        {problem !== null && (
          <span className="onboarding-problem" role="alert">
            {TURN_ON_FAILURE_PREFIX + problem}
          </span>
        )}
      </p>
      <button type="button" className="btn primary onboarding-on" disabled={asking} onClick={() => void turnOn()}>
        Turn on
      </button>
      <button type="button" className="icon-btn onboarding-close" title="Not now" aria-label="Not now" onClick={() => onDone()}>
        <X aria-hidden="true" />
      </button>
    </section>
  );
}

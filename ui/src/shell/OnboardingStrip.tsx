import type { OnboardingStripProps } from './props';

export function OnboardingStrip(_props: OnboardingStripProps) {
  return null;
}

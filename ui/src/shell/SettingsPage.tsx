import type { SettingsPageProps } from './props';

export function SettingsPage(_props: SettingsPageProps) {
  return <div className="settings" />;
}

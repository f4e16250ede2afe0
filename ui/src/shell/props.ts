// Properties passed from ShellApp to the parts of the main-window UI.
import type {
  AppInfo,
  AppView,
  NoticeSummary,
  ShellInfo,
  ThemePreference,
  ThemeValue,
  ToastState,
  UpdateState,
} from '../types';

export type Page = 'app' | 'settings';

export interface TitleBarProps {
  apps: AppInfo[];
  active: string | null;
  page: Page;
  views: Record<string, AppView>;
  summary: NoticeSummary | null;
  compact: boolean;
  /** The theme in force. */
  theme: ThemeValue;
  preference: ThemePreference;
  focusSession: string | null;
  /** The available update's version, else null. */
  updateVersion: string | null;
  online: boolean;
  panelOpen: boolean;
  onOpenApp: (key: string) => void;
  onOpenPalette: () => void;
  onOpenShortcuts: () => void;
  onTogglePanel: () => void;
  onUpdatePill: () => void;
  onSettingsButton: () => void;
}

export interface FocusTitleBarProps {
  app: AppInfo | null;
  onExit: () => void;
}

export interface OnboardingStripProps {
  onDone: () => void;
}

export interface ToastViewProps {
  toast: ToastState;
  apps: AppInfo[];
  /** Clears the toast (Dismiss, a notice opened, "Update…" used). */
  onClear: () => void;
  /** Opens the settings page (the update toast's "Update…"). */
  onOpenSettings: () => void;
  /** Told whether the toast's time should stand still: pointer on it, or focus in it. */
  onHold: (held: boolean) => void;
}

export interface NoticesPanelProps {
  apps: AppInfo[];
  onClose: () => void;
  /** The web view to hand the keyboard back to when the panel took it from an app's page. */
  appView: () => string | null;
}

export interface SettingsPageProps {
  info: ShellInfo;
  preference: ThemePreference;
  chooseTheme: (preference: ThemePreference) => void;
  update: UpdateState;
  setUpdate: (update: UpdateState) => void;
  updatePercent: number | null;
  /** Names the focus session in progress ("Belvi quiz or meeting"), else null. */
  busyIn: string | null;
}

// Records the native side sends to the UI, and the UI's own records.

export interface Destination {
  label: string;
  path: string;
  // Blank-separated search words.
  keywords: string;
}

export interface AppInfo {
  key: string;
  name: string;
  description: string;
  origin: string;
  base: string;
  startPath: string;
  color: string;
  sso: { clientId: string; callbackPath: string } | null;
  destinations: Destination[];
}

export interface ShellInfo {
  version: string;
  env: string;
  os: string;
  webview: string;
  apps: AppInfo[];
  updater: boolean;
  /** Whether the desktop shows a tray icon now; absent from older replies, where it did. */
  tray?: boolean;
}

export interface Notice {
  id: number;
  app: string;
  title: string;
  body: string;
  /** Milliseconds since the epoch. */
  at: number;
  read: boolean;
}

export interface NoticeSummary {
  unread: Record<string, number>;
  badges: Record<string, number>;
  total: number;
}

export interface UpdateInfo {
  version: string;
  current: string;
  notes: string;
  date: string;
}

export type PermissionState = 'granted' | 'denied' | 'prompt' | 'unknown';

export type ThemeValue = 'light' | 'dark';
export type ThemePreference = 'alvik' | 'light' | 'dark' | 'system';

export interface RecentEntry {
  key: string;
  /** Path and query. */
  path: string;
  title: string;
  /** Milliseconds since the epoch. */
  at: number;
}

export type AppViewStatus = 'idle' | 'starting' | 'ready';

export interface AppView {
  status: AppViewStatus;
  /** A new page is loading in a view that was already ready. */
  busy: boolean;
  url?: string;
  title?: string;
  startedAt?: number;
}

export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'available'; info: UpdateInfo }
  | { kind: 'current' }
  | { kind: 'error'; message: string };

export type ToastState =
  | { kind: 'info'; text: string }
  | { kind: 'notice'; notice: Notice }
  | { kind: 'update'; version: string }
  | { kind: 'download'; text: string; path: string | null };

export type SigninPhase = 'idle' | 'waiting' | 'completing';

export type OverlayView = 'palette' | 'shortcuts' | 'closed';

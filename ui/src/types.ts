// Records the native side sends to the UI.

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
}

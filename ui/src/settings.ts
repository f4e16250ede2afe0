// The settings store "settings.json", shared with the native side and the other web view.
import { errorText, loadStore, storeGet, storeSet } from './bridge';
import type { RecentEntry, ThemePreference, ThemeValue } from './types';

export interface UiSettings {
  startApp: string;
  backgroundSignIn: boolean;
  keepRunning: boolean;
  mutedApps: string[];
  dndUntil: number;
  theme: ThemePreference;
  onboarded: boolean;
  recent: RecentEntry[];
  lastApp?: string;
  alvikTheme?: ThemeValue;
}

type DefaultKey = 'startApp' | 'backgroundSignIn' | 'keepRunning' | 'mutedApps' | 'dndUntil' | 'theme' | 'onboarded' | 'recent';

export const SETTINGS_DEFAULTS: Readonly<Pick<UiSettings, DefaultKey>> = Object.freeze({
  startApp: 'last',
  backgroundSignIn: true,
  keepRunning: true,
  mutedApps: [],
  dndUntil: 0,
  theme: 'alvik',
  onboarded: false,
  recent: [],
});

// Read order: the defaults' keys, then the two the UI has no default for.
const READ_ORDER = [
  'startApp',
  'backgroundSignIn',
  'keepRunning',
  'mutedApps',
  'dndUntil',
  'theme',
  'onboarded',
  'recent',
  'lastApp',
  'alvikTheme',
] as const;

export const SETTINGS_FILE = 'settings.json';
export const SETTINGS_AUTOSAVE_MS = 300;

function defaults(): UiSettings {
  // Fresh arrays each time, so no caller can change the defaults.
  return { ...SETTINGS_DEFAULTS, mutedApps: [], recent: [] };
}

let store: Promise<number> | null = null;

/** The page's one handle on the store. A failed open stays failed until the page reloads. */
export function settingsStore(): Promise<number> {
  if (!store) {
    store = loadStore(SETTINGS_FILE, { defaults: {}, autoSave: SETTINGS_AUTOSAVE_MS });
    // Callers that never await it must not see an unhandled rejection.
    store.catch(() => {});
  }
  return store;
}

/** Forgets the handle, as a page reload does. */
export function resetSettingsStore(): void {
  store = null;
}

/** The settings with defaults for whatever is missing or null; never fails. */
export async function loadSettings(): Promise<UiSettings> {
  try {
    const rid = await settingsStore();
    const result: Record<string, unknown> = { ...defaults() };
    for (const key of READ_ORDER) {
      const [value, exists] = await storeGet(rid, key);
      // Stored values are taken as stored, whatever their type.
      if (exists && value !== null && value !== undefined) result[key] = value;
    }
    return result as unknown as UiSettings;
  } catch {
    return defaults();
  }
}

/** How a change the person made and the disk did not take is told, before the reason. */
export const SAVE_FAILURE_PREFIX = "Couldn't save this change: ";

/**
 * Writes one key; the store writes its file shortly after and answers then. Never fails:
 * null once the change is on the disk, else why it is not (a full disk, a store that could
 * not be opened). The in-memory value may still reach the file with a later save.
 */
export async function saveSetting(key: string, value: unknown): Promise<string | null> {
  try {
    const rid = await settingsStore();
    await storeSet(rid, key, value);
    return null;
  } catch (error) {
    return errorText(error);
  }
}

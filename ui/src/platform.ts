// Platform facts the UI words its texts by.
import type { ShellInfo } from './types';

export const IS_MAC = typeof navigator !== 'undefined' && navigator.userAgent.includes('Mac');
export const MOD_LABEL = IS_MAC ? '⌘' : 'Ctrl+';
export const SHIFT_LABEL = IS_MAC ? '⇧' : 'Shift+';

/** Below this window width tab names and the search text are hidden. */
export const COMPACT_WIDTH = 1100;

export type OsFamily = 'windows' | 'mac' | 'other';

/** The OS the native side runs on, from `shell_info`'s `os`. */
export function osFamily(info: Pick<ShellInfo, 'os'> | null | undefined): OsFamily {
  const os = (info?.os ?? '').toLowerCase();
  if (os === 'windows') return 'windows';
  if (os === 'macos' || os === 'darwin' || os === 'mac') return 'mac';
  return 'other';
}

// The keyboard shortcuts sheet's contents. The keys are the application menu's accelerators;
// this list only describes them.
import { MOD_LABEL, SHIFT_LABEL } from './platform';

export interface ShortcutRow {
  keys: string;
  description: string;
}

export interface ShortcutGroup {
  title: string;
  rows: ShortcutRow[];
}

const M = MOD_LABEL;
const S = SHIFT_LABEL;

export const SHORTCUT_GROUPS: readonly ShortcutGroup[] = [
  {
    title: 'Apps',
    rows: [
      { keys: `${M}1 … ${M}4`, description: 'Open QEL Alvik, Belvi, Corra, Dessa' },
      // Tab switching is Ctrl on every platform, also on a Mac.
      { keys: 'Ctrl+Tab', description: 'Next app' },
      { keys: `Ctrl+${S}Tab`, description: 'Previous app' },
      { keys: `${M}K`, description: 'Search apps, pages and actions' },
    ],
  },
  {
    title: 'Page',
    rows: [
      { keys: `${M}[  ${M}]`, description: 'Back / forward' },
      { keys: `${M}R`, description: 'Reload' },
      { keys: `${M}P`, description: 'Print' },
      { keys: `${M}${S}C`, description: 'Copy the page link' },
      { keys: `${M}${S}O`, description: 'Open in your browser' },
      { keys: `${M}=  ${M}-  ${M}0`, description: 'Zoom in / out / actual size' },
    ],
  },
  {
    title: 'Window',
    rows: [
      { keys: `${M}${S}N`, description: 'Notifications' },
      { keys: `${M}${S}F`, description: 'Focus mode' },
      { keys: `${M}${S}L`, description: 'Switch light / dark' },
      { keys: `${M}/`, description: 'This list' },
    ],
  },
];

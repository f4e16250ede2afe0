// The command palette's items and their scoring against what the user typed.
import type { AppInfo, RecentEntry } from './types';

export type PaletteItem =
  | { kind: 'app'; id: string; label: string; hint: string; key: string; words?: undefined }
  | { kind: 'recent'; id: string; label: string; hint: string; key: string; path: string; words?: undefined }
  | { kind: 'go'; id: string; label: string; hint: string; key: string; path: string; words: string }
  | { kind: 'action'; id: string; label: string; hint: string; action: string; words: string };

export type PaletteItemKind = PaletteItem['kind'];

export interface PaletteAction {
  action: string;
  label: string;
  words: string;
}

export const PALETTE_ACTIONS: readonly PaletteAction[] = Object.freeze([
  { action: 'theme', label: 'Switch light / dark', words: 'theme dark light mode appearance' },
  { action: 'focus', label: 'Focus mode', words: 'fullscreen hide distraction zen' },
  { action: 'notices', label: 'Show notifications', words: 'bell alerts inbox' },
  { action: 'settings', label: 'Settings', words: 'preferences options' },
  { action: 'reload', label: 'Reload this app', words: 'refresh' },
  { action: 'print', label: 'Print this page', words: 'pdf paper' },
  { action: 'signout', label: 'Sign out of this computer', words: 'logout log out switch account' },
]);

/** Recent pages offered for search; the rest of the stored list stays out of the palette. */
export const PALETTE_RECENT_SEARCHED = 8;
const BLANK_RECENT = 4;
const BLANK_ACTIONS = 3;
const APP_BONUS = 5;

// Stored settings are taken as stored, so a recent entry may lack a field.
const text = (value: unknown): string => (typeof value === 'string' ? value : value == null ? '' : String(value));

export function buildPaletteItems(apps: readonly AppInfo[], recent: readonly RecentEntry[]): PaletteItem[] {
  const items: PaletteItem[] = [];
  apps.forEach((app, index) => {
    items.push({
      kind: 'app',
      id: `app:${app.key}`,
      label: app.name,
      // The ⌘ stays on every platform: it reads as "shortcut", not as a key name.
      hint: `${app.description} · ⌘${index + 1}`,
      key: app.key,
    });
  });
  for (const entry of recent.slice(0, PALETTE_RECENT_SEARCHED)) {
    const key = text(entry?.key);
    const path = text(entry?.path);
    const app = apps.find((a) => a.key === key);
    items.push({
      kind: 'recent',
      id: `recent:${key}:${path}`,
      label: text(entry?.title) || path,
      hint: `${app ? app.name : key} · recent`,
      key,
      path,
    });
  }
  for (const app of apps) {
    for (const dest of app.destinations ?? []) {
      items.push({
        kind: 'go',
        id: `go:${app.key}:${dest.path}`,
        label: dest.label,
        hint: app.name,
        key: app.key,
        path: dest.path,
        words: `${dest.keywords} ${app.name}`,
      });
    }
  }
  for (const { action, label, words } of PALETTE_ACTIONS) {
    items.push({ kind: 'action', id: `action:${action}`, label, hint: 'Action', action, words });
  }
  return items;
}

const WHITE_SPACE = /\s/;
const ALL_WHITE_SPACE = /\s/g;

function startsWord(t: string, index: number): boolean {
  if (index === 0) return true;
  const before = t[index - 1];
  return WHITE_SPACE.test(before) || before === '/' || before === '·' || before === '-';
}

/**
 * How well a query matches a text: a prefix beats a substring, which beats the characters
 * found in order; -1 when the characters are not all there, 0 for a blank query.
 */
export function paletteScore(query: string, text: string): number {
  const q = query.toLowerCase().trim();
  if (q === '') return 0;
  const t = text.toLowerCase();
  if (t.startsWith(q)) return 1000 - t.length;
  const at = t.indexOf(q);
  if (at >= 0) return 800 - at;

  let score = 0;
  let from = 0;
  let previous = -2;
  for (const ch of q.replace(ALL_WHITE_SPACE, '').split('')) {
    const found = t.indexOf(ch, from);
    if (found < 0) return -1;
    score += found === previous + 1 ? 8 : 1;
    if (startsWord(t, found)) score += 6;
    previous = found;
    from = found + 1;
  }
  return score;
}

/** An item's own score: its label's, or half its hint and words' when that is higher. */
export function paletteItemScore(item: PaletteItem, query: string): number {
  const label = paletteScore(query, item.label);
  const context = paletteScore(query, `${item.hint} ${item.words ?? ''}`);
  // A match on the hint or the search words counts half as much as one on the label.
  return Math.max(label, context > 0 ? context / 2 : context);
}

export function rankPaletteItems(items: readonly PaletteItem[], query: string, limit = 9): PaletteItem[] {
  if (query.trim() === '') {
    return [
      ...items.filter((item) => item.kind === 'app'),
      ...items.filter((item) => item.kind === 'recent').slice(0, BLANK_RECENT),
      ...items.filter((item) => item.kind === 'action').slice(0, BLANK_ACTIONS),
    ].slice(0, limit + 2);
  }
  return items
    .map((item) => ({ item, score: paletteItemScore(item, query) }))
    .filter(({ score }) => score > 0)
    .map(({ item, score }) => ({ item, rank: score + (item.kind === 'app' ? APP_BONUS : 0) }))
    // Array sort is stable, so equal ranks keep the build order.
    .sort((a, b) => b.rank - a.rank)
    .slice(0, limit)
    .map(({ item }) => item);
}

import { describe, expect, it } from 'vitest';
import {
  PALETTE_ACTIONS,
  buildPaletteItems,
  paletteItemScore,
  paletteScore,
  rankPaletteItems,
  type PaletteItem,
} from './palette';
import type { AppInfo, RecentEntry } from './types';

function app(key: string, name: string, description: string, destinations: AppInfo['destinations'] = []): AppInfo {
  return {
    key,
    name,
    description,
    origin: `https://${key}.example`,
    base: '/',
    startPath: '/',
    color: '#336699',
    sso: null,
    destinations,
  };
}

const APPS: AppInfo[] = [
  app('alvik', 'QEL Alvik', 'Account and home', [{ label: 'Profile', path: '/me', keywords: 'account user' }]),
  app('belvi', 'QEL Belvi', 'Mail and calendar', [
    { label: 'Inbox', path: '/mail', keywords: 'email messages' },
    { label: 'Calendar', path: '/cal', keywords: 'events agenda' },
  ]),
  app('corra', 'QEL Corra', 'Courses'),
  app('dessa', 'QEL Dessa', 'Documents', [{ label: 'Shared with me', path: '/shared', keywords: 'files' }]),
];

const recentEntry = (key: string, path: string, title: string, at = 1): RecentEntry => ({ key, path, title, at });

const ids = (items: PaletteItem[]) => items.map((i) => i.id);

describe('paletteScore', () => {
  it.each([
    ['prefix', 'set', 'Settings', 992],
    ['prefix, any case, blanks around', '  SET  ', 'Settings', 992],
    ['substring at 3', 'ting', 'Settings', 797],
    ['characters in order', 'stg', 'Settings', 9],
    ['a character missing', 'xyz', 'Settings', -1],
    ['empty query', '', 'Settings', 0],
    ['blank query', ' \t ', 'Settings', 0],
    // Walk over "abc": a (1, no word start), b right after it (8), c further on (1).
    ['blanks inside the query are skipped in the walk', 'ab c', 'xabyc', 10],
    ['"/" starts a word', 'df', 'docs/files', 14],
    ['"-" starts a word', 'df', 'docs-files', 14],
    ['"·" starts a word', 'xy', 'x·yz', 14],
    ['white space starts a word', 'xy', 'x\tyz', 14],
    ['other punctuation does not', 'xy', 'x.yz', 8],
    ['lengths count UTF-16 code units', 'a', 'a😀', 997],
  ])('%s: %j against %j gives %d', (_name, query, text, expected) => {
    expect(paletteScore(query, text)).toBe(expected);
  });

  it('searches each next character only after the previous match', () => {
    // "ba" cannot use the "a" before the "b".
    expect(paletteScore('bz', 'azb')).toBe(-1);
    expect(paletteScore('ab', 'ba')).toBe(-1);
  });
});

describe('buildPaletteItems', () => {
  it('lists apps, the first 8 recent pages, destinations app by app, then the actions', () => {
    const recent = Array.from({ length: 10 }, (_, i) => recentEntry('belvi', `/m/${i + 1}`, `Message ${i + 1}`));
    const items = buildPaletteItems(APPS, recent);
    expect(ids(items)).toEqual([
      'app:alvik',
      'app:belvi',
      'app:corra',
      'app:dessa',
      ...Array.from({ length: 8 }, (_, i) => `recent:belvi:/m/${i + 1}`),
      'go:alvik:/me',
      'go:belvi:/mail',
      'go:belvi:/cal',
      'go:dessa:/shared',
      ...PALETTE_ACTIONS.map((a) => `action:${a.action}`),
    ]);
  });

  it('fills each kind of item', () => {
    const items = buildPaletteItems(APPS, [
      recentEntry('belvi', '/mail/42', 'Re: Exams'),
      recentEntry('dessa', '/doc/7?v=2', ''),
      recentEntry('zeta', '/z', 'Gone app'),
    ]);
    const byId = (id: string) => items.find((i) => i.id === id);
    expect(items.filter((i) => i.kind === 'app').map((i) => i.hint)).toEqual([
      'Account and home · ⌘1',
      'Mail and calendar · ⌘2',
      'Courses · ⌘3',
      'Documents · ⌘4',
    ]);
    expect(byId('app:belvi')).toEqual({
      kind: 'app',
      id: 'app:belvi',
      label: 'QEL Belvi',
      hint: 'Mail and calendar · ⌘2',
      key: 'belvi',
    });
    expect(byId('recent:belvi:/mail/42')).toEqual({
      kind: 'recent',
      id: 'recent:belvi:/mail/42',
      label: 'Re: Exams',
      hint: 'QEL Belvi · recent',
      key: 'belvi',
      path: '/mail/42',
    });
    expect(byId('recent:dessa:/doc/7?v=2')?.label).toBe('/doc/7?v=2');
    expect(byId('recent:zeta:/z')?.hint).toBe('zeta · recent');
    expect(byId('go:belvi:/cal')).toEqual({
      kind: 'go',
      id: 'go:belvi:/cal',
      label: 'Calendar',
      hint: 'QEL Belvi',
      key: 'belvi',
      path: '/cal',
      words: 'events agenda QEL Belvi',
    });
    expect(byId('action:print')).toEqual({
      kind: 'action',
      id: 'action:print',
      label: 'Print this page',
      hint: 'Action',
      action: 'print',
      words: 'pdf paper',
    });
  });
});

describe('rankPaletteItems', () => {
  const manyRecent = Array.from({ length: 10 }, (_, i) => recentEntry('corra', `/c/${i + 1}`, `Lecture ${i + 1}`));
  const items = buildPaletteItems(APPS, manyRecent);

  it.each(['', '   '])('a blank query %j lists apps, 4 recent pages and 3 actions, never destinations', (query) => {
    expect(ids(rankPaletteItems(items, query))).toEqual([
      'app:alvik',
      'app:belvi',
      'app:corra',
      'app:dessa',
      'recent:corra:/c/1',
      'recent:corra:/c/2',
      'recent:corra:/c/3',
      'recent:corra:/c/4',
      'action:theme',
      'action:focus',
      'action:notices',
    ]);
  });

  it('cuts the blank list to limit + 2', () => {
    expect(ids(rankPaletteItems(items, '', 3))).toEqual(['app:alvik', 'app:belvi', 'app:corra', 'app:dessa', 'recent:corra:/c/1']);
  });

  it('returns at most 9 items for a typed query', () => {
    const typed = rankPaletteItems(items, 'e');
    expect(typed).toHaveLength(9);
    expect(rankPaletteItems(items, 'e', 30).length).toBeGreaterThan(9);
  });

  it('searches only the first 8 recent pages', () => {
    const found = rankPaletteItems(items, 'lecture', 50).filter((i) => i.kind === 'recent');
    expect(ids(found)).toEqual(Array.from({ length: 8 }, (_, i) => `recent:corra:/c/${i + 1}`));
  });

  it('finds an item through its words at half the score', () => {
    const print = items.find((i) => i.id === 'action:print')!;
    expect(paletteScore('pdf', 'Action pdf paper')).toBe(793);
    expect(paletteItemScore(print, 'pdf')).toBe(396.5);
    expect(ids(rankPaletteItems(items, 'pdf'))).toEqual(['action:print']);
  });

  it('takes the label score when it is the higher one', () => {
    const settings = items.find((i) => i.id === 'action:settings')!;
    expect(paletteItemScore(settings, 'set')).toBe(992);
  });

  it('drops items whose score is not above 0', () => {
    expect(rankPaletteItems(items, 'qqq')).toEqual([]);
  });

  it('gives apps 5 points in the ranking', () => {
    // "Settingsx" scores 991 against the action "Settings" at 992; the bonus puts the app first.
    const withApp = buildPaletteItems([app('sx', 'Settingsx', 'x')], []);
    expect(ids(rankPaletteItems(withApp, 'set').slice(0, 2))).toEqual(['app:sx', 'action:settings']);
  });

  it('keeps the build order among equal scores', () => {
    const twins = buildPaletteItems(
      [app('one', 'One', 'first', [{ label: 'Grades', path: '/g', keywords: '' }]), app('two', 'Two', 'second', [{ label: 'Grades', path: '/g', keywords: '' }])],
      [recentEntry('two', '/r', 'Grades')],
    );
    expect(ids(rankPaletteItems(twins, 'grades'))).toEqual(['recent:two:/r', 'go:one:/g', 'go:two:/g']);
  });
});

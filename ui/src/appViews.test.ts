import { describe, expect, it } from 'vitest';
import {
  IDLE_VIEW,
  SLOW_AFTER_MS,
  appViewReducer,
  isSlow,
  pushRecent,
  type AppViewAction,
  type AppViews,
} from './appViews';
import type { AppView, RecentEntry } from './types';

const starting: AppView = { status: 'starting', busy: false, startedAt: 100, url: 'https://b.example/a' };
const ready: AppView = { status: 'ready', busy: false, startedAt: 100, url: 'https://b.example/a', title: 'Home' };

describe('appViewReducer', () => {
  it.each<[string, AppView | undefined, AppViewAction, AppView]>([
    ['opened starts an idle app', undefined, { type: 'opened', key: 'b', at: 5 }, { status: 'starting', busy: false, startedAt: 5 }],
    ['opened leaves a starting app alone', starting, { type: 'opened', key: 'b', at: 5 }, starting],
    ['opened leaves a ready app alone', ready, { type: 'opened', key: 'b', at: 5 }, ready],
    ['retry restarts the clock of a starting app', starting, { type: 'retry', key: 'b', at: 900 }, { ...starting, startedAt: 900 }],
    ['retry starts an idle app', undefined, { type: 'retry', key: 'b', at: 7 }, { status: 'starting', busy: false, startedAt: 7 }],
    ['retry never sets back a ready app', ready, { type: 'retry', key: 'b', at: 900 }, ready],
    ['syncing puts a ready app back to starting', { ...ready, busy: true }, { type: 'syncing', key: 'b', at: 900 }, { ...ready, status: 'starting', busy: false, startedAt: 900 }],
    ['loading in a ready app sets busy', ready, { type: 'loading', key: 'b', url: 'https://b.example/x' }, { ...ready, busy: true, url: 'https://b.example/x' }],
    ['loading in a starting app keeps busy off', starting, { type: 'loading', key: 'b', url: 'https://b.example/x' }, { ...starting, url: 'https://b.example/x' }],
    ['loading without a url keeps the old one', ready, { type: 'loading', key: 'b' }, { ...ready, busy: true }],
    ['loaded makes the app ready and idle', { ...starting, busy: true }, { type: 'loaded', key: 'b', url: 'https://b.example/y' }, { ...starting, status: 'ready', url: 'https://b.example/y' }],
    ['loaded without a url keeps the old one', starting, { type: 'loaded', key: 'b', url: '' }, { ...starting, status: 'ready' }],
    ['title is stored', starting, { type: 'title', key: 'b', title: 'Inbox' }, { ...starting, title: 'Inbox' }],
  ])('%s', (_name, before, action, after) => {
    const views: AppViews = before ? { b: before, other: ready } : { other: ready };
    const next = appViewReducer(views, action);
    expect(next.b).toEqual(after);
    expect(next.other).toBe(ready);
  });

  it('returns the same map when nothing changes', () => {
    const views: AppViews = { b: ready };
    expect(appViewReducer(views, { type: 'opened', key: 'b', at: 1 })).toBe(views);
    expect(appViewReducer(views, { type: 'retry', key: 'b', at: 1 })).toBe(views);
    expect(appViewReducer(views, { type: 'closed', keys: ['x'] })).toBe(views);
  });

  it('closed removes only the named entries, and a closed app starts again from idle', () => {
    const views: AppViews = { a: ready, b: starting, c: ready };
    const next = appViewReducer(views, { type: 'closed', keys: ['a', 'b', 'zz'] });
    expect(next).toEqual({ c: ready });
    expect(views).toEqual({ a: ready, b: starting, c: ready });
    expect(appViewReducer(next, { type: 'opened', key: 'a', at: 50 }).a).toEqual({ status: 'starting', busy: false, startedAt: 50 });
  });

  it('reset empties the map', () => {
    expect(appViewReducer({ a: ready, b: starting }, { type: 'reset' })).toEqual({});
  });

  it('never changes IDLE_VIEW', () => {
    appViewReducer({}, { type: 'loaded', key: 'n', url: 'https://n.example/' });
    expect(IDLE_VIEW).toEqual({ status: 'idle', busy: false });
  });
});

describe('isSlow', () => {
  const view: AppView = { status: 'starting', busy: false, startedAt: 1_000 };

  it.each([
    ['just before the mark', view, 1_000 + SLOW_AFTER_MS - 1, false],
    ['at the mark', view, 1_000 + SLOW_AFTER_MS, true],
    ['well after the mark', view, 1_000 + 60_000, true],
    ['a ready view', { ...view, status: 'ready' } as AppView, 1_000_000, false],
    ['a starting view without a start time', { status: 'starting', busy: false } as AppView, 1_000_000, false],
    ['no view', undefined, 1_000_000, false],
  ])('%s', (_name, v, now, slow) => {
    expect(isSlow(v, now)).toBe(slow);
  });

  it('counts again from a retry', () => {
    const retried = appViewReducer({ b: view }, { type: 'retry', key: 'b', at: 30_000 }).b;
    expect(isSlow(view, 30_000)).toBe(true);
    expect(isSlow(retried, 30_000 + SLOW_AFTER_MS - 1)).toBe(false);
    expect(isSlow(retried, 30_000 + SLOW_AFTER_MS)).toBe(true);
  });
});

describe('pushRecent', () => {
  const entry = (path: string, key = 'belvi', at = 1): RecentEntry => ({ key, path, title: `T ${path}`, at });

  it.each(['', '/', '/callback', '/auth/callback?code=1', '/login', '/user/login/', '/page?next=/login'])(
    'does not remember %j',
    (path) => {
      const list = [entry('/a')];
      expect(pushRecent(list, entry(path))).toBe(list);
    },
  );

  it('puts a new page first', () => {
    expect(pushRecent([entry('/a')], entry('/b?x=1'))).toEqual([entry('/b?x=1'), entry('/a')]);
  });

  it('moves a page visited again to the front instead of listing it twice', () => {
    const list = [entry('/a', 'belvi', 1), entry('/b', 'belvi', 2), entry('/b', 'corra', 3)];
    expect(pushRecent(list, entry('/b', 'belvi', 9))).toEqual([
      entry('/b', 'belvi', 9),
      entry('/a', 'belvi', 1),
      entry('/b', 'corra', 3),
    ]);
  });

  it('keeps at most 20, dropping the oldest', () => {
    const list = Array.from({ length: 20 }, (_, i) => entry(`/p${i}`));
    const next = pushRecent(list, entry('/new'));
    expect(next).toHaveLength(20);
    expect(next[0].path).toBe('/new');
    expect(next[19].path).toBe('/p18');
  });
});

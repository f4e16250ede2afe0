// How far each app's web view has got, and the recent-pages list. Pure functions only.
import type { AppView, RecentEntry } from './types';

export type AppViews = Readonly<Record<string, AppView>>;

/** Stands for an app that has no entry yet. */
export const IDLE_VIEW: AppView = Object.freeze({ status: 'idle', busy: false }) as AppView;

/** A view still starting after this long gets the slow card. */
export const SLOW_AFTER_MS = 20_000;

export const RECENT_LIMIT = 20;

export type AppViewAction =
  | { type: 'opened'; key: string; at: number }
  | { type: 'retry'; key: string; at: number }
  | { type: 'syncing'; key: string; at: number }
  | { type: 'loading'; key: string; url?: string | null }
  | { type: 'loaded'; key: string; url?: string | null }
  | { type: 'title'; key: string; title: string }
  | { type: 'closed'; keys: readonly string[] }
  | { type: 'reset' };

function put(views: AppViews, key: string, view: AppView): AppViews {
  return { ...views, [key]: view };
}

/** Returns the same map when an action changes nothing, so React can skip the render. */
export function appViewReducer(views: AppViews, action: AppViewAction): AppViews {
  switch (action.type) {
    case 'reset':
      return Object.keys(views).length === 0 ? views : {};
    case 'closed': {
      const keys = action.keys.filter((key) => Object.prototype.hasOwnProperty.call(views, key));
      if (keys.length === 0) return views;
      const next: Record<string, AppView> = { ...views };
      for (const key of keys) delete next[key];
      return next;
    }
    default:
      break;
  }

  const view = views[action.key] ?? IDLE_VIEW;
  switch (action.type) {
    case 'opened':
      if (view.status !== 'idle') return views;
      return put(views, action.key, { ...view, status: 'starting', startedAt: action.at });
    case 'retry':
      // A loaded app is never set back by a retry.
      if (view.status === 'ready') return views;
      return put(views, action.key, { ...view, status: 'starting', startedAt: action.at });
    case 'syncing':
      return put(views, action.key, { ...view, status: 'starting', busy: false, startedAt: action.at });
    case 'loading':
      return put(views, action.key, {
        ...view,
        busy: view.status === 'ready',
        url: action.url ? action.url : view.url,
      });
    case 'loaded':
      return put(views, action.key, {
        ...view,
        status: 'ready',
        busy: false,
        url: action.url ? action.url : view.url,
      });
    case 'title':
      return put(views, action.key, { ...view, title: action.title });
  }
}

/** True once a starting view has been starting for SLOW_AFTER_MS. */
export function isSlow(view: AppView | null | undefined, now: number): boolean {
  if (!view || view.status !== 'starting' || view.startedAt === undefined) return false;
  return now - view.startedAt >= SLOW_AFTER_MS;
}

// Landing, sign-in and callback pages are not worth going back to.
function worthRemembering(path: string): boolean {
  return path !== '' && path !== '/' && !path.includes('/callback') && !path.includes('/login');
}

/**
 * Puts a page at the front of the recent list, dropping an older visit of the same page.
 * Returns the same list when the page is not one to remember.
 */
export function pushRecent(list: readonly RecentEntry[], entry: RecentEntry): RecentEntry[] {
  const current = Array.isArray(list) ? list : [];
  if (!worthRemembering(entry.path)) return current as RecentEntry[];
  const rest = current.filter((e) => !(e.key === entry.key && e.path === entry.path));
  return [entry, ...rest].slice(0, RECENT_LIMIT);
}

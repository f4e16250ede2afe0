// Command wrappers and event subscription for the UI. Every request to the native side
// is one of these commands; every report comes back as an event.
import { closeWindow, invoke, listen, minimizeWindow, toggleMaximizeWindow } from './bridge';
import type {
  Notice,
  NoticeSummary,
  PermissionState,
  ShellInfo,
  ThemeValue,
  UpdateInfo,
} from './types';

export const nativeApi = {
  shellInfo: () => invoke<ShellInfo>('shell_info'),
  openApp: (key: string) => invoke<null>('open_app', { key }),
  navigate: (key: string, path: string) => invoke<null>('navigate_app', { key, path }),
  setInsets: (left: number, top: number, right: number, bottom: number) =>
    invoke<null>('set_insets', { left, top, right, bottom }),
  setWindowTheme: (theme: ThemeValue, user = false) =>
    invoke<null>('set_window_theme', { theme, user }),
  // The key comes last because only the tab menu passes one.
  popupMenu: (kind: string, x: number, y: number, key: string | null = null) =>
    invoke<null>('popup_menu', { kind, key, x, y }),
  osPermission: () => invoke<PermissionState>('os_permission'),
  osPermissionRequest: () => invoke<PermissionState>('os_permission_request'),
  /** Null when the desktop can show banners, else why not. */
  osNotificationService: () => invoke<string | null>('os_notification_service'),
  osOpenSettings: () => invoke<null>('os_open_settings'),
  osTestBanner: () => invoke<null>('os_test_banner'),
  focusSession: () => invoke<string | null>('focus_session'),
  signinCancel: () => invoke<null>('signin_cancel'),
  signinReopen: () => invoke<null>('signin_reopen'),
  overlayShow: (view: 'palette' | 'shortcuts') => invoke<null>('overlay_show', { view }),
  overlayHide: () => invoke<null>('overlay_hide'),
  overlayAction: (action: string) => invoke<null>('overlay_action', { action }),
  setCovered: (covered: boolean) => invoke<null>('set_covered', { covered }),
  reload: () => invoke<null>('reload_active'),
  back: () => invoke<null>('go_back'),
  forward: () => invoke<null>('go_forward'),
  print: () => invoke<null>('print_active'),
  openInBrowser: () => invoke<null>('open_active_in_browser'),
  showDownloads: (path: string | null = null) => invoke<null>('show_downloads', { path }),
  signOut: () => invoke<null>('sign_out'),
  resetProfile: () => invoke<null>('reset_profile'),
  notices: () => invoke<Notice[]>('notices_list'),
  noticeSummary: () => invoke<NoticeSummary>('notices_summary'),
  openNotice: (id: number) => invoke<null>('notices_open', { id }),
  readAllNotices: () => invoke<null>('notices_read_all'),
  clearNotices: () => invoke<null>('notices_clear'),
  updateCheck: () => invoke<UpdateInfo | null>('update_check'),
  updateInstall: () => invoke<null>('update_install'),
};

export type NativeApi = typeof nativeApi;

/**
 * Subscribes to an event emitted to this web view; the handler gets the payload alone.
 * Resolves to the unsubscribe function.
 */
export function onEvent<T = unknown>(name: string, handler: (payload: T) => void): Promise<() => void> {
  return listen<T>(name, handler);
}

/**
 * Subscribes to several events for the life of an effect. Returns the teardown, which also
 * drops subscriptions whose promise settles after it ran.
 */
export function subscribeAll(handlers: Record<string, (payload: never) => void>): () => void {
  let live = true;
  const offs: Array<() => void> = [];
  for (const [name, handler] of Object.entries(handlers)) {
    // The bridge may deliver events before the subscription settles; none reach a torn-down owner.
    const guarded = (payload: unknown) => {
      if (live) (handler as (payload: unknown) => void)(payload);
    };
    onEvent(name, guarded).then(
      (off) => (live ? offs.push(off) : off()),
      () => {},
    );
  }
  return () => {
    live = false;
    offs.splice(0).forEach((off) => off());
  };
}

// The current window's buttons. The native side acts on the window the call came from.
export const windowControls = {
  minimize: () => minimizeWindow(),
  toggleMaximize: () => toggleMaximizeWindow(),
  close: () => closeWindow(),
};

/**
 * For requests that are asked again before they answer (reloads on bursts of events): hands
 * on only the newest request's answer, so a slow earlier one cannot undo a later one.
 * Failures are dropped.
 */
export function latestOnly<T>(deliver: (value: T) => void): (request: Promise<T>) => void {
  let newest = 0;
  return (request) => {
    const mine = ++newest;
    request.then(
      (value) => {
        if (mine === newest) deliver(value);
      },
      () => {},
    );
  };
}

/** Calls a command for its effect only: a failure shows nothing. */
export function fireAndForget(promise: Promise<unknown>): void {
  promise.catch(() => {});
}

// Page side of the native bridge. The framework injects `window.__webview__` before any
// page script runs; everything the UI asks of the native side goes through here.

export interface BridgeEvent {
  event: string;
  id: number;
  payload: unknown;
}

export interface WebviewApi {
  invoke(cmd: string, args?: object | ArrayBuffer | Uint8Array): Promise<unknown>;
  listen(event: string, cb: (e: BridgeEvent) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

declare global {
  interface Window {
    __webview__?: WebviewApi;
  }
}

/** Set to "true" on an element to make it move the window (and maximise on double click). */
export const DRAG_REGION_ATTR = 'data-drag-region';

export const NO_BRIDGE_ERROR = 'The native bridge is not available (window.__webview__ is missing)';

function bridge(): WebviewApi | undefined {
  return typeof window === 'undefined' ? undefined : window.__webview__;
}

/** The text of a rejection: the framework rejects with the command's error text. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/** Calls a command; rejects with its error text. Arguments default to an empty object. */
export async function invoke<T = unknown>(
  cmd: string,
  args: object | ArrayBuffer | Uint8Array = {},
): Promise<T> {
  const api = bridge();
  if (!api) throw NO_BRIDGE_ERROR;
  try {
    return (await api.invoke(cmd, args)) as T;
  } catch (error) {
    throw errorText(error);
  }
}

/** Subscribes to an event; the handler gets the payload alone. Resolves to the unsubscribe function. */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => void> {
  const api = bridge();
  if (!api) return () => {};
  const id = await api.listen(event, (e) => handler(e.payload as T));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    // Nobody is left to tell when unsubscribing fails during teardown.
    api.unlisten(event, id).catch(() => {});
  };
}

export interface StoreOptions {
  defaults: Record<string, unknown>;
  /** Milliseconds after the last change before the store writes its file. */
  autoSave: number;
}

/** Opens a key-value store; resolves to its resource id. */
export function loadStore(path: string, options: StoreOptions): Promise<number> {
  return invoke<number>('plugin:store|load', { path, options });
}

/** Reads one key: the pair [value, exists]. */
export function storeGet<T = unknown>(rid: number, key: string): Promise<[T, boolean]> {
  return invoke<[T, boolean]>('plugin:store|get', { rid, key });
}

export function storeSet(rid: number, key: string, value: unknown): Promise<void> {
  return invoke<void>('plugin:store|set', { rid, key, value });
}

// The window and web-view commands act on the caller's own window and web view, which the
// native side knows from the bridge the call came through; the page names neither.

export function minimizeWindow(): Promise<void> {
  return invoke<void>('plugin:window|minimize');
}

export function toggleMaximizeWindow(): Promise<void> {
  return invoke<void>('plugin:window|toggle_maximize');
}

export function closeWindow(): Promise<void> {
  return invoke<void>('plugin:window|close');
}

/** Gives the keyboard to this page's own web view, or to another web view of its window by label. */
export function focusWebview(label?: string): Promise<void> {
  return invoke<void>('plugin:webview|set_webview_focus', label === undefined ? {} : { label });
}

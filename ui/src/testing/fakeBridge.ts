// A stand-in for the `window.__webview__` the framework injects, for tests under jsdom.
// It records every command, answers the built ones, keeps "settings.json" in memory and lets
// a test send events. test-setup.ts removes it after each test.
import { act } from '@testing-library/react';
import type { BridgeEvent, WebviewApi } from '../bridge';

export type Args = Record<string, unknown>;

/**
 * How a command answers: the value it returns, or a promise to settle with it. A throw
 * becomes a rejection; a promise that never settles leaves the command pending.
 */
export type Reply = (args: Args) => unknown;

export interface FakeBridgeOptions {
  /** Answers per command; they win over the settings store. */
  replies?: Record<string, Reply>;
  /** What "settings.json" holds at start. */
  settings?: Record<string, unknown>;
  /** Answers the commands with no reply; by default they fail as unbuilt commands do. */
  otherwise?: (cmd: string, args: Args) => unknown;
}

/** The resource id the fake store hands out for "settings.json". */
export const STORE_RID = 5;

/**
 * The first subscription id; later ones count up. It is not 1, so a page that makes up
 * ids of its own instead of keeping the bridge's is caught.
 */
export const FIRST_LISTEN_ID = 7;

export const notFound = (cmd: string) => Promise.reject(`Command ${cmd} not found`);

/** Lets every pending reply and the work it starts run: one macrotask. */
export const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** A promise the test settles by hand, for a command that answers late. */
export function deferred<T = unknown>() {
  let resolve!: (value?: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res as (value?: T) => void;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function installFakeBridge({ replies = {}, settings = {}, otherwise = notFound }: FakeBridgeOptions = {}) {
  /** Each command with its arguments as sent (binary ones too), in order. */
  const calls: Array<[string, Args]> = [];
  const unlistened: Array<[string, number]> = [];
  const listeners = new Map<number, { event: string; cb: (e: BridgeEvent) => void }>();
  const store: Record<string, unknown> = { ...settings };
  let nextId = FIRST_LISTEN_ID;

  // The store plugin as the native side runs it; a missing key reads as [null, false].
  const storeReplies: Record<string, Reply> = {
    'plugin:store|load': () => STORE_RID,
    'plugin:store|get': ({ key }) => ((key as string) in store ? [store[key as string], true] : [null, false]),
    'plugin:store|set': ({ key, value }) => {
      store[key as string] = value;
      return null;
    },
  };

  const api: WebviewApi = {
    invoke(cmd, args) {
      const a = (args ?? {}) as Args;
      calls.push([cmd, a]);
      const reply = replies[cmd] ?? storeReplies[cmd];
      try {
        return Promise.resolve(reply ? reply(a) : otherwise(cmd, a));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    async listen(event, cb) {
      // Live at once, before the subscription is confirmed, as with the real bridge.
      const id = nextId++;
      listeners.set(id, { event, cb });
      return id;
    },
    async unlisten(event, id) {
      unlistened.push([event, id]);
      listeners.delete(id);
    },
  };
  window.__webview__ = api;

  const sent = (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a);

  /** Delivers an event to its current listeners, outside React's act. */
  const emit = (event: string, payload: unknown) => {
    for (const [id, l] of [...listeners]) if (l.event === event) l.cb({ event, id, payload });
  };

  return {
    api,
    calls,
    /** The live "settings.json": a test may change it behind the page's back. */
    store,
    unlistened,
    sent,
    commands: () => calls.map(([c]) => c),
    /** Each store write as [key, value], in order. */
    storeSets: () => sent('plugin:store|set').map((a) => [a.key, a.value]),
    listening: (event: string) => [...listeners.values()].filter((l) => l.event === event).length,
    emit,
    /** Delivers an event inside act, so the renders it causes are done when it resolves. */
    emitInAct: async (event: string, payload: unknown) => {
      await act(async () => emit(event, payload));
    },
  };
}

export type FakeBridge = ReturnType<typeof installFakeBridge>;

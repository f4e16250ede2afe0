// Root of the main window: the chrome around the hosted apps and the UI's picture of them.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { fireAndForget, nativeApi, subscribeAll } from '../api';
import { SLOW_AFTER_MS, appViewReducer, isSlow, pushRecent, type AppViewAction, type AppViews } from '../appViews';
import { COMPACT_WIDTH } from '../platform';
import { SAVE_FAILURE_PREFIX, loadSettings, saveSetting } from '../settings';
import { DARK_QUERY, applyTheme, resolveTheme, storedTheme, systemPrefersDark } from '../theme';
import type {
  AppInfo,
  Notice,
  NoticeSummary,
  RecentEntry,
  ShellInfo,
  SigninPhase,
  ThemePreference,
  ThemeValue,
  UpdateInfo,
  UpdateState,
} from '../types';
import { NoticesPanel } from './NoticesPanel';
import { OnboardingStrip } from './OnboardingStrip';
import type { Page } from './props';
import { AppLoadingScreen, NeedSignInScreen, SignInScreen, SignOutScreen } from './screens';
import { SettingsPage } from './SettingsPage';
import { FocusTitleBar, TitleBar } from './TitleBar';
import { ToastView } from './ToastView';
import { downloadToast, toastDrawn, useToast } from './toasts';
import '../styles/shell.css';

const ALVIK = 'alvik';
// The apps that need the Alvik sign-in; their views go when it is lost.
const SIGNED_IN_APPS = ['belvi', 'corra', 'dessa'];

function isCompact(): boolean {
  return window.innerWidth < COMPACT_WIDTH;
}

function browserOnline(): boolean {
  return navigator.onLine !== false;
}

/** "Belvi quiz or meeting" while a focus session runs, for the settings page. */
function busyInText(apps: readonly AppInfo[], focusSession: string | null): string | null {
  if (!focusSession) return null;
  const name = apps.find((app) => app.key === focusSession)?.name ?? 'app';
  return `${name} quiz or meeting`;
}

/**
 * Where layout puts `el` in the window, in CSS pixels: its box with any scrolling of the
 * elements around it undone. The chrome never scrolls on purpose, but a focus moving into
 * something that is still sliding in may scroll a clipped ancestor for a moment, and the
 * native view must not be placed by that.
 */
function layoutRect(el: HTMLElement): { left: number; top: number; right: number; bottom: number } {
  const rect = el.getBoundingClientRect();
  let dx = 0;
  let dy = 0;
  for (let parent = el.parentElement; parent; parent = parent.parentElement) {
    dx += parent.scrollLeft;
    dy += parent.scrollTop;
  }
  return { left: rect.left + dx, top: rect.top + dy, right: rect.right + dx, bottom: rect.bottom + dy };
}

function recentPath(url: string): string | null {
  try {
    const parsed = new URL(url);
    return parsed.pathname + parsed.search;
  } catch {
    return null;
  }
}

// The engine names a page by its address until the page gives a title of its own, and its page for a
// load that failed by the host alone (it names itself before the failure is reported).
function isAddressOf(title: string, url: string): boolean {
  const text = title.trim();
  if (text === url) return true;
  try {
    const parsed = new URL(url);
    const bare = parsed.host + parsed.pathname + parsed.search;
    if (text === parsed.host) return true;
    return [parsed.href, bare].some((form) => text === form || text === form.replace(/\/$/, ''));
  } catch {
    return false;
  }
}

export function ShellApp() {
  const [info, setInfo] = useState<ShellInfo | null>(null);
  const [active, setActiveState] = useState<string | null>(null);
  const [page, setPage] = useState<Page>('app');
  const [panelOpen, setPanelOpen] = useState(false);
  const [focusMode, setFocusMode] = useState(false);
  const [views, setViews] = useState<AppViews>({});
  const [summary, setSummary] = useState<NoticeSummary | null>(null);
  const [toast, showToast, clearToast, holdToast] = useToast();
  const [now, setNow] = useState(() => Date.now());
  const [compact, setCompact] = useState(isCompact);
  // From the stored settings when the native side handed them over: the first render and the
  // window's first theme are then already the person's, not the defaults' for a moment.
  const [stored] = useState(storedTheme);
  const [preference, setPreferenceState] = useState<ThemePreference>(
    () => (stored?.preference ?? 'alvik') as ThemePreference,
  );
  const [accountTheme, setAccountThemeState] = useState<ThemeValue | undefined>(stored?.accountTheme);
  const [systemDark, setSystemDarkState] = useState(systemPrefersDark);
  const [onboarded, setOnboarded] = useState(true);
  const [focusSession, setFocusSession] = useState<string | null>(null);
  const [update, setUpdate] = useState<UpdateState>({ kind: 'idle' });
  const [updatePercent, setUpdatePercent] = useState<number | null>(null);
  const [online, setOnline] = useState(browserOnline);
  const [signinPhase, setSigninPhase] = useState<SigninPhase>('idle');
  const [signingOut, setSigningOut] = useState(false);
  const [auth, setAuth] = useState<boolean | null>(null);

  // Event handlers run between renders, several per tick at times; these copies are written
  // together with the state so every handler sees what the one before it did.
  const activeRef = useRef<string | null>(null);
  const viewsRef = useRef<AppViews>({});
  const preferenceRef = useRef<ThemePreference>(preference);
  const accountThemeRef = useRef<ThemeValue | undefined>(accountTheme);
  const systemDarkRef = useRef(systemDark);
  const recentRef = useRef<RecentEntry[]>([]);
  // Until the start sequence has read the stored list, pages visited wait here: saving before
  // that would replace the stored list with this run's pages.
  const recentRead = useRef(false);
  const recentWaiting = useRef<RecentEntry[]>([]);
  const lastAuth = useRef<boolean | null>(null);
  const userThemeFlag = useRef(false);
  const prevOnline = useRef(online);
  const viewportRef = useRef<HTMLElement>(null);
  const alive = useRef(true);
  const booted = useRef(false);

  const setActive = useCallback((key: string | null) => {
    activeRef.current = key;
    setActiveState(key);
  }, []);

  const dispatch = useCallback((action: AppViewAction) => {
    viewsRef.current = appViewReducer(viewsRef.current, action);
    setViews(viewsRef.current);
  }, []);

  const setPreference = useCallback((value: ThemePreference) => {
    preferenceRef.current = value;
    setPreferenceState(value);
  }, []);

  const setAccountTheme = useCallback((value: ThemeValue | undefined) => {
    accountThemeRef.current = value;
    setAccountThemeState(value);
  }, []);

  const setSystemDark = useCallback((value: boolean) => {
    systemDarkRef.current = value;
    setSystemDarkState(value);
  }, []);

  // The app the start opens, until the native side reports it active.
  const startOpening = useRef<string | null>(null);
  // Makes the app the active one without leaving the page shown.
  const activateApp = useCallback(
    (key: string) => {
      setActive(key);
      void saveSetting('lastApp', key);
      // Signed out of Alvik, the other apps wait behind the sign-in-first card.
      if (key === ALVIK || lastAuth.current !== false) {
        dispatch({ type: 'opened', key, at: Date.now() });
        fireAndForget(nativeApi.openApp(key));
      }
    },
    [dispatch, setActive],
  );
  const selectApp = useCallback(
    (key: string) => {
      setPage('app');
      activateApp(key);
    },
    [activateApp],
  );

  // The person's own choice holds for now; one the disk did not take is said so, as the settings page does.
  const saveTheme = useCallback(
    (value: ThemePreference) => {
      void saveSetting('theme', value).then((problem) => {
        if (problem !== null) showToast({ kind: 'info', text: SAVE_FAILURE_PREFIX + problem });
      });
    },
    [showToast],
  );

  const chooseTheme = useCallback(
    (value: ThemePreference) => {
      userThemeFlag.current = true;
      setPreference(value);
      saveTheme(value);
    },
    [setPreference, saveTheme],
  );

  const flipTheme = useCallback(() => {
    userThemeFlag.current = true;
    const current = resolveTheme(preferenceRef.current, accountThemeRef.current, systemDarkRef.current);
    const next: ThemePreference = current === 'light' ? 'dark' : 'light';
    setPreference(next);
    saveTheme(next);
  }, [setPreference, saveTheme]);

  const retryActive = useCallback(
    (key: string) => {
      dispatch({ type: 'retry', key, at: Date.now() });
      fireAndForget(nativeApi.reload());
    },
    [dispatch],
  );

  // A title arrives while its page is still loading: it goes with the page it
  // names, never with the app's last loaded one.
  const recordRecent = useCallback((key: string, title: string, url: string | undefined) => {
    if (!url || !title || isAddressOf(title, url)) return;
    const path = recentPath(url);
    if (path === null) return;
    const entry: RecentEntry = { key, path, title, at: Date.now() };
    if (!recentRead.current) {
      recentWaiting.current.push(entry);
      return;
    }
    const next = pushRecent(recentRef.current, entry);
    if (next === recentRef.current) return;
    recentRef.current = next;
    void saveSetting('recent', next);
  }, []);

  // The native side forgot the pages visited (the person's session ended): this copy must not bring them
  // back with the next title. Written too, behind any save of the old list still on its way. A read still on
  // its way may hold the old list: the list starts empty here instead.
  const forgetRecent = useCallback(() => {
    if (recentRead.current && recentRef.current.length > 0) void saveSetting('recent', []);
    recentRef.current = [];
    recentWaiting.current = [];
    recentRead.current = true;
  }, []);

  // The stored list, with the pages visited while it was read on top.
  const takeStoredRecent = useCallback((settings: Awaited<ReturnType<typeof loadSettings>>) => {
    // A sign-out came first: what was read may be the last person's.
    if (recentRead.current) return;
    const stored = Array.isArray(settings.recent) ? settings.recent : [];
    const visited = recentWaiting.current.reduce(pushRecent, stored);
    recentRef.current = visited;
    recentRead.current = true;
    recentWaiting.current = [];
    if (visited !== stored) void saveSetting('recent', visited);
  }, []);

  // Theme in force: told to the page and the native window at mount and on every change.
  const theme = resolveTheme(preference, accountTheme, systemDark);
  useLayoutEffect(() => {
    applyTheme(theme);
    fireAndForget(nativeApi.setWindowTheme(theme, userThemeFlag.current));
    userThemeFlag.current = false;
  }, [theme]);

  useEffect(() => {
    let query: MediaQueryList | null = null;
    try {
      query = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
    } catch {
      query = null;
    }
    if (!query) return undefined;
    const mql = query;
    const onChange = (event: MediaQueryListEvent) => setSystemDark(event.matches);
    setSystemDark(mql.matches);
    if (typeof mql.addEventListener === 'function') {
      mql.addEventListener('change', onChange);
      return () => mql.removeEventListener('change', onChange);
    }
    // Older engines only know the listener form.
    mql.addListener(onChange);
    return () => mql.removeListener(onChange);
  }, [setSystemDark]);

  // Start sequence: any failing step ends it where it is.
  useEffect(() => {
    alive.current = true;
    if (!booted.current) {
      booted.current = true;
      void (async () => {
        try {
          const reply = await nativeApi.shellInfo();
          const settings = await loadSettings();
          if (!alive.current) return;
          setPreference(typeof settings.theme === 'string' ? settings.theme : 'alvik');
          setAccountTheme(settings.alvikTheme);
          setOnboarded(settings.onboarded === true);
          takeStoredRecent(settings);
          setInfo(reply);

          const noticeSummary = await nativeApi.noticeSummary();
          if (!alive.current) return;
          setSummary(noticeSummary);

          const session = await nativeApi.focusSession();
          if (!alive.current) return;
          setFocusSession(session ?? null);

          const wanted = settings.startApp === 'last' ? settings.lastApp : settings.startApp;
          const known = reply.apps.some((app) => app.key === wanted);
          // A page the person opened while the start ran (the settings) stays in front.
          startOpening.current = known && wanted ? wanted : ALVIK;
          activateApp(startOpening.current);
        } catch {
          // Left as it is: the boot element, or the UI with no app until one is reported.
          // Pages visited still go on top of the stored ones.
          if (!recentRead.current) void loadSettings().then(takeStoredRecent);
        }
      })();
    }
    return () => {
      alive.current = false;
    };
  }, [activateApp, setAccountTheme, setPreference]);

  // Subscribed once: the handlers read the current theme inputs through refs. Renewing the
  // subscriptions when those change would leave a gap in which events such as qel://loaded
  // are lost, and an app would stay on its loading card.
  useEffect(
    () =>
      subscribeAll({
        'qel://active': (payload: { key: string }) => {
          // The start's own opening, answered: the page the person opened meanwhile stays in front.
          if (startOpening.current === payload.key) startOpening.current = null;
          else setPage('app');
          setActive(payload.key);
          dispatch({ type: 'opened', key: payload.key, at: Date.now() });
          void saveSetting('lastApp', payload.key);
        },
        'qel://loading': (payload: { key: string; url?: string }) => {
          dispatch({ type: 'loading', key: payload.key, url: payload.url });
        },
        'qel://syncing': (key: string) => {
          dispatch({ type: 'syncing', key, at: Date.now() });
        },
        'qel://loaded': (payload: { key: string; url?: string }) => {
          dispatch({ type: 'loaded', key: payload.key, url: payload.url });
        },
        'qel://title': (payload: { key: string; url?: string; title: string }) => {
          dispatch({ type: 'title', key: payload.key, title: payload.title });
          recordRecent(payload.key, payload.title, payload.url);
        },
        'qel://download': (payload: { success: boolean; path?: string | null }) => {
          showToast(downloadToast(payload?.success === true, payload?.path));
        },
        'qel://notice': (notice: Notice) => showToast({ kind: 'notice', notice }),
        'qel://toast': (text: string) => showToast({ kind: 'info', text }),
        'qel://notices': (payload: NoticeSummary) => setSummary(payload),
        'qel://update': (payload: { info: UpdateInfo; announce: boolean }) => {
          if (!payload?.info) return;
          setUpdate({ kind: 'available', info: payload.info });
          if (payload.announce === true) showToast({ kind: 'update', version: payload.info.version });
        },
        'qel://update-progress': (percent: number) => setUpdatePercent(percent),
        'qel://signin': (phase: SigninPhase) => {
          setSigninPhase(phase);
          if (phase !== 'idle') {
            setPage('app');
            setPanelOpen(false);
          }
        },
        'qel://app-theme': (value: ThemeValue) => {
          setAccountTheme(value);
          setPreference('alvik');
          void saveSetting('theme', 'alvik');
        },
        'qel://focus-session': (key: string | null) => setFocusSession(key ?? null),
        'qel://closed': (keys: string[]) => {
          if (!Array.isArray(keys)) return;
          dispatch({ type: 'closed', keys });
          if (activeRef.current !== null && keys.includes(activeRef.current)) setActive(null);
        },
        'qel://auth': (signedIn: boolean) => {
          lastAuth.current = signedIn;
          setAuth(signedIn);
          const current = activeRef.current;
          if (signedIn === true) {
            if (current !== null && current !== ALVIK) {
              dispatch({ type: 'opened', key: current, at: Date.now() });
              fireAndForget(nativeApi.openApp(current));
            }
          } else if (signedIn === false) {
            // Signed out, also from inside an app: the person's session has ended.
            forgetRecent();
            dispatch({ type: 'closed', keys: SIGNED_IN_APPS });
            if (current === null) selectApp(ALVIK);
          }
        },
        'qel://signout': (phase: string) => {
          setSigningOut(phase === 'start');
          // The session ends from here: a page named meanwhile must not write the person's list back, which a
          // sign-out cut off before its end would leave on disk.
          if (phase === 'start') forgetRecent();
          if (phase === 'done') {
            setPage('app');
            selectApp(ALVIK);
          }
        },
        'qel://menu': (action: string) => {
          switch (action) {
            case 'focus':
              setFocusMode((on) => !on);
              break;
            case 'reload':
              fireAndForget(nativeApi.reload());
              break;
            case 'print':
              fireAndForget(nativeApi.print());
              break;
            case 'signout':
            case 'settings':
              setFocusMode(false);
              setPage('settings');
              break;
            case 'notices':
              setFocusMode(false);
              setPanelOpen((open) => !open);
              break;
            case 'theme':
              flipTheme();
              break;
            default:
              if (typeof action === 'string' && action.startsWith('theme:')) {
                chooseTheme(action.slice('theme:'.length) as ThemePreference);
              }
          }
        },
        'qel://signed-out': () => {
          forgetRecent();
          dispatch({ type: 'reset' });
          setActive(null);
          selectApp(ALVIK);
        },
      }),
    [],
  );

  // Online and offline: coming back retries an app that never finished starting.
  useEffect(() => {
    const change = (next: boolean) => {
      const was = prevOnline.current;
      prevOnline.current = next;
      setOnline(next);
      if (was || !next) return;
      showToast({ kind: 'info', text: "You're back online" });
      const key = activeRef.current;
      if (key !== null && viewsRef.current[key]?.status !== 'ready') retryActive(key);
    };
    const onOnline = () => change(true);
    const onOffline = () => change(false);
    window.addEventListener('online', onOnline);
    window.addEventListener('offline', onOffline);
    return () => {
      window.removeEventListener('online', onOnline);
      window.removeEventListener('offline', onOffline);
    };
  }, [retryActive, showToast]);

  useEffect(() => {
    const onResize = () => setCompact(isCompact());
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  // The rectangle the active app's native web view may fill.
  useEffect(() => {
    const el = viewportRef.current;
    if (!el) return undefined;
    const report = () => {
      const rect = layoutRect(el);
      fireAndForget(
        nativeApi.setInsets(
          rect.left,
          rect.top,
          Math.max(0, window.innerWidth - rect.right),
          Math.max(0, window.innerHeight - rect.bottom),
        ),
      );
    };
    report();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(report) : null;
    observer?.observe(el);
    window.addEventListener('resize', report);
    // Told again once the panel has slid in: the rectangle as it is at rest.
    const body = el.parentElement;
    const settled = (e: AnimationEvent) => {
      if (e.target instanceof Element && e.target.parentElement === body) report();
    };
    body?.addEventListener('animationend', settled);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', report);
      body?.removeEventListener('animationend', settled);
    };
  }, [info, focusMode, panelOpen, onboarded]);

  const activeApp = info?.apps.find((app) => app.key === active) ?? null;
  const activeView = active !== null ? views[active] : undefined;
  const needSignIn = auth === false && active !== null && active !== ALVIK;
  const starting = page === 'app' && activeView?.status === 'starting';

  useEffect(() => {
    fireAndForget(nativeApi.setCovered(page !== 'app' || signinPhase !== 'idle' || signingOut || needSignIn));
  }, [page, signinPhase, signingOut, needSignIn]);

  // Time moves once, at the slow card's mark: a ticking clock would wake the page every
  // second for an app that never loads.
  const startedAt = starting ? activeView?.startedAt : undefined;
  useEffect(() => {
    if (startedAt === undefined) return undefined;
    const mark = startedAt + SLOW_AFTER_MS;
    if (now >= mark) return undefined;
    const wait = mark - Date.now();
    if (wait <= 0) {
      setNow(Date.now());
      return undefined;
    }
    const id = setTimeout(() => setNow(Date.now()), wait);
    return () => clearTimeout(id);
  }, [startedAt, now]);

  // The active app's own web view, where the keyboard goes back to when a panel or a screen
  // took it from the app's page.
  const activeAppView = useCallback(() => (activeRef.current === null ? null : `app-${activeRef.current}`), []);
  const openSettings = useCallback(() => setPage('settings'), []);
  const toggleSettings = useCallback(() => setPage((current) => (current === 'settings' ? 'app' : 'settings')), []);
  const togglePanel = useCallback(() => setPanelOpen((open) => !open), []);
  const closePanel = useCallback(() => setPanelOpen(false), []);
  const exitFocus = useCallback(() => setFocusMode(false), []);
  const openPalette = useCallback(() => fireAndForget(nativeApi.overlayShow('palette')), []);
  const openShortcuts = useCallback(() => fireAndForget(nativeApi.overlayShow('shortcuts')), []);
  const onboardingDone = useCallback(() => {
    setOnboarded(true);
    void saveSetting('onboarded', true);
  }, []);

  if (info === null) return <div className="boot" />;

  let screen: ReactNode = null;
  if (signingOut) {
    screen = <SignOutScreen />;
  } else if (signinPhase !== 'idle') {
    screen = (
      <SignInScreen
        phase={signinPhase}
        onReopen={() => fireAndForget(nativeApi.signinReopen())}
        onCancel={() => fireAndForget(nativeApi.signinCancel())}
        appView={activeAppView}
      />
    );
  } else if (page === 'settings') {
    screen = (
      <SettingsPage
        info={info}
        preference={preference}
        chooseTheme={chooseTheme}
        update={update}
        setUpdate={setUpdate}
        updatePercent={updatePercent}
        busyIn={busyInText(info.apps, focusSession)}
      />
    );
  } else if (activeApp && needSignIn) {
    screen = <NeedSignInScreen app={activeApp} onSignIn={() => selectApp(ALVIK)} appView={activeAppView} />;
  } else if (activeApp && activeView?.status !== 'ready') {
    screen = (
      <AppLoadingScreen
        app={activeApp}
        slow={isSlow(activeView, now)}
        onRetry={() => retryActive(activeApp.key)}
        onOpenInBrowser={() => fireAndForget(nativeApi.openInBrowser())}
      />
    );
  }

  // Only a change of this key replays the fade-in, not every change of the screen.
  const screenKey = signingOut
    ? 'signout'
    : signinPhase === 'idle'
      ? page === 'settings'
        ? 'settings'
        : `${active ?? 'none'}-${needSignIn}`
      : `signin-${signinPhase}`;

  return (
    <div className={focusMode ? 'shell focus-mode' : 'shell'}>
      {focusMode ? (
        <FocusTitleBar app={activeApp} onExit={exitFocus} />
      ) : (
        <TitleBar
          apps={info.apps}
          active={active}
          page={page}
          views={views}
          summary={summary}
          compact={compact}
          theme={theme}
          preference={preference}
          focusSession={focusSession}
          updateVersion={update.kind === 'available' ? update.info.version : null}
          online={online}
          panelOpen={panelOpen}
          onOpenApp={selectApp}
          onOpenPalette={openPalette}
          onOpenShortcuts={openShortcuts}
          onTogglePanel={togglePanel}
          onUpdatePill={openSettings}
          onSettingsButton={toggleSettings}
        />
      )}
      {/* Hidden, not removed, in focus mode: an answer still pending must not be asked again. */}
      {!onboarded && (
        <div className="strip-holder" hidden={focusMode}>
          <OnboardingStrip onDone={onboardingDone} />
        </div>
      )}
      <div className="shell-body">
        <main className="viewport" ref={viewportRef}>
          <div key={screenKey} className="viewport-screen">
            {screen}
          </div>
        </main>
        {panelOpen && !focusMode && <NoticesPanel apps={info.apps} onClose={closePanel} appView={activeAppView} />}
      </div>
      {toast && toastDrawn(toast, focusMode, panelOpen) && (
        <ToastView toast={toast} apps={info.apps} onClear={clearToast} onOpenSettings={openSettings} onHold={holdToast} />
      )}
    </div>
  );
}

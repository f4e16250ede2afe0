// The settings page: preferences that live in the settings store, and the maintenance
// actions (sign out, reset, updates) that the native side carries out.
import { useEffect, useId, useMemo, useRef, useState } from 'react';
import type { KeyboardEvent, ReactNode, RefObject } from 'react';
import {
  BellOff,
  BellRing,
  CircleAlert,
  Download,
  ExternalLink,
  LogOut,
  Monitor,
  Moon,
  RefreshCw,
  Sun,
  Trash2,
} from 'lucide-react';
import { fireAndForget, latestOnly, nativeApi, subscribeAll } from '../api';
import { errorText } from '../bridge';
import { osFamily } from '../platform';
import type { OsFamily } from '../platform';
import { SAVE_FAILURE_PREFIX, loadSettings, saveSetting } from '../settings';
import type { UiSettings } from '../settings';
import type { AppInfo, PermissionState, ThemePreference, UpdateState } from '../types';
import type { SettingsPageProps } from './props';
import '../styles/settings.css';

export interface ThemeChoice {
  id: ThemePreference;
  label: string;
  /** A Lucide icon, or the path of an image. */
  icon: typeof Sun | string;
}

export const THEME_CHOICES: readonly ThemeChoice[] = [
  { id: 'alvik', label: 'My QEL account', icon: '/apps/alvik.png' },
  { id: 'light', label: 'Light', icon: Sun },
  { id: 'dark', label: 'Dark', icon: Moon },
  { id: 'system', label: 'This computer', icon: Monitor },
];

/**
 * The line under "On this computer". While the state is unknown the page can only say where
 * the OS keeps the switch, and that place differs by OS.
 */
export const PERMISSION_TEXTS: {
  readonly granted: string;
  readonly denied: string;
  readonly prompt: string;
  readonly unknown: Readonly<Record<OsFamily, string>>;
} = {
  granted: 'Allowed. QEL can show banners on this computer.',
  denied: 'Blocked by this computer. Turn notifications on for QEL in System Settings.',
  prompt: 'Not set up yet.',
  unknown: {
    windows: 'On, unless turned off in Windows Settings → System → Notifications.',
    mac: 'Run the installed app to manage this here.',
    other: "On, unless turned off in your desktop's notification settings.",
  },
};

/** How the person gets the window back and quits, on a desktop with or without a tray. */
export function keepRunningText(family: OsFamily, tray: boolean): string {
  if (family === 'mac' || tray)
    return 'Notifications keep arriving. Quit from the ' + (family === 'mac' ? 'menu bar' : 'tray') + ' icon.';
  return (
    'Notifications keep arriving. This desktop shows no tray icon: start QEL again to bring its window back, ' +
    'and quit from the More menu.'
  );
}

export function permissionText(state: PermissionState, family: OsFamily): string {
  return state === 'unknown' ? PERMISSION_TEXTS.unknown[family] : PERMISSION_TEXTS[state];
}

const PERMISSION_STATES: readonly PermissionState[] = ['granted', 'denied', 'prompt', 'unknown'];

function isPermissionState(value: unknown): value is PermissionState {
  return PERMISSION_STATES.includes(value as PermissionState);
}

export const DND_HOUR_MS = 3_600_000;

/** 08:00:00.000 local time on the calendar day after `now`. */
export function tomorrowAt8(now: Date): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 8, 0, 0, 0).getTime();
}

/** Do-not-disturb holds only for a whole, non-negative end time still ahead. */
export function dndActive(dndUntil: unknown, now: number): dndUntil is number {
  return typeof dndUntil === 'number' && Number.isInteger(dndUntil) && dndUntil >= 0 && dndUntil > now;
}

function dndEndText(until: number): string {
  return new Date(until).toLocaleString(undefined, { weekday: 'short', hour: '2-digit', minute: '2-digit' });
}

/**
 * The muted app keys: the texts of the stored list, whatever else a hand-edited file holds
 * there, read as the native side reads them for the tab menu and the notices.
 */
function mutedList(settings: UiSettings | null): string[] {
  const stored: unknown = settings?.mutedApps;
  return Array.isArray(stored) ? stored.filter((k): k is string => typeof k === 'string') : [];
}

type Destructive = 'signout' | 'reset';

const FAILURE_PREFIX: Record<Destructive, string> = {
  signout: "Couldn't sign out: ",
  reset: "Couldn't reset QEL: ",
};

export const BANNER_FAILURE_PREFIX = 'Not working: ';
export const TEST_FAILURE_PREFIX = "Couldn't show a test notification: ";
export const SETTINGS_FAILURE_PREFIX = "Couldn't open the notification settings: ";

/** The keys whose switches live in the "Notifications" section; the others in "General". */
const NOTIFICATION_KEYS: ReadonlyArray<keyof UiSettings> = ['mutedApps', 'dndUntil'];

export async function checkForUpdate(): Promise<UpdateState> {
  try {
    const info = await nativeApi.updateCheck();
    return info ? { kind: 'available', info } : { kind: 'current' };
  } catch (error) {
    return { kind: 'error', message: errorText(error) };
  }
}

export function installUpdate(): Promise<null> {
  return nativeApi.updateInstall();
}

export function SettingsPage({
  info,
  preference,
  chooseTheme,
  update,
  setUpdate,
  updatePercent,
  busyIn,
}: SettingsPageProps) {
  const [settings, setSettings] = useState<UiSettings | null>(null);
  const [permission, setPermission] = useState<PermissionState>('unknown');
  const [confirming, setConfirming] = useState<Destructive | null>(null);
  const [busy, setBusy] = useState(false);
  const [updateError, setUpdateError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<{ action: Destructive; message: string } | null>(null);
  // A tray host can come or go while the program runs: asked again whenever the page opens.
  const [tray, setTray] = useState(info.tray !== false);
  // The last change that did not reach the disk, shown where it was made until a later one does.
  const [saveError, setSaveError] = useState<{ key: keyof UiSettings; message: string } | null>(null);
  // Why the last test banner did not reach the desktop, and why its notification settings did not open.
  const [bannerProblem, setBannerProblem] = useState<string | null>(null);
  // Why banners cannot reach the desktop at all, as the native side finds when the page opens.
  const [serviceProblem, setServiceProblem] = useState<string | null>(null);
  const [settingsProblem, setSettingsProblem] = useState<string | null>(null);

  const live = useRef(true);
  // Only the newest read may land, so a slow earlier read cannot undo a later one.
  const reloadSettings = useMemo(() => {
    const take = latestOnly<UiSettings>((loaded) => {
      if (live.current) setSettings(loaded);
    });
    return () => take(loadSettings());
  }, []);

  useEffect(() => {
    live.current = true;
    reloadSettings();
    nativeApi.osPermission().then(
      (state) => {
        if (live.current && isPermissionState(state)) setPermission(state);
      },
      () => {},
    );
    nativeApi.osNotificationService().then(
      (problem) => {
        if (live.current) setServiceProblem(typeof problem === 'string' ? problem : null);
      },
      () => {},
    );
    nativeApi.shellInfo().then(
      (reply) => {
        if (live.current && typeof reply?.tray === 'boolean') setTray(reply.tray);
      },
      () => {},
    );
    const unsubscribe = subscribeAll({ 'qel://settings-changed': reloadSettings });
    return () => {
      live.current = false;
      unsubscribe();
    };
  }, [reloadSettings]);

  const setSetting = <K extends keyof UiSettings>(key: K, value: UiSettings[K]) => {
    setSettings((current) => (current ? { ...current, [key]: value } : current));
    void saveSetting(key, value).then((problem) => {
      if (live.current) setSaveError(problem === null ? null : { key, message: problem });
    });
  };
  const saveErrorIn = (section: 'notifications' | 'general') =>
    saveError !== null && NOTIFICATION_KEYS.includes(saveError.key) === (section === 'notifications') ? (
      <ActionError text={SAVE_FAILURE_PREFIX + saveError.message} />
    ) : null;

  const family = osFamily(info);
  const apps = info.apps;

  // ---- Notifications
  const requestPermission = () => {
    nativeApi.osPermissionRequest().then(
      (state) => {
        if (live.current && isPermissionState(state)) setPermission(state);
      },
      () => {},
    );
  };

  const sendTestBanner = () => {
    nativeApi.osTestBanner().then(
      () => {
        if (!live.current) return;
        // A banner that reached the desktop answers the question for now.
        setBannerProblem(null);
        setServiceProblem(null);
      },
      (error) => live.current && setBannerProblem(errorText(error)),
    );
  };
  const openNotificationSettings = () => {
    nativeApi.osOpenSettings().then(
      () => live.current && setSettingsProblem(null),
      (error) => live.current && setSettingsProblem(errorText(error)),
    );
  };

  const notWorking = bannerProblem ?? serviceProblem;

  const toggleMuted = (key: string) => {
    // Before the stored list is known, a write would drop every other muted app.
    if (!settings) return;
    const list = mutedList(settings);
    const next = list.includes(key) ? list.filter((k) => k !== key) : [...list, key];
    setSetting('mutedApps', next);
  };

  // Taken at each draw: a period that ends while the page is open shows until the next draw.
  const now = Date.now();
  const dndUntil = settings?.dndUntil;
  const dndOn = settings !== null && dndActive(dndUntil, now);

  // ---- Destructive actions
  const ask = (action: Destructive) => {
    setActionError((current) => (current?.action === action ? null : current));
    setConfirming(action);
  };

  const runConfirmed = async (action: Destructive, command: () => Promise<unknown>) => {
    setBusy(true);
    setActionError(null);
    try {
      await command();
    } catch (error) {
      // Saying nothing would look like the action went through.
      if (live.current) setActionError({ action, message: errorText(error) });
    } finally {
      if (live.current) {
        setBusy(false);
        setConfirming(null);
      }
    }
  };

  // Keep keyboard focus on the page when the confirmation buttons come and go.
  const cancelRef = useRef<HTMLButtonElement>(null);
  const signOutRef = useRef<HTMLButtonElement>(null);
  const resetRef = useRef<HTMLButtonElement>(null);
  const previousConfirming = useRef<Destructive | null>(null);
  useEffect(() => {
    const previous = previousConfirming.current;
    previousConfirming.current = confirming;
    if (confirming) {
      cancelRef.current?.focus();
    } else if (previous) {
      const active = document.activeElement;
      if (!active || active === document.body) {
        (previous === 'signout' ? signOutRef : resetRef).current?.focus();
      }
    }
  }, [confirming]);

  // ---- Updates
  const startCheck = () => {
    setUpdate({ kind: 'checking' });
    void checkForUpdate().then(setUpdate);
  };

  const startInstall = () => {
    setUpdateError(null);
    installUpdate().catch((error) => {
      if (live.current) setUpdateError(errorText(error));
    });
  };

  const ids = {
    appearance: useId(),
    notifications: useId(),
    general: useId(),
    account: useId(),
    updates: useId(),
    troubleshooting: useId(),
    about: useId(),
  };

  return (
    <div className="settings">
      <div className="settings-column">
        <Section id={ids.appearance} title="Appearance">
          <div className="settings-card settings-pad">
            <ThemeGroup preference={preference} chooseTheme={chooseTheme} />
            <p className="settings-note muted small">
              One theme everywhere: switching here also switches QEL Alvik, Belvi, Corra and Dessa (and saves it
              to your account), and switching in any of them switches QEL too.
            </p>
          </div>
        </Section>

        <Section id={ids.notifications} title="Notifications">
          <div className="settings-card">
            <div className="settings-row settings-permission">
              <span className="settings-icon-tile" aria-hidden="true">
                <BellRing />
              </span>
              <div className="settings-row-text">
                <strong>On this computer</strong>
                <span className="muted small">
                  {notWorking === null ? permissionText(permission, family) : BANNER_FAILURE_PREFIX + notWorking}
                </span>
              </div>
              <div className="settings-actions">
                {permission === 'prompt' && (
                  <button type="button" className="btn primary" onClick={requestPermission}>
                    Allow
                  </button>
                )}
                <button type="button" className="btn" onClick={openNotificationSettings}>
                  <ExternalLink aria-hidden="true" />
                  System settings
                </button>
                <button type="button" className="btn" onClick={sendTestBanner}>
                  Send a test
                </button>
              </div>
            </div>
            {bannerProblem !== null && <ActionError text={TEST_FAILURE_PREFIX + bannerProblem} />}
            {settingsProblem !== null && <ActionError text={SETTINGS_FAILURE_PREFIX + settingsProblem} />}

            <div className="settings-row settings-dnd">
              {dndOn ? (
                <>
                  <span className="pill warning">
                    <BellOff aria-hidden="true" />
                    Do Not Disturb until {dndEndText(dndUntil as number)}
                  </span>
                  <button type="button" className="btn" onClick={() => setSetting('dndUntil', 0)}>
                    Turn off
                  </button>
                </>
              ) : (
                <>
                  <span className="settings-dnd-label">Do Not Disturb:</span>
                  <button type="button" className="btn" onClick={() => setSetting('dndUntil', Date.now() + DND_HOUR_MS)}>
                    1 hour
                  </button>
                  <button type="button" className="btn" onClick={() => setSetting('dndUntil', tomorrowAt8(new Date()))}>
                    Until tomorrow 08:00
                  </button>
                </>
              )}
            </div>

            <p className="settings-row settings-note muted small">
              Banners also wait on their own while you're in a Dessa meeting or taking a Belvi quiz. Everything
              still collects under the bell.
            </p>

            {apps.map((app) => (
              <AppSwitchRow
                key={app.key}
                app={app}
                on={!mutedList(settings).includes(app.key)}
                onToggle={() => toggleMuted(app.key)}
              />
            ))}
            {saveErrorIn('notifications')}
          </div>
        </Section>

        <Section id={ids.general} title="General">
          <div className="settings-card">
            <SwitchRow
              title="Sign in to every app in the background"
              description="After you sign in to QEL Alvik, the other apps sign in too, so they open at once and can notify you."
              on={settings?.backgroundSignIn !== false}
              onToggle={() => setSetting('backgroundSignIn', settings?.backgroundSignIn === false)}
            />
            <SwitchRow
              title="Keep QEL running when its window is closed"
              description={keepRunningText(family, tray)}
              on={settings?.keepRunning !== false}
              onToggle={() => setSetting('keepRunning', settings?.keepRunning === false)}
            />
            <StartWithRow
              apps={apps}
              value={typeof settings?.startApp === 'string' ? settings.startApp : 'last'}
              onChange={(value) => setSetting('startApp', value)}
            />
            {saveErrorIn('general')}
          </div>
        </Section>

        <Section id={ids.account} title="Account">
          <div className="settings-card settings-pad">
            <p className="settings-note muted small">
              You sign in once, in QEL Alvik, and the other apps follow. Signing out ends your session in every QEL
              app and removes your data from this computer. Always do it on a shared computer.
            </p>
            <div className="settings-actions">
              {confirming === 'signout' ? (
                <ConfirmButtons
                  icon={<LogOut aria-hidden="true" />}
                  label={busy ? 'Signing out…' : 'Yes, sign out everywhere'}
                  busy={busy}
                  onConfirm={() => void runConfirmed('signout', nativeApi.signOut)}
                  onCancel={() => setConfirming(null)}
                  cancelRef={cancelRef}
                />
              ) : (
                <button type="button" className="btn" ref={signOutRef} onClick={() => ask('signout')}>
                  <LogOut aria-hidden="true" />
                  Sign out of this computer
                </button>
              )}
            </div>
            {actionError?.action === 'signout' && <ActionError text={FAILURE_PREFIX.signout + actionError.message} />}
          </div>
        </Section>

        <Section id={ids.updates} title="Updates">
          <div className="settings-card settings-pad">
            {!info.updater ? (
              <p className="settings-note muted">This build doesn't update itself (development or unsigned build).</p>
            ) : update.kind === 'available' ? (
              <div className="settings-update">
                <div className="settings-update-row">
                  <p className="settings-update-title">
                    <strong>QEL {update.info.version}</strong> is ready{' '}
                    <span className="muted">(you have {update.info.current || info.version})</span>
                  </p>
                  <button
                    type="button"
                    className="btn primary"
                    disabled={updatePercent !== null || busyIn !== null}
                    onClick={startInstall}
                  >
                    <Download aria-hidden="true" />
                    {updatePercent !== null ? `Downloading ${updatePercent}%` : 'Restart & update'}
                  </button>
                </div>
                {busyIn !== null && (
                  <p className="settings-update-wait small">Finish the {busyIn} first: updating restarts QEL.</p>
                )}
                {update.info.notes && <div className="settings-notes small">{update.info.notes}</div>}
                {updateError !== null && <ActionError text={"Couldn't update: " + updateError} />}
              </div>
            ) : (
              <div className="settings-actions">
                <button type="button" className="btn" disabled={update.kind === 'checking'} onClick={startCheck}>
                  <RefreshCw aria-hidden="true" className={update.kind === 'checking' ? 'spin' : undefined} />
                  {update.kind === 'checking' ? 'Checking…' : 'Check for updates'}
                </button>
                <span className="settings-update-status small" role="status">
                  {update.kind === 'current' && (
                    <span className="muted">You have the latest version ({info.version}).</span>
                  )}
                  {update.kind === 'error' && (
                    <span className="settings-error-text" title={update.message}>
                      Couldn't reach the update service. Try again later.
                    </span>
                  )}
                </span>
              </div>
            )}
          </div>
        </Section>

        <Section id={ids.troubleshooting} title="Troubleshooting">
          <div className="settings-card settings-pad">
            <p className="settings-note muted small">
              If an app keeps showing an old page or won't sign in, reset QEL. This clears everything it saved.
            </p>
            <div className="settings-actions">
              {confirming === 'reset' ? (
                <ConfirmButtons
                  icon={<Trash2 aria-hidden="true" />}
                  label="Yes, reset"
                  busy={busy}
                  onConfirm={() => void runConfirmed('reset', nativeApi.resetProfile)}
                  onCancel={() => setConfirming(null)}
                  cancelRef={cancelRef}
                />
              ) : (
                <>
                  <button type="button" className="btn" ref={resetRef} onClick={() => ask('reset')}>
                    <Trash2 aria-hidden="true" />
                    Reset QEL
                  </button>
                  <button type="button" className="btn" onClick={() => fireAndForget(nativeApi.showDownloads())}>
                    <Download aria-hidden="true" />
                    Open Downloads folder
                  </button>
                </>
              )}
            </div>
            {actionError?.action === 'reset' && <ActionError text={FAILURE_PREFIX.reset + actionError.message} />}
          </div>
        </Section>

        <Section id={ids.about} title="About">
          <div className="settings-card">
            <dl className="settings-about">
              <AboutRow term="QEL Desktop" value={info.version} />
              <AboutRow term="System" value={info.os} />
              <AboutRow term="Web engine" value={info.webview || 'unknown'} />
              {apps.map((app) => (
                <AboutRow key={app.key} term={app.name} value={app.origin} />
              ))}
            </dl>
          </div>
        </Section>
      </div>
    </div>
  );
}

function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="settings-section" aria-labelledby={id}>
      <h2 id={id} className="settings-heading">
        {title}
      </h2>
      {children}
    </section>
  );
}

function ThemeGroup({
  preference,
  chooseTheme,
}: {
  preference: ThemePreference;
  chooseTheme: (preference: ThemePreference) => void;
}) {
  const buttons = useRef<Array<HTMLButtonElement | null>>([]);
  const selected = THEME_CHOICES.findIndex((choice) => choice.id === preference);
  // With nothing selected the first button takes the group's one tab stop.
  const tabStop = selected >= 0 ? selected : 0;

  // Arrow keys only move the focus; Space or Enter (the button's own click) chooses. Choosing
  // on every arrow press would save, and send to the account, each theme passed over.
  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const count = THEME_CHOICES.length;
    let next: number;
    switch (event.key) {
      case 'ArrowRight':
      case 'ArrowDown':
        next = (index + 1) % count;
        break;
      case 'ArrowLeft':
      case 'ArrowUp':
        next = (index - 1 + count) % count;
        break;
      case 'Home':
        next = 0;
        break;
      case 'End':
        next = count - 1;
        break;
      default:
        return;
    }
    event.preventDefault();
    buttons.current[next]?.focus();
  };

  return (
    <div className="settings-themes" role="radiogroup" aria-label="Theme">
      {THEME_CHOICES.map((choice, index) => {
        const checked = index === selected;
        const Icon = choice.icon;
        return (
          <button
            key={choice.id}
            ref={(element) => {
              buttons.current[index] = element;
            }}
            type="button"
            role="radio"
            aria-checked={checked}
            tabIndex={index === tabStop ? 0 : -1}
            className="settings-theme"
            onClick={() => chooseTheme(choice.id)}
            onKeyDown={(event) => onKeyDown(event, index)}
          >
            <span className="settings-theme-icon" aria-hidden="true">
              {typeof Icon === 'string' ? <img src={Icon} alt="" /> : <Icon />}
            </span>
            <span className="settings-theme-label">{choice.label}</span>
          </button>
        );
      })}
    </div>
  );
}

function AppSwitchRow({ app, on, onToggle }: { app: AppInfo; on: boolean; onToggle: () => void }) {
  return (
    <div className="settings-row settings-app">
      <img className="settings-app-icon" src={`/apps/${app.key}.png`} alt="" />
      <span className="settings-row-text">{app.name}</span>
      {/* Named for what it turns on and off, not only for the app. */}
      <button
        type="button"
        role="switch"
        className="switch"
        aria-checked={on}
        aria-label={`${app.name} notifications`}
        onClick={onToggle}
      />
    </div>
  );
}

function SwitchRow({
  title,
  description,
  on,
  onToggle,
}: {
  title: string;
  description: string;
  on: boolean;
  onToggle: () => void;
}) {
  const titleId = useId();
  const descriptionId = useId();
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <strong id={titleId}>{title}</strong>
        <span id={descriptionId} className="muted small">
          {description}
        </span>
      </div>
      <button
        type="button"
        role="switch"
        className="switch"
        aria-checked={on}
        aria-labelledby={titleId}
        aria-describedby={descriptionId}
        onClick={onToggle}
      />
    </div>
  );
}

function StartWithRow({
  apps,
  value,
  onChange,
}: {
  apps: AppInfo[];
  value: string;
  onChange: (value: string) => void;
}) {
  const selectId = useId();
  return (
    <div className="settings-row">
      <label className="settings-row-text" htmlFor={selectId}>
        <strong>Start with</strong>
      </label>
      <select id={selectId} className="settings-select" value={value} onChange={(event) => onChange(event.target.value)}>
        <option value="last">The app I used last</option>
        {apps.map((app) => (
          <option key={app.key} value={app.key}>
            {app.name}
          </option>
        ))}
      </select>
    </div>
  );
}

interface ConfirmButtonsProps {
  icon: ReactNode;
  label: string;
  busy: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  cancelRef: RefObject<HTMLButtonElement>;
}

/** The danger button that carries out a destructive action, and the way back. */
function ConfirmButtons({ icon, label, busy, onConfirm, onCancel, cancelRef }: ConfirmButtonsProps) {
  return (
    <>
      <button type="button" className="btn danger" disabled={busy} onClick={onConfirm}>
        {icon}
        {label}
      </button>
      <button type="button" className="btn" ref={cancelRef} onClick={onCancel}>
        Cancel
      </button>
    </>
  );
}

function ActionError({ text }: { text: string }) {
  return (
    <p className="settings-alert small" role="alert">
      <CircleAlert aria-hidden="true" />
      <span>{text}</span>
    </p>
  );
}

function AboutRow({ term, value }: { term: string; value: string }) {
  return (
    <div className="settings-about-row">
      <dt>{term}</dt>
      <dd>{value}</dd>
    </div>
  );
}

import { useCallback, useEffect, useState } from 'react';
import type { CSSProperties, MouseEvent as ReactMouseEvent } from 'react';
import { fireAndForget, latestOnly, nativeApi, subscribeAll } from '../api';
import type { PaletteItem } from '../palette';
import { loadSettings, SETTINGS_DEFAULTS, type UiSettings } from '../settings';
import { restoreTheme } from '../theme';
import type { RecentEntry, ShellInfo } from '../types';
import { CommandPalette } from './CommandPalette';
import { ShortcutsSheet } from './ShortcutsSheet';
import '../styles/overlay.css';

// The native side owns the overlay window: the page only asks it to hide, and clears
// itself when `qel://overlay` says "closed".
const close = () => fireAndForget(nativeApi.overlayHide());

export function OverlayApp() {
  const [info, setInfo] = useState<ShellInfo | null>(null);
  const [view, setView] = useState<string>('closed');
  const [recent, setRecent] = useState<RecentEntry[]>([]);
  const [showCount, setShowCount] = useState(0);
  // Without a compositor: a picture of the main window, drawn under the dimming (else null).
  const [picture, setPicture] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    // Asked once: without it the overlay stays empty for the life of the page.
    nativeApi.shellInfo().then(
      (reply) => {
        if (live) setInfo(reply);
      },
      () => {},
    );

    // Only the latest showing's settings read may set the recent list, and only while it shows.
    let showing = false;
    const takeRecent = latestOnly<UiSettings>((settings) => {
      if (live && showing) setRecent(Array.isArray(settings.recent) ? settings.recent : []);
    });
    const unsubscribe = subscribeAll({
      // The person's session ended and the pages visited were forgotten: an open list empties at once, and a
      // read still on its way fills it no more.
      'qel://signed-out': () => {
        takeRecent(Promise.resolve({ ...SETTINGS_DEFAULTS, mutedApps: [], recent: [] }));
        setRecent([]);
      },
      'qel://overlay-backdrop': (url: string | null) => setPicture(typeof url === 'string' ? url : null),
      'qel://overlay': (v: string) => {
        setView(v);
        showing = v !== 'closed';
        // A list read for an earlier showing may name pages forgotten since (a sign-out): each showing
        // lists only what its own read gives.
        if (!showing) {
          setRecent([]);
          return;
        }
        restoreTheme();
        setShowCount((n) => n + 1);
        takeRecent(loadSettings());
      },
    });

    // The main window saves its theme in localStorage; follow it.
    const onStorage = () => restoreTheme();
    window.addEventListener('storage', onStorage);

    return () => {
      live = false;
      unsubscribe();
      window.removeEventListener('storage', onStorage);
    };
  }, []);

  const pick = useCallback((item: PaletteItem) => {
    switch (item.kind) {
      case 'app':
        nativeApi.openApp(item.key).then(close, () => {});
        break;
      case 'go':
      case 'recent':
        nativeApi.navigate(item.key, item.path).then(close, () => {});
        break;
      case 'action':
        // The native side passes the action on to the main window and hides the overlay.
        fireAndForget(nativeApi.overlayAction(item.action));
        break;
    }
  }, []);

  const onBackdropDown = (e: ReactMouseEvent<HTMLDivElement>) => {
    if (e.target === e.currentTarget) close();
  };

  const pictured = picture ? ' pictured' : '';
  const pictureStyle = picture ? ({ '--overlay-picture': `url(${JSON.stringify(picture)})` } as CSSProperties) : undefined;
  // Closed, the picture alone stays: the window it shows is what comes back under it.
  if (!info || view === 'closed') return <div className={`overlay-root${pictured}`} style={pictureStyle} />;

  const apps = Array.isArray(info.apps) ? info.apps : [];
  return (
    <div className={`overlay-root open${pictured}`} style={pictureStyle} onMouseDown={onBackdropDown}>
      {view === 'palette' && (
        <CommandPalette key={showCount} apps={apps} recent={recent} onPick={pick} onClose={close} />
      )}
      {view === 'shortcuts' && <ShortcutsSheet key={showCount} onClose={close} />}
    </div>
  );
}

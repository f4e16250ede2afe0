// The cards drawn in the viewport while the active app's own web view is hidden or covered.
import { useId, useRef, type CSSProperties } from 'react';
import { ExternalLink, Globe, Hourglass, LogIn, RotateCw, WifiOff } from 'lucide-react';
import { fillForWhiteText } from '../colors';
import type { AppInfo, SigninPhase } from '../types';
import { useFocusInto } from './focusInto';
import '../styles/screens.css';

export function appIconSrc(key: string): string {
  return `/apps/${key}.png`;
}

function hostOf(origin: string): string {
  try {
    return new URL(origin).host || origin;
  } catch {
    return origin;
  }
}

// The shimmer and spinner of base.css pick up the colour; a button under white text the fill.
function accentStyle(color: string): CSSProperties {
  return { ['--accent-color' as string]: color, ['--accent-fill' as string]: fillForWhiteText(color) } as CSSProperties;
}

function browserOnline(): boolean {
  return typeof navigator === 'undefined' || navigator.onLine !== false;
}

export interface AppLoadingScreenProps {
  app: AppInfo;
  slow: boolean;
  onRetry: () => void;
  onOpenInBrowser: () => void;
}

export function AppLoadingScreen({ app, slow, onRetry, onOpenInBrowser }: AppLoadingScreenProps) {
  const offline = !browserOnline();

  if (!slow && !offline) {
    return (
      <div className="screen">
        <div className="screen-card loading-card" role="status" style={accentStyle(app.color)}>
          <img className="screen-app-icon breathe" src={appIconSrc(app.key)} alt="" width={64} height={64} />
          <div className="screen-app-name">{app.name}</div>
          <div className="shimmer" aria-hidden="true" />
          <p className="screen-text">{app.sso ? 'Signing you in with QEL Alvik…' : 'Opening…'}</p>
        </div>
      </div>
    );
  }

  return (
    <div className="screen">
      <div className="screen-card trouble-card" role="alert">
        <div className="screen-icon-stack">
          <img className="screen-app-icon" src={appIconSrc(app.key)} alt="" width={56} height={56} />
          <span className="screen-icon-badge warning" aria-hidden="true">
            {offline ? <WifiOff /> : <Hourglass />}
          </span>
        </div>
        <h2 className="screen-heading">{offline ? "You're offline" : `${app.name} is taking a while`}</h2>
        <p className="screen-text">
          {offline
            ? 'Check the Wi-Fi or network cable, then try again.'
            : `We can't reach ${hostOf(app.origin)} yet. The school network or the server may be slow.`}
        </p>
        <div className="screen-actions">
          <button type="button" className="btn primary" onClick={onRetry}>
            <RotateCw aria-hidden="true" />
            Try again
          </button>
          <button type="button" className="btn" onClick={onOpenInBrowser}>
            <ExternalLink aria-hidden="true" />
            Open in browser
          </button>
        </div>
      </div>
    </div>
  );
}

/** The web view to hand the keyboard back to when a screen took it from an app's page. */
type AppViewOf = () => string | null;

const noAppView: AppViewOf = () => null;

export interface SignInScreenProps {
  phase: SigninPhase;
  onReopen: () => void;
  onCancel: () => void;
  appView?: AppViewOf;
}

// The sign-in cards take the keyboard: the page that started the sign-in is covered by them.
export function SignInScreen({ phase, onReopen, onCancel, appView = noAppView }: SignInScreenProps) {
  const card = useRef<HTMLDivElement>(null);
  const heading = useId();
  useFocusInto(card, appView);

  if (phase === 'completing') {
    return (
      <div className="screen">
        <div ref={card} className="screen-card" role="status" tabIndex={-1} aria-labelledby={heading}>
          <div className="spinner" aria-hidden="true" />
          <h2 id={heading} className="screen-heading">Signing you in…</h2>
          <p className="screen-text">Google confirmed it's you. QEL Alvik is finishing your sign-in.</p>
          <div className="shimmer" aria-hidden="true" />
        </div>
      </div>
    );
  }

  return (
    <div className="screen">
      <div ref={card} className="screen-card signin-card" role="group" tabIndex={-1} aria-labelledby={heading}>
        <div className="browser-badge" aria-hidden="true">
          <Globe />
          <span className="pulse-dot" />
        </div>
        <h2 id={heading} className="screen-heading">Continue in your browser</h2>
        <p className="screen-text">
          Choose your Google account in the browser tab that just opened. QEL will sign you in as soon as you're done.
        </p>
        <div className="screen-actions">
          <button type="button" className="btn primary" onClick={onReopen}>
            <ExternalLink aria-hidden="true" />
            Open the browser again
          </button>
          <button type="button" className="btn ghost" onClick={onCancel}>
            Cancel
          </button>
        </div>
        <p className="screen-footnote">This page closes on its own after you sign in.</p>
      </div>
    </div>
  );
}

export function SignOutScreen() {
  return (
    <div className="screen">
      <div className="screen-card" role="status">
        <div className="spinner" aria-hidden="true" />
        <h2 className="screen-heading">Signing you out…</h2>
        <p className="screen-text">Signing out of QEL Alvik, Belvi, Corra and Dessa.</p>
        <div className="shimmer" aria-hidden="true" />
      </div>
    </div>
  );
}

export interface NeedSignInScreenProps {
  app: AppInfo;
  onSignIn: () => void;
  appView?: AppViewOf;
}

// Takes the keyboard when it shows, so the way to sign in is one Tab or Enter away.
export function NeedSignInScreen({ app, onSignIn, appView = noAppView }: NeedSignInScreenProps) {
  const card = useRef<HTMLDivElement>(null);
  const heading = useId();
  useFocusInto(card, appView);
  return (
    <div className="screen">
      <div
        ref={card}
        className="screen-card need-signin-card"
        role="group"
        tabIndex={-1}
        aria-labelledby={heading}
        style={accentStyle(app.color)}
      >
        <div className="screen-icon-stack">
          <img className="screen-app-icon" src={appIconSrc(app.key)} alt="" width={64} height={64} />
        </div>
        <h2 id={heading} className="screen-heading">{`Sign in to open ${app.name}`}</h2>
        <p className="screen-text">{`You sign in once, in QEL Alvik. ${app.name} and the other apps then open signed in.`}</p>
        <div className="screen-actions">
          <button type="button" className="btn primary" onClick={onSignIn}>
            <LogIn aria-hidden="true" />
            Sign in with QEL Alvik
          </button>
        </div>
      </div>
    </div>
  );
}

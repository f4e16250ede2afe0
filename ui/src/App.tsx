import { useEffect, useState } from 'react';
import { TriangleAlert } from 'lucide-react';
import { errorText, invoke } from './bridge';
import type { ShellInfo } from './types';

type State =
  | { kind: 'loading' }
  | { kind: 'ready'; info: ShellInfo }
  | { kind: 'failed'; error: string };

export default function App() {
  const [state, setState] = useState<State>({ kind: 'loading' });

  useEffect(() => {
    let live = true;
    invoke<ShellInfo>('shell_info').then(
      (info) => live && setState({ kind: 'ready', info }),
      (error) => live && setState({ kind: 'failed', error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  if (state.kind === 'loading') return <main className="screen" aria-busy="true" />;

  if (state.kind === 'failed') {
    return (
      <main className="screen">
        <p className="error" role="alert">
          <TriangleAlert className="error-icon" aria-hidden="true" />
          <span>{state.error}</span>
        </p>
      </main>
    );
  }

  const { info } = state;
  return (
    <main className="screen">
      <header className="header">
        <h1 className="title">QEL</h1>
        <span className="version">Version {info.version}</span>
      </header>
      <ul className="apps">
        {info.apps.map((app) => (
          <li key={app.key} className="app">
            <img className="app-icon" src={`/apps/${app.key}.png`} alt="" width={48} height={48} />
            <div className="app-text">
              <h2 className="app-name">{app.name}</h2>
              <p className="app-description">{app.description}</p>
            </div>
          </li>
        ))}
      </ul>
    </main>
  );
}

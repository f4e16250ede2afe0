// Browser flows of the built UI in the system's Chromium.
// Run from ui/: npm run test:browser (expects ui/dist; builds it when it is missing).
import { existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { DIST, UI_ROOT } from './lib/harness.mjs';

if (!existsSync(join(DIST, 'index.html'))) {
  const built = spawnSync('npm', ['run', 'build'], { cwd: UI_ROOT, stdio: 'inherit' });
  if (built.status !== 0) process.exit(built.status ?? 1);
}

await import('./flows/main-window.mjs');
await import('./flows/notices.mjs');
await import('./flows/overlay.mjs');
await import('./flows/settings.mjs');
await import('./flows/keyboard.mjs');
await import('./flows/screenshots.mjs');

// Accessibility checks of the page as drawn: axe-core run inside the page under test.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE_SCRIPT = require.resolve('axe-core/axe.min.js');

// axe's default rules, plus one it leaves off by default: a control's accessible name must
// contain the words it shows, or speech users cannot say what they see.
const OPTIONS = {
  rules: { 'label-content-name-mismatch': { enabled: true } },
  resultTypes: ['violations'],
};

/** Violations on the page as it is now, one line per rule and element. */
export async function audit(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.addScriptTag({ path: AXE_SCRIPT });
  }
  const violations = await page.evaluate((options) => window.axe.run(document, options).then((r) => r.violations), OPTIONS);
  return violations.flatMap((v) =>
    v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')} — ${n.failureSummary?.split('\n').slice(1).join(' ').trim()}`),
  );
}

/** Fails with the violations grouped by rule and element, each with the screens it was seen on. */
export function assertNoViolations(found) {
  if (found.length === 0) return;
  const groups = new Map();
  for (const { screen, line } of found) {
    if (!groups.has(line)) groups.set(line, []);
    groups.get(line).push(screen);
  }
  const text = [...groups].map(([line, screens]) => `${line}\n    on: ${screens.join(', ')}`).join('\n');
  throw new Error(`axe found ${groups.size} kinds of violation:\n${text}`);
}

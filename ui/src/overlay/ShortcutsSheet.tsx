import { Fragment, useRef } from 'react';
import { Keyboard, X } from 'lucide-react';
import { useOverlayFocus } from './useOverlayFocus';
import { SHORTCUT_GROUPS } from '../shortcuts';
import '../styles/overlay.css';

export { SHORTCUT_GROUPS };

/**
 * The keys of a row, one cap per chord. Alternatives (two spaces apart) may wrap onto a second
 * line; a range such as "Ctrl+1 … Ctrl+4" stays on one. The spaces and the ellipsis stay in the
 * text, so the row still reads exactly as the keys are written.
 */
function Keys({ keys }: { keys: string }) {
  const chords = keys.split('  ');
  return (
    <kbd className="kbd kbd-keys">
      {chords.map((chord, i) => (
        <Fragment key={i}>
          {i > 0 && '  '}
          <span className="kbd-chord">
            {chord.split(' … ').map((cap, j) => (
              <Fragment key={j}>
                {j > 0 && <span className="kbd-to"> … </span>}
                <kbd className="kbd-cap">{cap}</kbd>
              </Fragment>
            ))}
          </span>
        </Fragment>
      ))}
    </kbd>
  );
}

export interface ShortcutsSheetProps {
  onClose: () => void;
}

export function ShortcutsSheet({ onClose }: ShortcutsSheetProps) {
  const sheetRef = useRef<HTMLDivElement>(null);

  // Without the keyboard focus in this web view, Escape and Tab would not reach the sheet;
  // Escape closes it wherever the focus is.
  useOverlayFocus(sheetRef, onClose);

  return (
    <div ref={sheetRef} className="sheet" role="dialog" aria-modal="true" aria-label="Keyboard shortcuts" tabIndex={-1}>
      <div className="sheet-head">
        <Keyboard className="sheet-head-icon" size={18} aria-hidden="true" />
        <h2 className="sheet-title">Keyboard shortcuts</h2>
        <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>
          <X aria-hidden="true" />
        </button>
      </div>
      <div className="sheet-grid">
        {SHORTCUT_GROUPS.map((group) => (
          <section key={group.title} className="sheet-group" aria-label={group.title}>
            <h3 className="sheet-group-title">{group.title}</h3>
            {group.rows.map((row) => (
              <div key={row.description} className="kbd-row">
                <span className="kbd-desc">{row.description}</span>
                <Keys keys={row.keys} />
              </div>
            ))}
          </section>
        ))}
      </div>
    </div>
  );
}

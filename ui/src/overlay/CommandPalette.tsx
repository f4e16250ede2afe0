import { useEffect, useMemo, useRef, useState } from 'react';
import type { KeyboardEvent as ReactKeyboardEvent, MouseEvent as ReactMouseEvent } from 'react';
import { ArrowRight, Clock, CornerDownLeft, LayoutGrid, Search, Zap } from 'lucide-react';
import { AppIcon } from '../AppIcon';
import { fillForWhiteText } from '../colors';
import { buildPaletteItems, rankPaletteItems, type PaletteItem } from '../palette';
import type { AppInfo, RecentEntry } from '../types';
import { useOverlayFocus } from './useOverlayFocus';
import '../styles/overlay.css';

export interface CommandPaletteProps {
  apps: AppInfo[];
  recent: RecentEntry[];
  onPick: (item: PaletteItem) => void;
  onClose: () => void;
}

const LIST_ID = 'palette-list';
const optionId = (index: number) => `palette-option-${index}`;

function PaletteAppIcon({ app, appKey }: { app: AppInfo | undefined; appKey: string }) {
  return (
    <AppIcon
      appKey={appKey}
      name={app?.name ?? appKey}
      size={22}
      fallbackClassName="palette-initial"
      fallbackStyle={app?.color ? { background: fillForWhiteText(app.color) } : undefined}
    />
  );
}

function ItemIcon({ item, apps }: { item: PaletteItem; apps: AppInfo[] }) {
  switch (item.kind) {
    case 'app':
      return <PaletteAppIcon app={apps.find((a) => a.key === item.key)} appKey={item.key} />;
    case 'recent':
      return <Clock size={16} aria-hidden="true" />;
    case 'go':
      return <ArrowRight size={16} aria-hidden="true" />;
    case 'action':
      return <Zap size={16} aria-hidden="true" />;
  }
}

export function CommandPalette({ apps, recent, onPick, onClose }: CommandPaletteProps) {
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  // Set by the arrow keys: the list may scroll under a resting pointer, and the mouse
  // events that causes must not take the selection back.
  const keyboardMove = useRef(false);
  const pointer = useRef<{ x: number; y: number } | null>(null);

  const items = useMemo(() => buildPaletteItems(apps, recent), [apps, recent]);
  const results = useMemo(() => rankPaletteItems(items, query), [items, query]);

  // The dialog keeps the keyboard; the field takes it first.
  const dialogRef = useRef<HTMLDivElement>(null);
  useOverlayFocus(inputRef, onClose, dialogRef);

  useEffect(() => {
    if (!keyboardMove.current) return;
    const row = listRef.current?.querySelector<HTMLElement>(`#${optionId(selected)}`);
    row?.scrollIntoView?.({ block: 'nearest' });
  }, [selected]);

  const onKeyDown = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    switch (e.key) {
      case 'Escape':
        e.preventDefault();
        onClose();
        break;
      case 'ArrowDown':
        e.preventDefault();
        keyboardMove.current = true;
        setSelected((s) => Math.max(0, Math.min(s + 1, results.length - 1)));
        break;
      case 'ArrowUp':
        e.preventDefault();
        keyboardMove.current = true;
        setSelected((s) => Math.max(s - 1, 0));
        break;
      case 'Enter': {
        e.preventDefault();
        const item = results[selected];
        if (item) onPick(item);
        break;
      }
    }
  };

  const hover = (index: number, e: ReactMouseEvent) => {
    const last = pointer.current;
    pointer.current = { x: e.clientX, y: e.clientY };
    // Only a pointer that really moved selects: rows also slide under a resting pointer when
    // the palette opens, when typing changes the list and when the arrow keys scroll it.
    if (!last || (last.x === e.clientX && last.y === e.clientY)) return;
    keyboardMove.current = false;
    if (index !== selected) setSelected(index);
  };

  const active = results[selected] ? optionId(selected) : undefined;

  return (
    <div
      ref={dialogRef}
      className="palette"
      role="dialog"
      aria-modal="true"
      aria-label="Search QEL"
      // Presses anywhere in the palette but the field leave the keyboard focus in the field.
      onMouseDown={(e) => {
        if (e.target !== inputRef.current) e.preventDefault();
      }}
    >
      <div className="palette-input">
        <Search size={17} aria-hidden="true" />
        <input
          ref={inputRef}
          type="text"
          value={query}
          placeholder="Search apps, pages and actions…"
          spellCheck={false}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          aria-controls={results.length > 0 ? LIST_ID : undefined}
          aria-activedescendant={active}
          onChange={(e) => {
            keyboardMove.current = false;
            setQuery(e.target.value);
            setSelected(0);
            listRef.current?.scrollTo?.({ top: 0 });
          }}
          onKeyDown={onKeyDown}
        />
        <kbd className="kbd">Esc</kbd>
      </div>
      {/* A listbox may hold only options: the empty line takes its place instead. */}
      {results.length === 0 ? (
        <div ref={listRef} className="palette-list">
          <div className="palette-empty" role="status">
            <LayoutGrid size={18} aria-hidden="true" />
            <span className="palette-empty-text">{`Nothing matches "${query}"`}</span>
          </div>
        </div>
      ) : (
        <div ref={listRef} id={LIST_ID} className="palette-list" role="listbox" aria-label="Results">
          {results.map((item, index) => {
            const isSelected = index === selected;
            return (
              <div
                key={`${index}:${item.id}`}
                id={optionId(index)}
                className={isSelected ? 'palette-item sel' : 'palette-item'}
                role="option"
                aria-selected={isSelected}
                data-kind={item.kind}
                onMouseMove={(e) => hover(index, e)}
                onClick={() => onPick(item)}
              >
                <span className="palette-icon">
                  <ItemIcon item={item} apps={apps} />
                </span>
                <span className="palette-text">
                  <span className="palette-label">{item.label}</span>
                  <span className="palette-hint">{item.hint}</span>
                </span>
                {isSelected && <CornerDownLeft className="palette-enter" size={14} aria-hidden="true" />}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

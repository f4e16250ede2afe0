import type { FocusTitleBarProps, TitleBarProps } from './props';
import type { NoticeSummary } from '../types';

export function badgeCount(_key: string, _summary: NoticeSummary | null): number {
  return 0;
}

export function TitleBar(_props: TitleBarProps) {
  return <header className="titlebar" />;
}

export function FocusTitleBar(_props: FocusTitleBarProps) {
  return <header className="titlebar focus" />;
}

export function WindowButtons() {
  return null;
}

import type { NoticesPanelProps } from './props';

export function NoticesPanel(_props: NoticesPanelProps) {
  return <aside className="notices-panel" />;
}

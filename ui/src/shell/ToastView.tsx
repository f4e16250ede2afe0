import type { ToastViewProps } from './props';

export function ToastView(_props: ToastViewProps) {
  return null;
}

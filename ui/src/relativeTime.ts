/**
 * How long ago `at` was, as seen at `now` (both milliseconds since the epoch): "just now",
 * "5 min", "3 h", and past a day the date alone in the user's short form. A stamp from the
 * future (the clock was set back) counts as just now.
 */
export function relativeTime(at: number, now: number): string {
  const s = Math.max(0, Math.round((now - at) / 1000));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h`;
  return new Date(at).toLocaleDateString(undefined, { dateStyle: 'short' });
}

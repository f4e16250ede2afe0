import { describe, expect, it } from 'vitest';
import { relativeTime } from './relativeTime';

const NOW = Date.UTC(2024, 4, 15, 12, 0, 0);
const ago = (seconds: number) => NOW - seconds * 1000;

describe('relativeTime', () => {
  it.each([
    [0, 'just now'],
    [59, 'just now'],
    [59.4, 'just now'],
    [59.5, '1 min'],
    [60, '1 min'],
    [119, '1 min'],
    [300, '5 min'],
    [3599, '59 min'],
    [3599.5, '1 h'],
    [3600, '1 h'],
    [10800, '3 h'],
    [86399, '23 h'],
    [-30, 'just now'],
    [-7200, 'just now'],
  ])('%s s ago reads %s', (seconds, expected) => {
    expect(relativeTime(ago(seconds), NOW)).toBe(expected);
  });

  it.each([86400, 86399.5, 90 * 86400])('%s s ago gives the date of the stamp, without a time', (seconds) => {
    const at = ago(seconds);
    const text = relativeTime(at, NOW);
    expect(text).toBe(new Date(at).toLocaleDateString(undefined, { dateStyle: 'short' }));
    expect(text).not.toBe(new Date(NOW).toLocaleDateString(undefined, { dateStyle: 'short' }));
    expect(text).not.toMatch(/:/);
  });
});

import { describe, expect, it } from 'vitest';
import { contrastRatio, fillForWhiteText, parseHex } from './colors';

describe('contrastRatio', () => {
  it.each([
    ['#000000', '#ffffff', 21],
    ['#ffffff', '#ffffff', 1],
    ['#fff', '#767676', 4.54],
    ['#3b82f6', '#ffffff', 3.68],
  ])('%s on %s is %d:1', (a, b, want) => {
    expect(contrastRatio(a, b)).toBeCloseTo(want, 2);
    expect(contrastRatio(b, a)).toBeCloseTo(want, 2);
  });

  it('takes the colour part of #rrggbbaa and refuses what is not a hex colour', () => {
    expect(parseHex('#3b82f680')).toEqual([0x3b, 0x82, 0xf6]);
    expect(parseHex('blue')).toBeNull();
    expect(parseHex('#12345')).toBeNull();
    expect(contrastRatio('blue', '#ffffff')).toBe(1);
  });
});

describe('fillForWhiteText', () => {
  it('keeps a colour white text already reads on', () => {
    for (const color of ['#2f56d9', '#1e6fd9', '#005EF9']) expect(fillForWhiteText(color)).toBe(color);
  });

  it('darkens a light colour only as far as needed, keeping its hue', () => {
    const fill = fillForWhiteText('#3b82f6');
    expect(contrastRatio(fill, '#ffffff')).toBeGreaterThanOrEqual(4.5);
    expect(contrastRatio(fill, '#ffffff')).toBeLessThan(5);
    const [r, g, b] = parseHex(fill)!;
    // The same proportions of red, green and blue: only lighter or darker.
    expect(r / b).toBeCloseTo(0x3b / 0xf6, 1);
    expect(g / b).toBeCloseTo(0x82 / 0xf6, 1);
  });

  it('turns white itself into a readable dark and leaves a colour it cannot read as it is', () => {
    expect(contrastRatio(fillForWhiteText('#ffffff'), '#ffffff')).toBeGreaterThanOrEqual(4.5);
    expect(fillForWhiteText('var(--accent)')).toBe('var(--accent)');
  });
});

// Contrast of text on the apps' own colours. The registry's colours are the apps' brands; some
// are too light for white text, so a fill with white text is darkened just enough to be read.

/** WCAG's minimum contrast for body text. */
export const TEXT_CONTRAST = 4.5;

/** The channels of "#rgb" or "#rrggbb" (any alpha part ignored), or null for anything else. */
export function parseHex(color: string): [number, number, number] | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i.exec(color.trim());
  if (!m) return null;
  let h = m[1];
  if (h.length === 3) h = h.replace(/./g, (c) => c + c);
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number];
}

function luminance([r, g, b]: [number, number, number]): number {
  const lin = (v: number) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

/** The WCAG contrast ratio of two colours (1 to 21); 1 when either does not parse. */
export function contrastRatio(a: string, b: string): number {
  const x = parseHex(a);
  const y = parseHex(b);
  if (!x || !y) return 1;
  const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
}

const toHex = (channels: number[]) => `#${channels.map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`;

/**
 * The app colour as a fill under white text: unchanged when it already reads, else darkened
 * in small steps (same hue) until it does. A colour that does not parse is returned as it is.
 */
export function fillForWhiteText(color: string): string {
  const rgb = parseHex(color);
  if (!rgb) return color;
  if (contrastRatio(color, '#ffffff') >= TEXT_CONTRAST) return color;
  for (let k = 0.97; k > 0; k -= 0.03) {
    const shade = toHex(rgb.map((v) => v * k));
    if (contrastRatio(shade, '#ffffff') >= TEXT_CONTRAST) return shade;
  }
  return '#000000';
}

// Dark-mode re-colouring of simple messages. All or nothing per message, and only near-grey colours are
// replaced, so brand colours, links and buttons keep their hue.

export type ColorKind = 'background' | 'foreground';
export type Rgb = readonly [number, number, number];

export const DARK_PAPER = '#191a19';
export const DARK_SURFACE = '#242625';
export const DARK_TEXT = '#d9dedb';

const NAMED: Record<string, Rgb> = {
  white: [255, 255, 255],
  black: [0, 0, 0],
  gray: [128, 128, 128],
  grey: [128, 128, 128],
};

export function parseSimpleColor(text: string): Rgb | undefined {
  const value = text.trim().replace(/\s*!important$/i, '').toLowerCase();
  const named = NAMED[value];
  if (named) return named;
  const hex = /^#([\da-f]{3}|[\da-f]{6})$/.exec(value);
  if (hex) {
    const digits = hex[1].length === 3 ? [...hex[1]].map((d) => d + d).join('') : hex[1];
    return [0, 2, 4].map((i) => parseInt(digits.slice(i, i + 2), 16)) as unknown as Rgb;
  }
  const rgb = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)/.exec(value);
  if (rgb) {
    const parts = [rgb[1], rgb[2], rgb[3]].map(Number);
    return parts.every((p) => p <= 255) ? (parts as unknown as Rgb) : undefined;
  }
  return undefined;
}

export function darkReplacement(text: string, kind: ColorKind): string | undefined {
  const rgb = parseSimpleColor(text);
  if (!rgb) return undefined;
  if (Math.max(...rgb) - Math.min(...rgb) > 18) return undefined;
  const luminance = (0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]) / 255;
  if (kind === 'background') {
    if (luminance > 0.72) return DARK_PAPER;
    if (luminance > 0.32) return DARK_SURFACE;
    return undefined;
  }
  return luminance < 0.55 ? DARK_TEXT : undefined;
}

const IMAGE_OR_GRADIENT = /\b(?:background-image|url|gradient)\s*\(/i;
const BACKGROUND_VALUE = /\bbackground(?:-color)?\s*:\s*([^;]+)/i;
const COLOR_DECLARATION = /\b(?:color|background(?:-color)?)\s*:\s*([^;}]+)/gi;
const FUNCTION_COLOR = /\b(?:var|hsla?|transparent)\s*\(/i;
const SPACE_RGB = /\brgb\(\s*\d+\s+\d+/i;
const RGBA_ALPHA = /\brgba\(\s*\d+\s*,\s*\d+\s*,\s*\d+\s*,\s*([\d.]+)/i;

// A colour value whose final look depends on what lies behind it or on variables cannot be judged.
function hasUnjudgeableColor(css: string): boolean {
  for (const match of css.matchAll(COLOR_DECLARATION)) {
    const value = match[1].trim();
    if (FUNCTION_COLOR.test(value) || /\btransparent\b/i.test(value) || SPACE_RGB.test(value)) return true;
    const alpha = RGBA_ALPHA.exec(value);
    if (alpha && Number(alpha[1]) < 1) return true;
  }
  return false;
}

export function canAdaptToDark(document: Document): boolean {
  const elements = [...document.querySelectorAll('*')];
  if (elements.some((e) => e.hasAttribute('background'))) return false;
  const sheets = elements.filter((e) => e.localName === 'style').map((e) => e.textContent ?? '');
  if (sheets.some((css) => IMAGE_OR_GRADIENT.test(css))) return false;
  for (const element of elements) {
    if (!element.hasAttribute('bgcolor') && !element.hasAttribute('style')) continue;
    const style = element.getAttribute('style') ?? '';
    if (IMAGE_OR_GRADIENT.test(style)) return false;
    const background = element.getAttribute('bgcolor') ?? BACKGROUND_VALUE.exec(style)?.[1];
    const rgb = background === undefined ? undefined : parseSimpleColor(background);
    if (rgb && (rgb[0] + rgb[1] + rgb[2]) / 3 < 60) return false;
  }
  const inline = elements.map((e) => e.getAttribute('style') ?? '');
  if ([...inline, ...sheets].some(hasUnjudgeableColor)) return false;
  return keepsReadableColors(elements, [...inline, ...sheets]);
}

// Relative luminance and contrast ratio as the web's accessibility guidelines define them.
function relativeLuminance([r, g, b]: Rgb): number {
  const linear = (c: number) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrast(a: Rgb, b: Rgb): number {
  const [light, dark] = [relativeLuminance(a), relativeLuminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

const PAPER_RGB = parseSimpleColor(DARK_PAPER) as Rgb;
const TEXT_RGB = parseSimpleColor(DARK_TEXT) as Rgb;

// Whether a colour that the adaptation leaves alone still reads on the adapted page. A kept text colour
// needs the 3:1 the accessibility guidelines ask of large text against the dark paper, so a navy heading
// is refused. A kept background must not be pale, or the lightened text would land on it; a brand-coloured
// box usually carries its own light text, so only grounds under 2:1 against that text are refused.
function keptColorReads(text: string, kind: ColorKind): boolean {
  const rgb = parseSimpleColor(text);
  if (!rgb || darkReplacement(text, kind)) return true;
  return kind === 'foreground' ? contrast(rgb, PAPER_RGB) >= 3 : contrast(rgb, TEXT_RGB) >= 2;
}

const STYLE_COLOR = /(?:^|[;{])\s*(color|background(?:-color)?)\s*:\s*([^;}]+)/gi;

// Recolouring is all or nothing: a message whose kept colours would be unreadable on the dark page keeps
// its own colours on a white surface instead.
function keepsReadableColors(elements: Element[], styles: string[]): boolean {
  for (const element of elements) {
    const bgcolor = element.getAttribute('bgcolor');
    if (bgcolor && !keptColorReads(bgcolor, 'background')) return false;
    const color = element.getAttribute('color');
    if (color && !keptColorReads(color, 'foreground')) return false;
  }
  for (const css of styles) {
    for (const [, property, value] of css.matchAll(STYLE_COLOR)) {
      if (/\b(?:url|gradient)\s*\(/i.test(value)) continue;
      const kind: ColorKind = property.toLowerCase().startsWith('background') ? 'background' : 'foreground';
      for (const [token] of value.matchAll(COLOR_TOKEN)) if (!keptColorReads(token, kind)) return false;
    }
  }
  return true;
}

const STYLE_DECLARATION = /((?:^|[;{])\s*)((?:color|background(?:-color)?))(\s*:\s*)([^;}]+)/gi;
const COLOR_TOKEN = /#(?:[\da-f]{3}|[\da-f]{6})\b|rgba?\([^)]*\)|\b(?:white|black|gray|grey)\b/gi;

export function rewriteStyleColors(css: string): string {
  return css.replace(STYLE_DECLARATION, (_all, lead: string, property: string, separator: string, value: string) => {
    if (/\b(?:url|gradient)\s*\(/i.test(value)) return lead + property + separator + value;
    const kind: ColorKind = property.toLowerCase().startsWith('background') ? 'background' : 'foreground';
    const recoloured = value.replace(COLOR_TOKEN, (token) => darkReplacement(token, kind) ?? token);
    return lead + property + separator + recoloured;
  });
}

export function adaptColorsForDark(document: Document): void {
  for (const element of document.querySelectorAll('*')) {
    for (const [attribute, kind] of [['bgcolor', 'background'], ['color', 'foreground']] as const) {
      const value = element.getAttribute(attribute);
      if (!value) continue;
      const replacement = darkReplacement(value, kind);
      if (replacement) element.setAttribute(attribute, replacement);
    }
    const style = element.getAttribute('style');
    if (style) element.setAttribute('style', rewriteStyleColors(style));
  }
  for (const sheet of document.querySelectorAll('style')) {
    sheet.textContent = rewriteStyleColors(sheet.textContent ?? '');
  }
}

// Key names as the person's own desktop writes them: Ctrl+Shift+F on Linux and Windows, ⇧⌘F on a Mac.

export function isMacPlatform(platform: string): boolean {
  return /^(mac|iphone|ipad|ipod)/i.test(platform);
}

const MAC_SYMBOLS: Record<string, string> = { Mod: '⌘', Shift: '⇧', Enter: '↵', Backspace: '⌫', Delete: '⌦' };
const MAC_ORDER = ['Shift', 'Mod'];

/**
 * One key combination for the current platform. "Mod" is the primary modifier (Ctrl here, Command on a Mac);
 * the last element is the key itself.
 */
export function keyCombo(parts: string[], platform: string = navigator.platform): string {
  if (!isMacPlatform(platform)) return parts.map((p) => (p === 'Mod' ? 'Ctrl' : p)).join('+');
  const modifiers = parts.slice(0, -1).sort((a, b) => MAC_ORDER.indexOf(a) - MAC_ORDER.indexOf(b));
  return [...modifiers, parts[parts.length - 1]].map((p) => MAC_SYMBOLS[p] ?? p).join('');
}

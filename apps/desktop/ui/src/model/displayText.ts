// Outside text (a subject, a snippet, a sender's or a recipient's name and address) as the windows show it.

/**
 * The explicit embedding, override and isolate controls (U+202A to U+202E, U+2066 to U+2069), which reorder
 * the text around them, so "Invoice \u202Egpj.exe\u202C paid" would read "Invoice exe.jpg paid"; and the
 * invisible direction marks (U+200E, U+200F, U+061C), each taken for a letter, so that one first in a text
 * shown with `dir="auto"` turns the whole line right to left.
 */
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/g;

/** The text without its bidi controls and marks, so it shows in the order it was written. Stored text is not changed. */
export function inertText(text: string): string {
  return text.replace(BIDI_CONTROLS, '');
}

// Outside text (a subject, a sender's name) as the windows show it.

/**
 * The explicit embedding, override and isolate controls (U+202A to U+202E, U+2066 to U+2069): they
 * reorder the text around them, so "Invoice \u202Egpj.exe\u202C paid" would read "Invoice exe.jpg paid".
 */
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

/** The text without its bidi controls, so it shows in the order it was written. Stored text is not changed. */
export function inertText(text: string): string {
  return text.replace(BIDI_CONTROLS, '');
}

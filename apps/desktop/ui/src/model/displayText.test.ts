import { describe, expect, it } from 'vitest';
import { inertText } from './displayText';

describe('text a stranger wrote is shown in its own order', () => {
  it('drops every bidi embedding, override and isolate control and every direction mark, and nothing else', () => {
    const cases: Array<[string, string]> = [
      ['Invoice \u202Egpj.exe\u202C paid', 'Invoice gpj.exe paid'],
      ['\u202A\u202B\u202C\u202D\u202E', ''],
      ['\u2066Ann\u2069 \u2067Bob\u2069 \u2068Cy\u2069', 'Ann Bob Cy'],
      // A mark first in a subject would be taken for its first letter: the line would read right to left.
      ['\u200FQuarterly plan review', 'Quarterly plan review'],
      ['\u061CQuarterly plan review', 'Quarterly plan review'],
      ['left\u200Eright\u200F\u061C', 'leftright'],
      // A name's override in a recipient list would turn the rest of the list around.
      ['\u202EZed <zed@example.org>, Amy <amy@example.org>', 'Zed <zed@example.org>, Amy <amy@example.org>'],
      // Their neighbours stay: joiners, the Arabic comma and semicolon, the paragraph separator.
      ['\u2029\u202F\u2065\u206A\u200D\u200C\u060C\u061B\u061D', '\u2029\u202F\u2065\u206A\u200D\u200C\u060C\u061B\u061D'],
      ['\u05E9\u05DC\u05D5\u05DD', '\u05E9\u05DC\u05D5\u05DD'],
      ['\u0645\u0648\u0639\u062F \u0627\u0644\u0627\u062C\u062A\u0645\u0627\u0639', '\u0645\u0648\u0639\u062F \u0627\u0644\u0627\u062C\u062A\u0645\u0627\u0639'],
      ['', ''],
    ];
    for (const [text, shown] of cases) expect(inertText(text), JSON.stringify(text)).toBe(shown);
  });
});

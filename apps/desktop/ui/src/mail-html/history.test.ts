// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { extractQuotedHistory, isWroteLine, splitPlainTextHistory } from './history';

describe('plain-text history', () => {
  it.each([
    ['attribution followed by a quote', 'Thanks!\n\nOn Mon, 1 Jan 2024, Ann <a@x.example> wrote:\n> hi', 'Thanks!', 'On Mon, 1 Jan 2024, Ann <a@x.example> wrote:\n> hi'],
    ['attribution without a quote', 'Thanks!\nOn Monday Ann wrote:\nnothing quoted', undefined, undefined],
    ['only the last line quoted', 'Text\n> one', undefined, undefined],
    ['two quoted lines at the end', 'Text\r\n> one\r\n>two\r\n', 'Text', '> one\r\n>two'.replace(/\r/g, '')],
    ['an unquoted line after the quote', 'Text\n> one\nmine\n> two', undefined, undefined],
    ['From: directly followed by Sent:', 'Reply\nFrom: Ann\nSent: Monday\nbody', 'Reply', 'From: Ann\nSent: Monday\nbody'],
    ['From: and Sent: split by an empty line', 'Reply\nFrom: Ann\n\nSent: Monday', undefined, undefined],
    ['an Original Message separator', 'Reply\n----- Original Message -----\nold', 'Reply', '----- Original Message -----\nold'],
    ['a Forwarded message separator', 'FYI\n---------- Forwarded message ----------\nold', 'FYI', '---------- Forwarded message ----------\nold'],
    ['single hyphens', 'Reply\n- Original Message -\nold', undefined, undefined],
    ['a forward header', 'See below  \nBegin forwarded message:\nold', 'See below', 'Begin forwarded message:\nold'],
  ])('%s', (_name, text, visible, history) => {
    const split = splitPlainTextHistory(text);
    expect(split.visible).toBe(visible ?? text);
    expect(split.history).toBe(history);
  });

  it('recognises wrote lines across line breaks and blanks', () => {
    expect(isWroteLine('On Mon, 1 Jan,\n  Ann   wrote:  ')).toBe(true);
    expect(isWroteLine('Ann wrote:')).toBe(false);
  });
});

const parse = (body: string) => new DOMParser().parseFromString(`<body>${body}</body>`, 'text/html');
const ids = (nodes: Iterable<Node>) => [...nodes].map((n) => (n as Element).id || n.textContent?.trim()).filter(Boolean);

describe('HTML history', () => {
  it('moves a cited quote and its attribution, attribution first', () => {
    const doc = parse('<p id="new">New</p><div id="attr">On Mon, Ann wrote:</div>\n<blockquote id="q" type="cite">old</blockquote>');
    const container = extractQuotedHistory(doc);
    expect(container?.className).toBe('pelso-history-content');
    expect(ids(container!.children)).toEqual(['attr', 'q']);
    expect(ids(doc.body.children)).toEqual(['new']);
  });

  it('skips a provider quote that holds only an attribution, and quotes inside folded history', () => {
    const doc = parse(
      '<details class="pelso-quoted-history"><blockquote id="inside" type="cite">x</blockquote></details>' +
        '<div id="g1" class="gmail_quote">On Mon, Ann wrote:</div><div id="g2" class="gmail_quote">old text</div>',
    );
    expect(ids(extractQuotedHistory(doc)!.children)).toEqual(['g1', 'g2']);
    expect(doc.getElementById('inside')).not.toBeNull();
  });

  it('cuts from a bordered header block, climbing out of a single-child wrapper', () => {
    const header = '<div id="sep" style="border-top: solid #ccc 1pt">From: Ann<br>Sent: Monday<br>To: Bob</div>';
    const doc = parse(`<p id="new">New</p><div id="wrap">${header}</div><p id="old">old text</p><p id="older">more</p>`);
    expect(ids(extractQuotedHistory(doc)!.children)).toEqual(['wrap', 'old', 'older']);
    expect(ids(doc.body.children)).toEqual(['new']);

    const alone = parse(`<p>New</p><div>${header}</div>  `);
    expect(extractQuotedHistory(alone)).toBeUndefined();
    expect(alone.getElementById('sep')).not.toBeNull();
  });

  it('takes divRplyFwdMsg only with the quote that follows it', () => {
    const doc = parse('<p>New</p><div id="divRplyFwdMsg">From: Ann</div><blockquote id="q">old</blockquote><p id="after">x</p>');
    expect(ids(extractQuotedHistory(doc)!.children)).toEqual(['divRplyFwdMsg', 'q']);
    expect(extractQuotedHistory(parse('<p>New</p><div id="divRplyFwdMsg">From: Ann</div><p>x</p>'))).toBeUndefined();
  });

  it('leaves a message without history untouched', () => {
    const doc = parse('<p>Just text</p><blockquote>a plain quote</blockquote>');
    const before = doc.body.innerHTML;
    expect(extractQuotedHistory(doc)).toBeUndefined();
    expect(doc.body.innerHTML).toBe(before);
  });
});

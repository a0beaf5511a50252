// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { adaptColorsForDark, canAdaptToDark, darkReplacement, parseSimpleColor } from './dark';

const parse = (html: string) => new DOMParser().parseFromString(html, 'text/html');

describe('colour parsing and replacement', () => {
  it.each([
    ['white', [255, 255, 255]],
    [' Grey !IMPORTANT', [128, 128, 128]],
    ['#abc', [170, 187, 204]],
    ['#FFFFFF', [255, 255, 255]],
    ['rgba(255, 255, 255, 1)', [255, 255, 255]],
    ['rgb( 1 ,2, 3 )', [1, 2, 3]],
    ['rgb(300, 0, 0)', undefined],
    ['#abcd', undefined],
    ['hsl(0, 0%, 50%)', undefined],
    ['red', undefined],
  ])('parses %j', (text, rgb) => {
    expect(parseSimpleColor(text)).toEqual(rgb);
  });

  it.each([
    ['#000000', 'foreground', '#d9dedb'],
    ['#8c8c8c', 'foreground', '#d9dedb'], // level 140
    ['#8d8d8d', 'foreground', undefined], // level 141
    ['#b8b8b8', 'background', '#191a19'], // level 184
    ['#b7b7b7', 'background', '#242625'], // level 183
    ['#525252', 'background', '#242625'], // level 82
    ['#515151', 'background', undefined], // level 81
    ['#ff0000', 'foreground', undefined],
    ['#0000ff', 'foreground', undefined],
    ['#fff0e0', 'background', undefined], // off-white, components 31 apart
  ] as const)('%s as %s becomes %s', (text, kind, replacement) => {
    expect(darkReplacement(text, kind)).toBe(replacement);
  });
});

describe('adaptability', () => {
  it.each([
    ['plain paragraphs', '<p>Hello</p>', true],
    ['a white table cell', '<table><tr><td bgcolor="#FFFFFF">x</td></tr></table>', true],
    ['a background of level 64 (mean above 60)', '<div style="background-color:#404040">x</div>', true],
    ['a dark cell of level 34', '<table><tr><td bgcolor="#222222">x</td></tr></table>', false],
    ['a background attribute', '<table background="https://x.example/a.png"><tr><td>x</td></tr></table>', false],
    ['a background image in a sheet', '<style>td { background-image: url(a.png) }</style>', false],
    ['a gradient inline', '<div style="background: linear-gradient(#fff, #eee)">x</div>', false],
    ['a transparent background', '<div style="background-color: transparent">x</div>', false],
    ['a var colour', '<style>p { color: var(--ink) }</style>', false],
    ['a space-separated rgb', '<p style="color: rgb(0 0 0)">x</p>', false],
    ['a translucent rgba', '<p style="color: rgba(0,0,0,0.5)">x</p>', false],
    ['a border colour with transparent', '<p style="border-color: transparent">x</p>', false],
    // Kept colours must still read once the page is dark.
    ['a navy heading inline', '<h1 style="color:#2c3e50">Tulips</h1><p style="color:#333">x</p>', false],
    ['a dark blue heading in a sheet', '<style>h1 { font-size: 26px; color: #1f2937 }</style><h1>x</h1>', false],
    ['a dark red font colour', '<font color="#990000">x</font>', false],
    ['a bright link blue', '<a style="color:#1a73e8">x</a>', true],
    ['a brand button with its own white text', '<a style="background-color:#d95f3f;color:#ffffff">x</a>', true],
    ['a pale yellow box', '<div style="background-color:#fff8e1"><p>x</p></div>', false],
    ['a pale blue cell', '<table><tr><td bgcolor="#cfe2ff">x</td></tr></table>', false],
  ])('%s: %s', (_name, html, adaptable) => {
    expect(canAdaptToDark(parse(html))).toBe(adaptable);
  });
});

describe('recolouring', () => {
  it('replaces near-grey colours in attributes, inline styles and style sheets, keeping hues and other text', () => {
    const doc = parse(
      '<style>body { color: #333 } .x{background:white none}</style>' +
        '<font id="f" color="#000000">a</font><table><tr><td id="w" bgcolor="#FFFFFF">b</td><td id="g" bgcolor="#999999">c</td></tr></table>' +
        '<p id="i" style="color:#333 !important; border-color: black">d</p><p id="r" style="color:#ff0000;background-color:rgba(255,255,255,1)">e</p>' +
        '<p id="h" style="color:#abcd">f</p><p id="u" style="background:url(white.png) white">g</p>',
    );
    adaptColorsForDark(doc);
    const attr = (id: string, name: string) => doc.getElementById(id)?.getAttribute(name);
    expect(attr('f', 'color')).toBe('#d9dedb');
    expect(attr('w', 'bgcolor')).toBe('#191a19');
    expect(attr('g', 'bgcolor')).toBe('#242625');
    expect(attr('i', 'style')).toBe('color:#d9dedb !important; border-color: black');
    expect(attr('r', 'style')).toBe('color:#ff0000;background-color:#191a19');
    expect(attr('h', 'style')).toBe('color:#abcd');
    expect(attr('u', 'style')).toBe('background:url(white.png) white');
    expect(doc.querySelector('style')?.textContent).toBe('body { color: #d9dedb } .x{background:#191a19 none}');
  });
});

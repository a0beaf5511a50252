// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import {
  basicInlineStyle,
  composeHtmlToText,
  escapeHtml,
  filterQuotedStyle,
  isBlankComposeHtml,
  isSafeImageSource,
  safeLinkHref,
  sanitizeComposeHtml,
  textToParagraphs,
} from './composeHtml';

const marked = (inner: string) => `<div data-pelso-quoted-email="true">${inner}</div>`;
const quoted = (html: string) => sanitizeComposeHtml(html, true);

describe('sanitizeComposeHtml outside quotes', () => {
  it.each([
    ['<table><tr><td>a</td></tr></table>', 'a'],
    ['<p>x<img src="https://example.org/t.png">y</p>', '<p>xy</p>'],
    ['<p>a<script>alert(1)</script><style>p{}</style>b</p>', '<p>ab</p>'],
    ['<a href="example.org">site</a>', '<a href="https://example.org/" rel="noreferrer noopener">site</a>'],
    ['<a href="javascript:alert(1)">bare</a>', 'bare'],
    ['<a href=" mailto:a@example.org " onclick="x()">m</a>', '<a href="mailto:a@example.org" rel="noreferrer noopener">m</a>'],
    ['<span style="font-weight: bold; color: red" class="c">w</span>', '<span style="font-weight: bold">w</span>'],
    ['<div class="moz-cite-prefix x">p</div><div class="moz-cite-prefix">q</div>', '<div>p</div><div class="moz-cite-prefix">q</div>'],
    ['<blockquote type="cite" cite="u">q</blockquote>', '<blockquote type="cite">q</blockquote>'],
    ['<form><input value="x">kept?</form><p onclick="x()">t</p>', '<p>t</p>'],
    ['<font color="red">f</font>', 'f'],
  ])('%s', (html, clean) => {
    expect(sanitizeComposeHtml(html)).toBe(clean);
  });

  it('drops a marker and its quoted richness when quotes are not preserved (pasting)', () => {
    expect(sanitizeComposeHtml(marked('<table><tr><td>a</td></tr></table><img src="https://x.org/i.png">'))).toBe('<div>a</div>');
  });
});

describe('sanitizeComposeHtml inside a quoted message', () => {
  it('keeps tables, safe images and layout attributes, and drops the rest', () => {
    const out = quoted(marked('<table width="600" class="x" onclick="y()"><tr><td align="center">a</td></tr></table>'));
    expect(out).toBe(marked('<table width="600"><tbody><tr><td align="center">a</td></tr></tbody></table>'));
    expect(quoted(marked('<img src="https://example.org/i.png" alt="logo">'))).toBe(marked('<img src="https://example.org/i.png" alt="logo">'));
    expect(quoted(marked('<img src="javascript:alert(1)" alt="x">'))).toBe(marked('<img alt="x">'));
    expect(quoted(marked('<script>x()</script><iframe src="x"></iframe>t'))).toBe(marked('t'));
  });

  it('keeps the quoted look but nothing that positions or loads', () => {
    expect(quoted(marked('<span style="font-weight: bold; color: red" class="c">w</span>'))).toBe(
      marked('<span style="font-weight: bold; color: red">w</span>'),
    );
    expect(quoted(marked('<p style="color: blue; position: fixed">p</p>'))).toBe(marked('<p style="color: blue">p</p>'));
    expect(quoted(marked('<p style="background-color: url(https://t.example/x)">p</p>'))).toBe(marked('<p>p</p>'));
  });

  it('a marker nested in a marker stays a marker; the attribute on other elements does not survive', () => {
    expect(quoted(marked(marked('a')))).toBe(marked(marked('a')));
    expect(quoted(marked('<p data-pelso-quoted-email="true">a</p>'))).toBe(marked('<p>a</p>'));
  });
});

describe('link, image and style rules', () => {
  const anchor = (href: string) => {
    const a = document.createElement('a');
    a.setAttribute('href', href);
    return a;
  };
  it.each([
    ['example.org', 'https://example.org/'],
    ['http://example.org/a b', 'http://example.org/a%20b'],
    ['mailto:x@example.org', 'mailto:x@example.org'],
    ['ftp://example.org', undefined],
    ['data:text/html,x', undefined],
    ['', undefined],
  ])('safeLinkHref(%s)', (href, target) => {
    expect(safeLinkHref(anchor(href))).toBe(target);
  });

  it.each([
    ['https://example.org/i.png', true],
    [' h t t p s://example.org/i.png', true],
    ['data:image/png;base64,AAAA', true],
    ['DATA:IMAGE/SVG+XML;utf8,<svg/>', true],
    ['data:image/bmp;base64,AAAA', false],
    ['java\u0000script:alert(1)', false],
    ['cid:part1', false],
  ])('isSafeImageSource(%j)', (src, safe) => {
    expect(isSafeImageSource(src)).toBe(safe);
  });

  it('filters declarations by name and refuses script and resource values', () => {
    expect(filterQuotedStyle('color: red; position: absolute; z-index: 9')).toBe('color: red');
    expect(filterQuotedStyle('width: expression(alert(1)); height: 10px')).toBe('height: 10px');
  });

  it('keeps only weight, slant and decoration outside quotes', () => {
    const span = document.createElement('span');
    span.setAttribute('style', 'font-weight: 700; font-style: oblique; text-decoration: underline; color: red');
    expect(basicInlineStyle(span)).toBe('font-weight: 700; text-decoration: underline');
  });

  it('escapes the five characters in order', () => {
    expect(escapeHtml(`<a href="x">'&'</a>`)).toBe('&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  });
});

describe('the plain-text alternative', () => {
  it.each([
    ['<p>Hi</p><blockquote><p>a</p><p>b</p></blockquote>', 'Hi\n> a\n> b'],
    ['<ol><li>one</li><li>two</li></ol>', '• one\n• two'],
    ['<p>a<br>b</p><p></p><p></p><p>c</p>', 'a\nb\nc'],
    ['<blockquote>x<blockquote>y</blockquote></blockquote>', '> x\n> > y'],
    ['<p>tom &amp; <b>jerry</b></p>', 'tom & jerry'],
    // Outside a quote a table is unwrapped, so its cells run together.
    ['<table><tr><td>a</td><td>b</td></tr></table>', 'ab'],
  ])('%s', (html, text) => {
    expect(composeHtmlToText(html)).toBe(text);
  });

  it('quoted tables put their cells on lines of their own', () => {
    expect(composeHtmlToText(marked('<table><tr><td>a</td><td>b</td></tr></table>'))).toBe('a\nb');
  });

  it('a body holding only a quoted image is blank', () => {
    const body = `<p><br></p>${marked('<img src="data:image/png;base64,AAAA">')}`;
    expect(isBlankComposeHtml(body)).toBe(true);
    expect(isBlankComposeHtml('<p>x</p>')).toBe(false);
  });
});

describe('textToParagraphs', () => {
  it.each([
    ['', ''],
    ['one\ntwo\n\n\nthree', '<p>one<br>two</p><p>three</p>'],
    ['a\r\n\r\nb\rc', '<p>a</p><p>b<br>c</p>'],
    ['<b>&', '<p>&lt;b&gt;&amp;</p>'],
  ])('%j', (text, html) => {
    expect(textToParagraphs(text)).toBe(html);
  });
});

// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { hasSpacerClass, isAllowedMessageUrl, MESSAGE_POLICY, mountableRoot, prepareMessageHtml } from './prepare';

const prepared = (html: string, dark = false) => prepareMessageHtml(html, dark);
const body = (html: string, dark = false) => prepared(html, dark).document.body;

describe('URL test', () => {
  it.each([
    ['#top', 'href', true],
    ['#top', 'src', false],
    ['HTTPS://x.example', 'href', true],
    ['mailto:ann@x.example', 'href', true],
    ['java\tscript:alert(1)', 'href', false],
    ['\u0001javascript:alert(1)', 'href', false],
    ['data:image/png;base64,AAAA', 'src', true],
    ['DATA:IMAGE/SVG+XML;base64,AAAA', 'src', true],
    ['data:image/png;base64,AAAA', 'href', false],
    ['data:image/png,AAAA', 'src', false],
    ['data:text/html;base64,AAAA', 'src', false],
    ['ftp://x.example/a', 'href', false],
    ['/relative', 'src', false],
  ])('%j in %s is allowed: %s', (value, attribute, allowed) => {
    expect(isAllowedMessageUrl(value, attribute)).toBe(allowed);
  });
});

describe('preparation', () => {
  it('removes active elements with their content and keeps styles and safe links', () => {
    const result = body('<script>x</script><iframe><p>in</p></iframe><form><p>f</p></form><style>p{}</style><link rel="stylesheet" href="https://a.example/s.css"><p>kept</p>');
    expect(result.textContent).toBe('p{}kept');
    expect(result.querySelector('style')).not.toBeNull();
    expect(result.querySelector('link')?.getAttribute('href')).toBe('https://a.example/s.css');
  });

  it('filters attributes: handlers, protocol-relative URLs, srcset, unsafe styles', () => {
    const result = body(
      '<img id="a" src=" //cdn.example/a.png" srcset="javascript:x 2x" onload="x" ONCLICK="y" onward="z">' +
        '<div id="b" style="color:red;width:expression(1)">b</div>',
    );
    const img = result.querySelector('#a')!;
    expect([...img.attributes].map((a) => `${a.name}=${a.value}`)).toEqual(['id=a', 'src=https://cdn.example/a.png', 'srcset=javascript:x 2x']);
    expect(result.querySelector('#b')!.hasAttribute('style')).toBe(false);
  });

  it('turns anchors into marked links and leaves removed ones inert', () => {
    const result = body('<a id="e" href=" https://x.example " target="_blank">e</a><a id="f" href="#s" tabindex="-1">f</a><a id="j" href="java&#10;script:x">j</a>');
    const e = result.querySelector('#e')!;
    expect(e.getAttribute('data-pelso-external-href')).toBe('https://x.example');
    expect([e.getAttribute('role'), e.getAttribute('tabindex'), e.hasAttribute('href'), e.hasAttribute('target')]).toEqual(['link', '0', false, false]);
    expect(result.querySelector('#f')!.getAttribute('data-pelso-fragment-href')).toBe('#s');
    expect(result.querySelector('#f')!.getAttribute('tabindex')).toBe('-1');
    const j = result.querySelector('#j')!;
    expect([j.textContent, j.attributes.length]).toEqual(['j', 1]);
  });

  it.each([
    ['font-size: 60px; color: red', 'font-size: 32px; color: red'],
    ['FONT-SIZE:60.5PX', 'FONT-SIZE:32px'],
    ['font-size: 48px', 'font-size: 48px'],
    ['font-size: 4em', 'font-size: 4em'],
  ])('caps the body font size %j', (style, capped) => {
    expect(body(`<body style="${style}"><p style="font-size:60px">x</p></body>`).getAttribute('style')).toBe(capped);
  });

  it('removes empty spacers and keeps what has content, a name or a look', () => {
    const result = body(
      '<p>text</p><p></p><p class="intro"></p><div class="spacer" style="height:20px"></div>' +
        '<div id="bg" style="height:10px;background-color:#eee"></div><img id="img" height="20" src="https://x.example/a.png">' +
        '<table><tr id="row1"><td height="8" bgcolor="#ffffff"></td></tr><tr id="row2"><td>cell</td></tr></table>',
    );
    expect(result.querySelectorAll('p').length).toBe(2);
    expect(result.querySelector('p.intro')).not.toBeNull();
    expect(result.querySelector('.spacer')).toBeNull();
    expect(result.querySelector('#bg')).not.toBeNull();
    expect(result.querySelector('#img')).not.toBeNull();
    expect([result.querySelector('#row1'), result.querySelector('#row2')?.id]).toEqual([null, 'row2']);
  });

  it.each([
    ['spacer', true],
    ['email-spacer', true],
    ['spacer_20', true],
    ['spacers', false],
    ['myspacer', false],
  ])('class %s is a spacer class: %s', (name, spacer) => {
    const div = document.createElement('div');
    div.className = name;
    expect(hasSpacerClass(div)).toBe(spacer);
  });

  it('marks text-only messages for narrow reading', () => {
    expect(body('<p>a</p><p>b</p>').classList.contains('pelso-reader-content')).toBe(true);
    expect(body('<p>a</p><img src="https://x.example/a.png">').classList.contains('pelso-reader-content')).toBe(false);
    expect(body('<table><tr><td>a</td></tr></table>').classList.contains('pelso-reader-content')).toBe(false);
  });

  it('puts the policy first and the reader style last in the head', () => {
    const { document: doc, source } = prepared('<head><style>p{color:red}</style></head><p>x</p>');
    const head = [...doc.head.children];
    expect(head[0].getAttribute('http-equiv')).toBe('Content-Security-Policy');
    expect(head[0].getAttribute('content')).toBe(MESSAGE_POLICY);
    expect(head.at(-1)?.textContent).toContain('color-scheme: light');
    expect(head.length).toBe(3);
    expect(source.startsWith('<!doctype html><html>')).toBe(true);
  });

  it.each([
    ['a full-height empty body', '<body style="height:100%"><p></p></body>', '', undefined],
    ['a full-height root', '<html style="min-height:100%"><body><p></p></body></html>', '', undefined],
    ['a body marked as a quote', '<body class="gmail_quote"><p>old</p></body>', 'old', undefined],
    ['a root marked as a quote', '<html class="gmail_quote"><body><p>old</p></body></html>', 'old', undefined],
    ['a quote inside a body marked as one', '<body class="gmail_quote"><p>new</p><blockquote type="cite">old</blockquote></body>', 'new', 'old'],
    ['a bordered header opening the body', '<body><div style="border-top:1px solid">From: a<br>Sent: b</div>tail</body>', '', 'From: aSent: btail'],
  ])('keeps the document frame for %s', (_name, html, text, history) => {
    const result = prepared(html);
    expect(result.document.body.textContent).toBe(text);
    expect(result.historyDocument?.body.textContent).toBe(history);
    expect(result.source).toContain('<body');
  });

  it('returns an empty body for empty text', () => {
    const result = prepared('');
    expect(result.document.body.childNodes.length).toBe(0);
    expect(result.historySource).toBeUndefined();
  });

  it('builds a history document sharing the head and body attributes but not the message', () => {
    const result = prepared('<body style="font-size:60px"><p>New</p><div>On Mon, Ann wrote:</div><blockquote type="cite">old</blockquote></body>');
    expect(result.document.body.textContent).toBe('New');
    const history = result.historyDocument!;
    expect(history.body.getAttribute('style')).toBe('font-size:32px');
    expect(history.body.children.length).toBe(1);
    expect(history.body.firstElementChild?.className).toBe('pelso-history-content');
    expect(history.body.textContent).toBe('On Mon, Ann wrote:old');
    expect(history.head.isEqualNode(result.document.head)).toBe(true);
    expect(result.historySource).toContain('pelso-history-content');
  });

  it('gives the whole body to history when the message is only history', () => {
    const result = prepared('<blockquote type="cite">old</blockquote>');
    expect(result.document.body.textContent).toBe('');
    expect(result.historyDocument?.body.textContent).toBe('old');
  });

  it("answers a message's own colour-scheme queries as its light design, in either scheme", () => {
    const html =
      '<style>@media (prefers-color-scheme: dark) { body { background: #121212 } } @media (prefers-color-scheme:LIGHT) { h1 { color: #222 } }</style>' +
      '<picture><source media="(prefers-color-scheme: dark)" srcset="https://x.example/dark.png"><img src="https://x.example/logo.png"></picture>' +
      '<h1 style="color:#222">Tulips</h1>';
    for (const dark of [false, true]) {
      const doc = prepared(html, dark).document;
      const sheet = doc.querySelector('style')?.textContent ?? '';
      expect(sheet).toContain('@media (max-width: 0px) { body');
      expect(sheet).toContain('@media (min-width: 0px) { h1');
      expect(sheet).not.toMatch(/prefers-color-scheme/i);
      expect(doc.querySelector('source')?.getAttribute('media')).toBe('(max-width: 0px)');
    }
  });

  it("pins the colour scheme on the message's own root, where the mounted shadow tree has no :root", () => {
    const reader = (dark: boolean) => prepared('<style>html { color-scheme: light dark }</style><p>x</p>', dark).document.head.lastElementChild?.textContent;
    expect(reader(false)).toContain(':root, html, body { color-scheme: light !important; }');
    expect(reader(true)).toContain(':root, html, body { color-scheme: dark !important; }');
  });

  it('adapts colours only in dark mode and only for adaptable messages', () => {
    const plain = '<p style="color:#000">x</p>';
    expect([prepared(plain).dark, body(plain).querySelector('p')?.getAttribute('style')]).toEqual([false, 'color:#000']);
    const dark = prepared(plain, true);
    expect([dark.dark, dark.document.body.querySelector('p')?.getAttribute('style')]).toEqual([true, 'color:#d9dedb']);
    expect(dark.document.head.lastElementChild?.textContent).toContain('background: #191a19; color: #d9dedb;');
    const newsletter = prepared('<div style="background-color:transparent;color:#000">x</div>', true);
    expect(newsletter.dark).toBe(false);
    expect(newsletter.document.body.querySelector('div')?.getAttribute('style')).toBe('background-color:transparent;color:#000');
  });
});

describe('direction of the mounted message', () => {
  const bodyDir = (html: string) => {
    const doc = prepared(html).document;
    return mountableRoot(doc, document).querySelector('body')?.getAttribute('dir');
  };
  it.each([
    ['a message that says nothing takes its direction from its text', '<p>مرحبا بالعالم</p>', 'auto'],
    ['a body that names its direction keeps it', '<body dir="ltr"><p>שלום</p></body>', 'ltr'],
    ['a document that names its direction keeps it on the root', '<html dir="rtl"><body><p>שלום</p></body></html>', null],
  ])('%s', (_, html, dir) => {
    expect(bodyDir(html)).toBe(dir);
  });
});

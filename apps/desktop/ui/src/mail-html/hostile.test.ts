// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { HOSTILE_CORPUS } from './hostile-corpus';
import { isAllowedMessageUrl, mountableRoot, prepareMessageHtml } from './prepare';

const ACTIVE = new Set(
  ['script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'form', 'input', 'button', 'textarea',
    'select', 'option', 'area', 'meta', 'base', 'animate', 'animatemotion', 'animatetransform', 'discard', 'set'],
);
const URL_ATTRIBUTES = ['href', 'src', 'poster', 'background', 'action', 'formaction', 'xlink:href'];

function everyElement(root: ParentNode): Element[] {
  return [...root.querySelectorAll('*')].flatMap((e) =>
    e.localName === 'template' ? [e, ...everyElement((e as HTMLTemplateElement).content)] : [e],
  );
}

function queryAll(root: Element, selector: string): Element[] {
  return [root, ...everyElement(root)].filter((e) => e.matches(selector));
}

// What may never reach the page, whatever the message held.
function activeContentIn(root: Element): string[] {
  const found: string[] = [];
  for (const element of [root, ...everyElement(root)]) {
    if (ACTIVE.has(element.localName.toLowerCase())) found.push(`<${element.localName}>`);
    for (const { name: rawName, value } of [...element.attributes]) {
      const name = rawName.toLowerCase();
      if (name.startsWith('on') || name === 'srcdoc') found.push(`${element.localName}[${name}]`);
      if (URL_ATTRIBUTES.includes(name) && !isAllowedMessageUrl(value, name)) found.push(`${element.localName}[${name}=${value}]`);
      if (name === 'style' && /expression\s*\(|javascript\s*:|behavior\s*:|-moz-binding/i.test(value)) found.push(`style=${value}`);
      if (name === 'data-pelso-external-href' && (element.localName !== 'a' || !isAllowedMessageUrl(value, 'href'))) {
        found.push(`marker=${value}`);
      }
    }
  }
  return found;
}

describe('hostile message HTML', () => {
  it.each(HOSTILE_CORPUS.map((c) => [c.name, c] as const))('%s', (_name, hostile) => {
    for (const dark of [false, true]) {
      const prepared = prepareMessageHtml(hostile.html, dark);
      const mounted = mountableRoot(prepared.document, document);

      expect(activeContentIn(mounted)).toEqual([]);
      expect(mounted.querySelector('meta')).toBeNull();
      for (const selector of hostile.absent ?? []) expect(queryAll(mounted, selector), selector).toEqual([]);
      for (const selector of hostile.present ?? []) expect(queryAll(mounted, selector).length, selector).toBeGreaterThan(0);
      for (const text of hostile.text ?? []) expect(mounted.textContent).toContain(text);

      // What is mounted is the cleaned tree itself, not a second parse of its text.
      const cleaned = prepared.document.documentElement.cloneNode(true) as Element;
      cleaned.querySelector('meta[http-equiv="Content-Security-Policy"]')?.remove();
      expect(mounted.isEqualNode(cleaned)).toBe(true);

      for (const text of [prepared.source, prepared.historySource ?? '']) {
        // A tag, not a name such as "scr<script" that a broken tag leaves (an unknown, inert element).
        expect(text).not.toMatch(/(?<![\w<])<(?:script|iframe|frame|frameset|object|embed|base|form)\b/i);
        expect(text).not.toMatch(/\ssrcdoc=/i);
      }
      if (prepared.historyDocument) {
        expect(activeContentIn(mountableRoot(prepared.historyDocument, document))).toEqual([]);
      }
    }
  });

  it('re-checks a prepared document that was changed after preparation', () => {
    const prepared = prepareMessageHtml('<p id="p">text</p>', false);
    const injected = prepared.document.createElement('iframe');
    injected.setAttribute('srcdoc', '<script>parent.alert(1)</script>');
    prepared.document.getElementById('p')!.append(injected);
    prepared.document.getElementById('p')!.setAttribute('onclick', 'alert(2)');

    const mounted = mountableRoot(prepared.document, document);
    expect(activeContentIn(mounted)).toEqual([]);
    expect(mounted.querySelector('#p')?.textContent).toBe('text');
  });

  it('keeps hostile history as inert as the message', () => {
    const prepared = prepareMessageHtml(
      '<p>New text</p><div>On Mon, Ann wrote:</div><blockquote type="cite"><p>old</p><script>alert(1)</script>' +
        '<img src="https://img.example/a.png" onerror="alert(2)"><a href="javascript:alert(3)">x</a></blockquote>',
      false,
    );
    expect(prepared.historyDocument).toBeDefined();
    const history = mountableRoot(prepared.historyDocument!, document);
    expect(activeContentIn(history)).toEqual([]);
    expect(history.querySelector('blockquote img[src="https://img.example/a.png"]')).not.toBeNull();
    expect(history.textContent).toContain('old');
  });
});

// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { HOSTILE_CORPUS } from '../../mail-html/hostile-corpus';
import { prepareMessageHtml } from '../../mail-html/prepare';
import { mountIsolatedDocument, WRAPPER_STYLE } from './isolatedDocument';

function mount(html: string, withSlot = true, onMailto?: (url: string) => void) {
  const host = document.createElement('div');
  document.body.append(host);
  const openExternal = vi.fn(async () => null);
  const prepared = prepareMessageHtml(html, false);
  const stop = mountIsolatedDocument(host, prepared.document, withSlot, { onMailto, openExternal });
  const wrapper = host.shadowRoot!.firstElementChild as HTMLElement;
  const inner = wrapper.shadowRoot!;
  return { host, wrapper, inner, openExternal, stop, prepared };
}

function fire(target: Element, event: Event): Event {
  target.dispatchEvent(event);
  return event;
}
const click = (button = 0) => new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, button });

afterEach(() => document.body.replaceChildren());

describe('mounting a message', () => {
  it('puts the message in a shadow tree inside a shadow tree, without the policy element, above a slot', () => {
    const { host, wrapper, inner } = mount('<p>Hi</p>');
    expect(wrapper.getAttribute('style')).toBe(WRAPPER_STYLE);
    expect([...host.shadowRoot!.children].map((e) => e.localName)).toEqual(['div', 'slot']);
    expect(inner.firstElementChild!.localName).toBe('html');
    expect(inner.querySelector('meta')).toBeNull();
    expect(inner.querySelector('style')!.textContent).toContain('pelso');
    expect(inner.textContent).toContain('Hi');
    // The page's own document never holds the message.
    expect(document.body.textContent).not.toContain('Hi');
    const again = mountIsolatedDocument(host, prepareMessageHtml('<p>Other</p>', false).document, false, { openExternal: vi.fn() });
    expect(host.shadowRoot!.children.length).toBe(1);
    expect(host.shadowRoot!.textContent).toBe('');
    expect((host.shadowRoot!.firstElementChild as HTMLElement).shadowRoot!.textContent).toContain('Other');
    again();
  });

  it.each(HOSTILE_CORPUS.map((c) => [c.name, c] as const))('mounts nothing active from: %s', (_name, hostile) => {
    const { inner } = mount(hostile.html);
    for (const selector of ['script', 'iframe', 'frame', 'object', 'embed', 'form', 'base', 'meta', '[srcdoc]']) {
      expect(inner.querySelector(selector), selector).toBeNull();
    }
    for (const element of inner.querySelectorAll('*')) {
      for (const attribute of element.attributes) expect(attribute.name.toLowerCase().startsWith('on'), `${element.localName}[${attribute.name}]`).toBe(false);
    }
  });

  it('mounts the cleaned tree even when the prepared document was changed afterwards', () => {
    const host = document.createElement('div');
    const prepared = prepareMessageHtml('<p id="x">Hi</p>', false);
    prepared.document.getElementById('x')!.setAttribute('onclick', 'alert(1)');
    prepared.document.body.append(prepared.document.createElement('script'));
    mountIsolatedDocument(host, prepared.document, false, { openExternal: vi.fn() });
    const inner = (host.shadowRoot!.firstElementChild as HTMLElement).shadowRoot!;
    expect(inner.querySelector('#x')!.hasAttribute('onclick')).toBe(false);
    expect(inner.querySelector('script')).toBeNull();
  });
});

describe('links inside a message', () => {
  it('open web addresses externally on a click, Enter or a middle click, and never let the event reach the page', () => {
    const { inner, openExternal } = mount('<a href="https://example.org/a?b=c">site</a>');
    const anchor = inner.querySelector('a')!;
    const pageSaw = vi.fn();
    document.addEventListener('click', pageSaw);
    const clicked = fire(anchor, click());
    expect(clicked.defaultPrevented).toBe(true);
    expect(pageSaw).not.toHaveBeenCalled();
    fire(anchor, new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, composed: true }));
    fire(anchor, new MouseEvent('auxclick', { button: 1, bubbles: true, cancelable: true, composed: true }));
    expect(openExternal.mock.calls).toEqual([['https://example.org/a?b=c'], ['https://example.org/a?b=c'], ['https://example.org/a?b=c']]);
    document.removeEventListener('click', pageSaw);
  });

  it('leave other keys and the right button alone', () => {
    const { inner, openExternal } = mount('<a href="https://example.org/">site</a>');
    const anchor = inner.querySelector('a')!;
    expect(fire(anchor, new KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true, composed: true })).defaultPrevented).toBe(false);
    expect(fire(anchor, new MouseEvent('auxclick', { button: 2, bubbles: true, cancelable: true, composed: true })).defaultPrevented).toBe(false);
    expect(openExternal).not.toHaveBeenCalled();
  });

  it('do nothing for an anchor whose address was removed, nor for a marker forged after preparation', () => {
    const { inner, openExternal, prepared } = mount('<a href="javascript:alert(1)">bad</a><a id="late">late</a>');
    expect(fire(inner.querySelector('a')!, click()).defaultPrevented).toBe(true);
    // A marker that did not come from the preparation is checked again before anything opens it.
    const host = document.createElement('div');
    prepared.document.getElementById('late')!.setAttribute('data-pelso-external-href', 'javascript:alert(2)');
    mountIsolatedDocument(host, prepared.document, false, { openExternal });
    const late = (host.shadowRoot!.firstElementChild as HTMLElement).shadowRoot!.querySelector('#late')!;
    expect(fire(late, click()).defaultPrevented).toBe(true);
    expect(openExternal).not.toHaveBeenCalled();
  });

  it('hand mailto addresses to the caller when it takes them, else open them externally', () => {
    const onMailto = vi.fn();
    const withHandler = mount('<a href="MAILTO:ann@example.org?subject=Hi">mail</a>', true, onMailto);
    fire(withHandler.inner.querySelector('a')!, click());
    expect(onMailto).toHaveBeenCalledWith('MAILTO:ann@example.org?subject=Hi');
    expect(withHandler.openExternal).not.toHaveBeenCalled();
    const without = mount('<a href="mailto:ann@example.org">mail</a>');
    fire(without.inner.querySelector('a')!, click());
    expect(without.openExternal).toHaveBeenCalledWith('mailto:ann@example.org');
  });

  it('scroll to an anchor of the same message, decoding its name; a bad escape or a missing id does nothing', () => {
    const scrolled: string[] = [];
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id);
    };
    try {
      const { inner, openExternal } = mount(
        '<a href="#part%20two">two</a><a href="#%E0%A4%A">bad</a><a href="#nowhere">none</a><p id="part two">Two</p>',
      );
      const [two, bad, none] = inner.querySelectorAll('a');
      for (const a of [two, bad, none]) expect(fire(a, click()).defaultPrevented).toBe(true);
      expect(scrolled).toEqual(['part two']);
      expect(openExternal).not.toHaveBeenCalled();
    } finally {
      Element.prototype.scrollIntoView = original;
    }
  });

  it('stop listening after the clean-up', () => {
    const { inner, openExternal, stop } = mount('<a href="https://example.org/">site</a>');
    stop();
    fire(inner.querySelector('a')!, click());
    expect(openExternal).not.toHaveBeenCalled();
  });
});

// @vitest-environment jsdom
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { HtmlMessage, type HtmlMessageProps } from './HtmlMessage';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const REPLY =
  '<div style="color:#222">Sounds good.</div><div>On Mon, 1 Jan 2024, Ann wrote:</div><blockquote type="cite"><p>Lunch?</p></blockquote>';

let root: Root | undefined;
const host = () => document.querySelector('.html-message') as HTMLElement;
const messageRoot = (element: Element) => (element.shadowRoot!.firstElementChild as HTMLElement).shadowRoot!;
const toggle = () => host().querySelector('.html-message-history-toggle') as HTMLButtonElement | null;

async function show(props: Partial<HtmlMessageProps> & { html: string }) {
  const element = createElement(HtmlMessage, { title: 'Subject', showHistoryLabel: 'Show history', hideHistoryLabel: 'Hide history', ...props });
  if (!root) {
    const container = document.createElement('div');
    document.body.append(container);
    root = createRoot(container);
  }
  await act(async () => root!.render(element));
}

afterEach(async () => {
  await act(async () => root?.unmount());
  root = undefined;
  document.body.replaceChildren();
  document.documentElement.removeAttribute('data-mantine-color-scheme');
});

describe('the HTML message view', () => {
  it('is a contained, labelled region holding the message, with the history behind a toggle', async () => {
    await show({ html: REPLY });
    expect(host().getAttribute('role')).toBe('document');
    expect(host().getAttribute('aria-label')).toBe('Subject');
    expect(host().style.contain).toBe('layout paint');
    expect(host().style.isolation).toBe('isolate');
    expect(messageRoot(host()).textContent).toContain('Sounds good.');
    expect(messageRoot(host()).textContent).not.toContain('Lunch?');
    const region = document.getElementById(toggle()!.getAttribute('aria-controls')!)!;
    expect(toggle()!.getAttribute('aria-expanded')).toBe('false');
    expect(region.style.display).toBe('none');
    expect(region.getAttribute('aria-hidden')).toBe('true');
    const surface = region.querySelector('[data-pelso-email-surface="history"]')!;
    expect(messageRoot(surface).textContent).toMatch(/Ann wrote:\s*Lunch\?/);
    await act(async () => toggle()!.click());
    expect(toggle()!.getAttribute('aria-expanded')).toBe('true');
    expect(toggle()!.textContent).toBe('Hide history');
    expect(region.style.display).toBe('block');
  });

  it('renders no toggle for a message without history', async () => {
    await show({ html: '<p>Just this.</p>' });
    expect(toggle()).toBeNull();
    expect(host().shadowRoot!.querySelector('slot')).not.toBeNull();
  });

  it('prepares the message again when the page turns dark, keeping an open history open', async () => {
    await show({ html: REPLY });
    await act(async () => toggle()!.click());
    await act(async () => {
      document.documentElement.setAttribute('data-mantine-color-scheme', 'dark');
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(host().className).toBe('html-message html-message--dark');
    expect(messageRoot(host()).querySelector('div')!.getAttribute('style')).toBe('color:#d9dedb');
    expect(toggle()!.getAttribute('aria-expanded')).toBe('true');
    await act(async () => {
      document.documentElement.setAttribute('data-mantine-color-scheme', 'light');
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(host().className).toBe('html-message');
  });

  it('closes the history and replaces the whole message when the body changes', async () => {
    await show({ html: REPLY });
    await act(async () => toggle()!.click());
    await show({ html: REPLY.replace('Sounds good.', 'Changed.') });
    expect(toggle()!.getAttribute('aria-expanded')).toBe('false');
    expect(messageRoot(host()).textContent).toContain('Changed.');
    expect(messageRoot(host()).textContent).not.toContain('Sounds good.');
  });
});

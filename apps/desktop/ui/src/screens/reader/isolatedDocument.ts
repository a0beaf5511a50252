// Mounting a cleaned message document in the page: a shadow tree inside a second shadow tree, so the
// message's styles and the page's never meet, and links that can only ever reach the system browser,
// the caller's mailto handling or an anchor of the same message. The cleaned tree itself is mounted
// (through mountableRoot), never a text parsed again.
import { isAllowedMessageUrl, mountableRoot } from '../../mail-html/prepare';

export const WRAPPER_STYLE = [
  'display:block!important',
  'position:static!important',
  'width:auto!important',
  'height:auto!important',
  'min-width:0!important',
  'margin:0!important',
  'padding:0!important',
  'border:0!important',
  'transform:none!important',
].join(';');

export interface LinkHandlers {
  onMailto?: (url: string) => void;
  openExternal: (url: string) => Promise<unknown>;
}

function anchorOnPath(event: Event): Element | undefined {
  for (const node of event.composedPath()) {
    if (node instanceof Element && node.localName === 'a') return node;
  }
  return undefined;
}

function scrollToFragment(root: ShadowRoot, fragment: string): void {
  let id: string;
  try {
    id = decodeURIComponent(fragment);
  } catch {
    return;
  }
  const target = [...root.querySelectorAll('[id]')].find((e) => e.id === id);
  target?.scrollIntoView({ block: 'nearest' });
}

/** Handles one click, middle click or key press inside a mounted message; exported for the tests. */
export function handleMessageLinkEvent(event: Event, root: ShadowRoot, handlers: LinkHandlers): void {
  if (event.type === 'keydown' && (event as KeyboardEvent).key !== 'Enter') return;
  if (event.type === 'auxclick' && (event as MouseEvent).button !== 1) return;
  const anchor = anchorOnPath(event);
  if (!anchor) return;
  // No anchor of a message ever navigates the page, whether or not it still carries a link.
  event.preventDefault();
  event.stopPropagation();
  const external = anchor.getAttribute('data-pelso-external-href');
  if (external !== null) {
    if (!isAllowedMessageUrl(external, 'href') || external.trim().startsWith('#')) return;
    const url = external.trim();
    if (/^mailto:/i.test(url) && handlers.onMailto) {
      handlers.onMailto(url);
      return;
    }
    handlers.openExternal(url).catch((e: unknown) => console.error('Could not open email link in the default browser', e));
    return;
  }
  const fragment = anchor.getAttribute('data-pelso-fragment-href');
  if (fragment !== null && fragment.startsWith('#')) scrollToFragment(root, fragment.slice(1));
}

/**
 * Mounts `prepared` into `host`'s shadow root (below it, when `withSlot`, the host's own children) and
 * returns the clean-up that removes the link listeners.
 */
export function mountIsolatedDocument(
  host: HTMLElement | null,
  prepared: Document | undefined,
  withSlot: boolean,
  handlers: LinkHandlers,
): () => void {
  if (!host) return () => {};
  const outer = host.shadowRoot ?? host.attachShadow({ mode: 'open' });
  if (!prepared) {
    outer.replaceChildren();
    return () => {};
  }
  const page = host.ownerDocument;
  const wrapper = page.createElement('div');
  wrapper.setAttribute('style', WRAPPER_STYLE);
  const inner = wrapper.attachShadow({ mode: 'open' });
  inner.replaceChildren(mountableRoot(prepared, page));
  outer.replaceChildren(wrapper, ...(withSlot ? [page.createElement('slot')] : []));
  const listener = (event: Event) => handleMessageLinkEvent(event, inner, handlers);
  for (const type of ['click', 'auxclick', 'keydown']) inner.addEventListener(type, listener, true);
  return () => {
    for (const type of ['click', 'auxclick', 'keydown']) inner.removeEventListener(type, listener, true);
  };
}

// Message HTML is hostile input. It is parsed into a detached document (which never runs scripts nor
// loads anything), stripped of active content, and handed on as that same cleaned tree: markup can take
// another shape when its serialisation is parsed a second time, so the tree that is mounted must be the
// tree that was cleaned, never a re-parse of its text.

import { adaptColorsForDark, canAdaptToDark, DARK_PAPER, DARK_TEXT } from './dark';
import { extractQuotedHistory } from './history';

export interface PreparedMessageHtml {
  /** The message document as text (for comparison and storage only: mount `document`, never this). */
  source: string;
  /** The quoted history's document as text, when the message has one. */
  historySource?: string;
  /** True when colours were adapted to the dark reader. */
  dark: boolean;
  /** The cleaned, detached message document: what the view mounts (see `mountableRoot`). */
  document: Document;
  /** The cleaned, detached history document, when the message has one. */
  historyDocument?: Document;
}

const REMOVED_ELEMENTS = new Set(
  [
    'script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'form', 'input', 'button', 'textarea',
    'select', 'option', 'area', 'meta', 'base', 'animate', 'animateMotion', 'animateTransform', 'discard', 'set',
  ].map((name) => name.toLowerCase()),
);
const URL_ATTRIBUTES = new Set(['href', 'src', 'poster', 'background', 'action', 'formaction', 'xlink:href']);
// Markers the view acts on: only the preparation may set them, never the message itself.
const EXTERNAL_MARKER = 'data-pelso-external-href';
const FRAGMENT_MARKER = 'data-pelso-fragment-href';
const UNSAFE_STYLE = /(?:expression\s*\(|javascript\s*:|behavior\s*:|-moz-binding)/i;
// An "href" on a MathML element makes it a link that the reader's link handling, which knows only
// anchors, would let navigate the page; it never carries anything to show.
const MATHML = 'http://www.w3.org/1998/Math/MathML';

export const MESSAGE_POLICY =
  "default-src 'none'; script-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'; " +
  "img-src data: http: https:; style-src 'unsafe-inline' http: https:; font-src data: http: https:;";

export function isAllowedMessageUrl(value: string, attribute: string): boolean {
  // Browsers skip control characters and whitespace inside a scheme ("java\tscript:"), so the test does too.
  const cleaned = value.trim().replace(/[\u0000-\u001f\u007f\s]+/g, '');
  if (attribute === 'href' && cleaned.startsWith('#')) return true;
  if (/^(?:https?|mailto):/i.test(cleaned)) return true;
  return attribute !== 'href' && /^data:image\/(?:png|gif|jpe?g|webp|svg\+xml);/i.test(cleaned);
}

// Every element under root, including those inside template contents, which a plain query never reaches.
function elementsOf(root: ParentNode): Element[] {
  const found: Element[] = [];
  for (const element of root.querySelectorAll('*')) {
    found.push(element);
    if (element.localName === 'template') found.push(...elementsOf((element as HTMLTemplateElement).content));
  }
  return found;
}

function removeActiveElements(root: ParentNode): void {
  for (const element of elementsOf(root)) {
    if (REMOVED_ELEMENTS.has(element.localName.toLowerCase())) element.remove();
  }
}

function filterAttributes(element: Element, dropMarkers: boolean): void {
  for (const attribute of [...element.attributes]) {
    const name = attribute.name.toLowerCase();
    const value = attribute.value.trim();
    if (URL_ATTRIBUTES.has(name) && value.startsWith('//')) {
      attribute.value = `https:${value}`;
      continue;
    }
    if (
      name.startsWith('on') ||
      name === 'srcdoc' ||
      (URL_ATTRIBUTES.has(name) && !isAllowedMessageUrl(value, name)) ||
      (name === 'style' && UNSAFE_STYLE.test(value)) ||
      (name === 'href' && element.namespaceURI === MATHML && element.localName !== 'a') ||
      (dropMarkers && (name === EXTERNAL_MARKER || name === FRAGMENT_MARKER))
    ) {
      element.removeAttributeNode(attribute);
    }
  }
}

/** Removes active elements and unsafe attributes from root and everything below it, template contents included. */
export function stripActiveContent(root: ParentNode, dropMarkers = false): void {
  removeActiveElements(root);
  for (const element of elementsOf(root)) filterAttributes(element, dropMarkers);
  if ((root as Node).nodeType === 1) filterAttributes(root as Element, dropMarkers);
}

function markLinks(document: Document): void {
  for (const anchor of elementsOf(document)) {
    if (anchor.localName !== 'a') continue;
    const target = (anchor.getAttribute('href') ?? anchor.getAttribute('xlink:href') ?? '').trim();
    if (target === '') continue;
    anchor.setAttribute(target.startsWith('#') ? FRAGMENT_MARKER : EXTERNAL_MARKER, target);
    for (const name of ['xlink:href', 'href', 'target', 'download']) anchor.removeAttribute(name);
    anchor.setAttribute('role', 'link');
    if (!anchor.hasAttribute('tabindex')) anchor.setAttribute('tabindex', '0');
  }
}

const SCHEME_QUERY = /prefers-color-scheme\s*:\s*(dark|light)/gi;

// A message's own dark-mode rules follow the system's setting, not the scheme the reader shows it in: on
// a dark system they would darken its backgrounds while its inline dark headings stay dark. The message is
// always shown in its light design (recoloured by the reader when that is safe), so its scheme queries are
// answered that way: a dark query never matches, a light one always does.
export function answerSchemeQueries(document: Document): void {
  const answer = (text: string) =>
    text.replace(SCHEME_QUERY, (_all, scheme: string) => (scheme.toLowerCase() === 'dark' ? 'max-width: 0px' : 'min-width: 0px'));
  for (const element of elementsOf(document)) {
    const media = element.getAttribute('media');
    if (media && answer(media) !== media) element.setAttribute('media', answer(media));
    const sheet = element.localName === 'style' ? element.textContent ?? '' : '';
    if (answer(sheet) !== sheet) element.textContent = answer(sheet);
  }
}

function capBodyFontSize(body: HTMLElement): void {
  const style = body.getAttribute('style');
  if (!style) return;
  const capped = style.replace(/(font-size\s*:\s*)(-?\d+(?:\.\d+)?)px/gi, (all, property: string, size: string) =>
    Number(size) > 48 ? `${property}32px` : all,
  );
  if (capped !== style) body.setAttribute('style', capped);
}

const VISUAL = ['img', 'picture', 'svg', 'video', 'canvas'];
const DECORATED = /\b(?:border(?:-[a-z]+)?|background(?:-color|-image)?)\s*:/i;
const HEIGHT_STYLE = /\b(?:min-)?height\s*:/i;

export function hasVisibleContent(element: Element): boolean {
  if ((element.textContent ?? '').replace(/[\s\u00a0]/g, '') !== '') return true;
  if (VISUAL.includes(element.localName)) return true;
  if (element.querySelector('img, picture, svg, video, canvas, iframe, table')) return true;
  if (DECORATED.test(element.getAttribute('style') ?? '')) return true;
  return element.hasAttribute('background') || element.hasAttribute('bgcolor');
}

export function hasSpacerClass(element: Element): boolean {
  return [...element.classList].some((name) => /(?:^|[-_])spacer(?:$|[-_])/i.test(name));
}

const hasHeight = (element: Element) =>
  element.hasAttribute('height') || HEIGHT_STYLE.test(element.getAttribute('style') ?? '');

export function removeEmptySpacers(document: Document): void {
  for (const row of [...document.querySelectorAll('tr')].reverse()) {
    const cells = [...row.children].filter((c) => c.localName === 'td' || c.localName === 'th');
    if (hasVisibleContent(row) || cells.length === 0) continue;
    const spacerCells = cells.every(
      (cell) =>
        (hasSpacerClass(cell) || (!cell.id && !cell.hasAttribute('class'))) &&
        (hasHeight(cell) || hasSpacerClass(cell)),
    );
    if (hasSpacerClass(row) || spacerCells) row.remove();
  }
  for (const element of [...document.querySelectorAll('[height], [style], [class], [id], p')].reverse()) {
    // The document's own frame stays whatever its style says: a message is never left without a body.
    if (['td', 'th', 'tr', 'html', 'head', 'body'].includes(element.localName)) continue;
    const identified = !!element.id || element.hasAttribute('class');
    const bareParagraph =
      element.localName === 'p' && !identified && !element.getAttribute('style') && !element.hasAttribute('height');
    if (!hasHeight(element) && !bareParagraph) continue;
    if (hasVisibleContent(element)) continue;
    if (identified && !hasSpacerClass(element)) continue;
    element.remove();
  }
}

export function appendReaderStyle(document: Document, adapt: boolean): void {
  const style = document.createElement('style');
  const paper = adapt ? `background: ${DARK_PAPER}; color: ${DARK_TEXT};` : 'background: transparent; color: CanvasText;';
  style.textContent = [
    // The message is mounted below a shadow root, where :root matches nothing: the scheme is pinned on its
    // own root element, so a message asking for "light dark" cannot turn its system colours dark on white.
    `:root, html, body { color-scheme: ${adapt ? 'dark' : 'light'} !important; }`,
    `html, body { margin: 0; padding: 0; min-width: 0; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; font-size: 16px; ${paper} }`,
    'html { overflow-x: auto; overflow-y: hidden; }',
    'body { box-sizing: border-box; padding: 20px; overflow-wrap: anywhere; overflow-y: hidden; }',
    'body.pelso-reader-content > * { max-width: 72ch; }',
    'img { max-width: 100%; height: auto; }',
    'table { max-width: 100%; }',
    'pre { white-space: pre-wrap; }',
    `a[${EXTERNAL_MARKER}], a[${FRAGMENT_MARKER}] { cursor: pointer; text-decoration: underline; }`,
  ].join('\n');
  document.head.append(style);
}

export function serializeDocument(document: Document): string {
  return `<!doctype html>${document.documentElement.outerHTML}`;
}

// The history document shares the finished message's head and body attributes; it is built by copying
// the cleaned tree, not by parsing the message's text again.
function buildHistoryDocument(document: Document, container: Element): Document {
  const history = document.implementation.createHTMLDocument('');
  history.replaceChild(history.importNode(document.documentElement, true), history.documentElement);
  history.body.replaceChildren(history.importNode(container, true));
  return history;
}

export function prepareMessageHtml(html: string, dark: boolean): PreparedMessageHtml {
  const document = new DOMParser().parseFromString(html, 'text/html');
  stripActiveContent(document, true);
  // A frameset document loses its only body-like element above; the reader still needs a body.
  if (!document.body) document.documentElement.append(document.createElement('body'));
  // Right-to-left mail reads right to left: the body takes its direction from its own text unless it says.
  if (!document.body.hasAttribute('dir') && !document.documentElement.hasAttribute('dir')) document.body.setAttribute('dir', 'auto');
  markLinks(document);
  answerSchemeQueries(document);
  const adapt = dark && canAdaptToDark(document);
  capBodyFontSize(document.body);
  if (adapt) adaptColorsForDark(document);
  removeEmptySpacers(document);
  if (!document.body.querySelector('table, img, picture, svg')) document.body.classList.add('pelso-reader-content');
  const history = extractQuotedHistory(document);
  const policy = document.createElement('meta');
  policy.setAttribute('http-equiv', 'Content-Security-Policy');
  policy.setAttribute('content', MESSAGE_POLICY);
  document.head.prepend(policy);
  appendReaderStyle(document, adapt);
  const historyDocument = history ? buildHistoryDocument(document, history) : undefined;
  return {
    source: serializeDocument(document),
    historySource: historyDocument ? serializeDocument(historyDocument) : undefined,
    dark: adapt,
    document,
    historyDocument,
  };
}

/**
 * A copy of a prepared document's root element, owned by `target` and ready to be placed in a shadow
 * root: the policy element is taken out (the page's own policy governs a mounted message) and the copy
 * is checked once more, so nothing active can reach the page even if the document was touched since.
 */
export function mountableRoot(prepared: Document, target: Document): HTMLElement {
  const root = target.importNode(prepared.documentElement, true) as HTMLElement;
  root.querySelector('meta[http-equiv="Content-Security-Policy"]')?.remove();
  stripActiveContent(root);
  return root;
}

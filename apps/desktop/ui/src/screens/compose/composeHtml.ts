// The HTML a new message may carry: what the editor keeps of what is typed or pasted, the richer rules
// for the quoted message inside a reply or forward, and the plain-text alternative sent beside it.
// Everything works on the page's own parser and document model.

export const QUOTED_EMAIL_ATTRIBUTE = 'data-pelso-quoted-email';

const composeTags = new Set([
  'a', 'b', 'blockquote', 'br', 'code', 'div', 'em', 'h1', 'h2', 'h3', 'i', 'li', 'ol', 'p', 'pre', 's', 'span',
  'strike', 'strong', 'u', 'ul',
]);
const quotedTags = new Set([
  ...composeTags, 'caption', 'col', 'colgroup', 'font', 'h4', 'h5', 'h6', 'img', 'table', 'tbody', 'td', 'tfoot',
  'th', 'thead', 'tr',
]);
const droppedTags = new Set([
  'applet', 'embed', 'form', 'iframe', 'img', 'link', 'meta', 'object', 'script', 'style', 'svg', 'video',
]);
const textBlockTags = new Set(['blockquote', 'div', 'h1', 'h2', 'h3', 'p', 'pre', 'table', 'tr']);
const quotedAttributes = new Set([
  'align', 'alt', 'bgcolor', 'border', 'cellpadding', 'cellspacing', 'colspan', 'height', 'role', 'rowspan', 'title',
  'valign', 'width',
]);
const quotedStyleProperties = new Set([
  'background', 'background-color', 'border', 'border-bottom', 'border-color', 'border-left', 'border-radius',
  'border-right', 'border-style', 'border-top', 'border-width', 'box-sizing', 'color', 'display', 'font-family',
  'font-size', 'font-style', 'font-weight', 'height', 'letter-spacing', 'line-height', 'margin', 'margin-bottom',
  'margin-left', 'margin-right', 'margin-top', 'max-width', 'min-width', 'padding', 'padding-bottom', 'padding-left',
  'padding-right', 'padding-top', 'text-align', 'text-decoration', 'text-decoration-line', 'text-indent',
  'text-transform', 'vertical-align', 'white-space', 'width', 'word-break', 'word-wrap',
]);
const UNSAFE_STYLE_VALUE = /expression\s*\(|javascript\s*:|behavior\s*:|-moz-binding|url\s*\(/i;

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

/** The link's target made absolute (a bare host gains "https://"), or nothing for other schemes. */
export function safeLinkHref(anchor: Element): string | undefined {
  const href = (anchor.getAttribute('href') ?? '').trim();
  if (href === '') return undefined;
  let url: URL;
  try {
    url = new URL(href.startsWith('mailto:') || href.includes('://') ? href : `https://${href}`);
  } catch {
    return undefined;
  }
  if (!['http:', 'https:', 'mailto:'].includes(url.protocol)) return undefined;
  return url.href;
}

export function isSafeImageSource(src: string): boolean {
  // eslint-disable-next-line no-control-regex
  const compact = src.replace(/[\u0000-\u001f\u007f\s]/g, '');
  return /^(https?:|data:image\/(png|gif|jpg|jpeg|webp|svg\+xml);)/i.test(compact);
}

function styleOf(text: string, doc: Document): CSSStyleDeclaration {
  const probe = doc.createElement('span');
  probe.setAttribute('style', text);
  return probe.style;
}

export function filterQuotedStyle(text: string, doc: Document = document): string {
  const style = styleOf(text, doc);
  const kept: string[] = [];
  for (let i = 0; i < style.length; i += 1) {
    const name = style[i];
    const value = style.getPropertyValue(name).trim();
    if (!quotedStyleProperties.has(name.toLowerCase()) || value === '' || UNSAFE_STYLE_VALUE.test(value)) continue;
    kept.push(`${name}: ${value}`);
  }
  return kept.join('; ');
}

const WEIGHTS = new Set(['normal', 'bold', '100', '200', '300', '400', '500', '600', '700', '800', '900']);
const DECORATIONS = new Set(['none', 'underline', 'line-through', 'underline line-through']);

/** Only weight, slant and underline/strike survive outside quotes: what the toolbar itself can make. */
export function basicInlineStyle(element: Element): string {
  const style = (element as HTMLElement).style;
  if (!style) return '';
  const out: string[] = [];
  const weight = style.getPropertyValue('font-weight').trim();
  if (WEIGHTS.has(weight)) out.push(`font-weight: ${weight}`);
  const slant = style.getPropertyValue('font-style').trim();
  if (slant === 'normal' || slant === 'italic') out.push(`font-style: ${slant}`);
  const line = (style.getPropertyValue('text-decoration-line') || style.getPropertyValue('text-decoration')).trim();
  if (DECORATIONS.has(line)) out.push(`text-decoration: ${line}`);
  return out.join('; ');
}

function isInsideQuote(element: Element, isMarker: boolean): boolean {
  if (isMarker) return true;
  for (let p = element.parentElement; p; p = p.parentElement) {
    if (p.getAttribute(QUOTED_EMAIL_ATTRIBUTE) === 'true') return true;
  }
  return false;
}

function unwrap(element: Element): void {
  element.replaceWith(...Array.from(element.childNodes));
}

function cleanChildren(parent: Node, preserveQuoted: boolean): void {
  for (const node of Array.from(parent.childNodes)) {
    if (node.nodeType === Node.ELEMENT_NODE) cleanElement(node as Element, preserveQuoted);
  }
}

function cleanElement(element: Element, preserveQuoted: boolean): void {
  const tag = element.localName.toLowerCase();
  const isMarker = preserveQuoted && tag === 'div' && element.getAttribute(QUOTED_EMAIL_ATTRIBUTE) === 'true';
  const quoted = preserveQuoted && isInsideQuote(element, isMarker);
  if (droppedTags.has(tag) && !(quoted && tag === 'img')) {
    element.remove();
    return;
  }
  cleanChildren(element, preserveQuoted);
  if (!(quoted ? quotedTags : composeTags).has(tag)) {
    unwrap(element);
    return;
  }
  const keepQuotedAttributes = () => {
    for (const attr of Array.from(element.attributes)) {
      const name = attr.name.toLowerCase();
      const keep =
        name === 'style' ||
        (isMarker && name === QUOTED_EMAIL_ATTRIBUTE) ||
        quotedAttributes.has(name) ||
        (tag === 'img' && name === 'src' && isSafeImageSource(attr.value));
      if (!keep) element.removeAttribute(attr.name);
    }
    const style = element.getAttribute('style');
    if (style !== null) {
      const filtered = filterQuotedStyle(style, element.ownerDocument);
      if (filtered === '') element.removeAttribute('style');
      else element.setAttribute('style', filtered);
    }
  };
  if (tag === 'a') {
    const target = safeLinkHref(element);
    if (quoted) keepQuotedAttributes();
    else for (const attr of Array.from(element.attributes)) element.removeAttribute(attr.name);
    if (target === undefined) {
      unwrap(element);
      return;
    }
    element.setAttribute('href', target);
    element.setAttribute('rel', 'noreferrer noopener');
    return;
  }
  if (quoted) {
    keepQuotedAttributes();
    return;
  }
  const basic = basicInlineStyle(element);
  const wasCitePrefix = tag === 'div' && element.getAttribute('class') === 'moz-cite-prefix';
  const wasCite = tag === 'blockquote' && element.getAttribute('type') === 'cite';
  for (const attr of Array.from(element.attributes)) element.removeAttribute(attr.name);
  if (basic !== '') element.setAttribute('style', basic);
  if (wasCitePrefix) element.setAttribute('class', 'moz-cite-prefix');
  if (wasCite) element.setAttribute('type', 'cite');
}

function parse(html: string): Document {
  return new DOMParser().parseFromString(html, 'text/html');
}

/** The body's HTML with only what an outgoing message may hold; quoted e-mail keeps more when asked. */
export function sanitizeComposeHtml(html: string, preserveQuotedEmail = false): string {
  const doc = parse(html);
  cleanChildren(doc.body, preserveQuotedEmail);
  return doc.body.innerHTML;
}

/** The plain-text alternative: blocks on their own lines, quotes prefixed with "> ", list items bulleted. */
export function composeHtmlToText(html: string): string {
  const doc = parse(sanitizeComposeHtml(html, true));
  let out = '';
  const brk = () => {
    if (out !== '' && !out.endsWith('\n')) out += '\n';
  };
  const emit = (text: string, depth: number) => {
    const lines = text.split('\n');
    lines.forEach((line, i) => {
      if (line !== '' && depth > 0 && (out === '' || out.endsWith('\n'))) out += '> '.repeat(depth);
      out += line;
      if (i < lines.length - 1) out += '\n';
    });
  };
  const walk = (node: Node, depth: number) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === Node.TEXT_NODE) {
        emit(child.textContent ?? '', depth);
        continue;
      }
      if (child.nodeType !== Node.ELEMENT_NODE) continue;
      const tag = (child as Element).localName.toLowerCase();
      if (tag === 'br') out += '\n';
      else if (tag === 'li') {
        brk();
        emit('• ', depth);
        walk(child, depth);
        brk();
      } else if (tag === 'blockquote') {
        brk();
        walk(child, depth + 1);
        brk();
      } else if (tag === 'td' || tag === 'th') {
        brk();
        walk(child, depth);
        brk();
      } else {
        const block = textBlockTags.has(tag);
        if (block) brk();
        walk(child, depth);
        if (block) brk();
      }
    }
  };
  walk(doc.body, 0);
  return out.replace(/\n{3,}/g, '\n\n').trim();
}

export function isBlankComposeHtml(html: string): boolean {
  return composeHtmlToText(html).trim() === '';
}

export function textToParagraphs(text: string): string {
  if (text === '') return '';
  return text
    .replace(/\r\n?/g, '\n')
    .split(/\n{2,}/)
    .map((piece) => `<p>${escapeHtml(piece).replace(/\n/g, '<br>')}</p>`)
    .join('');
}

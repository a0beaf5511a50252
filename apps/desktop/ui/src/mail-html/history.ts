// Quoted history: the earlier messages a reply carries below its new text. Recognised by the fixed text
// patterns and the markup that common mail programs write around quoted text; nothing is learnt.

export interface PlainTextSplit {
  visible: string;
  history?: string;
}

const SEPARATOR_LINE = /^-{2,}\s*(?:Original Message|Forwarded message)\s*-{2,}\s*$/i;
const FORWARD_HEADER = /^Begin forwarded message:\s*$/i;
const ATTRIBUTION_LINE = /^On .+\bwrote:\s*$/i;
const HEADER_START = /^From:\s*\S/i;
const HEADER_FIELD = /^(?:Sent|To|Cc|Subject):\s*\S/i;
const QUOTED_LINE = /^\s*>/;

function startsHeaderBlock(lines: string[], index: number): boolean {
  if (!HEADER_START.test(lines[index].trim())) return false;
  for (const next of lines.slice(index + 1, index + 6)) {
    const line = next.trim();
    if (line === '') return false;
    if (HEADER_FIELD.test(line)) return true;
  }
  return false;
}

function historyStart(lines: string[]): number | undefined {
  let lastQuoted = lines.length - 1;
  while (lastQuoted >= 0 && !QUOTED_LINE.test(lines[lastQuoted])) lastQuoted -= 1;
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i].trim();
    if (SEPARATOR_LINE.test(line) || FORWARD_HEADER.test(line) || startsHeaderBlock(lines, i)) return i;
    if (i < lastQuoted && ATTRIBUTION_LINE.test(line)) return i;
  }
  const start = lines.findIndex((l) => QUOTED_LINE.test(l));
  if (start < 0) return undefined;
  const rest = lines.slice(start);
  const quoted = rest.filter((l) => QUOTED_LINE.test(l)).length;
  const nonBlank = rest.filter((l) => l.trim() !== '').length;
  return quoted >= 2 && quoted === nonBlank ? start : undefined;
}

export function splitPlainTextHistory(text: string): PlainTextSplit {
  const lines = text.split(/\r?\n/);
  const start = historyStart(lines);
  if (start === undefined) return { visible: text };
  return {
    visible: lines.slice(0, start).join('\n').trimEnd(),
    history: lines.slice(start).join('\n').trim(),
  };
}

const collapse = (text: string) => text.replace(/\s+/g, ' ').trim();

export function isWroteLine(text: string): boolean {
  return /^On\s.+(?:,\s*)?wrote:\s*$/i.test(collapse(text));
}

const PROVIDER_QUOTE = ".gmail_quote, .yahoo_quoted, .freshdesk_quote, [id^='AOLMsgPart_']";
const HISTORY = `${PROVIDER_QUOTE}, [name='messageReplySection'], blockquote[type='cite'], [data-marker='__QUOTED_TEXT__']`;
const CANDIDATE = `${HISTORY}, #divRplyFwdMsg`;
const FOLLOWER = `blockquote, ${PROVIDER_QUOTE}, [data-marker='__QUOTED_TEXT__']`;
const EXCLUDED = 'details.pelso-quoted-history';

function isHistoryCandidate(element: Element): boolean {
  const text = collapse(element.textContent ?? '');
  if (text === '' || isWroteLine(text)) return false;
  if (element.id === 'divRplyFwdMsg') return element.nextElementSibling?.matches(FOLLOWER) ?? false;
  return true;
}

function hasFollowingContent(element: Element): boolean {
  for (let node = element.nextSibling; node; node = node.nextSibling) {
    if (node.nodeType === node.TEXT_NODE && (node.textContent ?? '').trim() !== '') return true;
    if (node.nodeType !== node.ELEMENT_NODE) continue;
    const sibling = node as Element;
    if (sibling.querySelector('img, table, blockquote') || (sibling.textContent ?? '').replace(/\s/g, '') !== '') {
      return true;
    }
  }
  return false;
}

function findSeparatorBlock(document: Document, inBody: (element: Element) => boolean): Element | undefined {
  return [...document.querySelectorAll('div[style]')].find((div) => {
    if (!inBody(div)) return false;
    if (!/border-top\s*:/i.test(div.getAttribute('style') ?? '')) return false;
    const text = collapse(div.textContent ?? '');
    return HEADER_START.test(text) && /(?:Sent|To|Cc|Subject):\s*\S/i.test(text);
  });
}

const isBlankText = (node: Node) => node.nodeType === node.TEXT_NODE && (node.textContent ?? '').trim() === '';
const inGroup = (node: Node) => isBlankText(node) || (node.nodeType === node.ELEMENT_NODE && (node as Element).matches(HISTORY));

export function extractQuotedHistory(document: Document): HTMLDivElement | undefined {
  const container = document.createElement('div');
  container.className = 'pelso-history-content';
  // Only what lies inside the body can be history: the document's frame is never cut out.
  const inBody = (element: Element) => element !== document.body && !!document.body?.contains(element);
  const candidate = [...document.querySelectorAll(CANDIDATE)].find(
    (element) => inBody(element) && !element.closest(EXCLUDED) && isHistoryCandidate(element),
  );
  const separator = findSeparatorBlock(document, inBody);

  if (separator && (!candidate || separator.compareDocumentPosition(candidate) & separator.DOCUMENT_POSITION_FOLLOWING)) {
    let block: Element = separator;
    for (let parent = block.parentElement; parent && inBody(parent); parent = block.parentElement) {
      if (parent.childElementCount !== 1 || (parent.textContent ?? '').trim() !== (block.textContent ?? '').trim()) break;
      block = parent;
    }
    if (!hasFollowingContent(block)) return undefined;
    for (let node: Node | null = block; node; ) {
      const next: Node | null = node.nextSibling;
      container.append(node);
      node = next;
    }
    return container;
  }
  if (!candidate) return undefined;

  if (candidate.id === 'divRplyFwdMsg') {
    let next = candidate.nextElementSibling;
    container.append(candidate);
    while (next?.matches(FOLLOWER)) {
      const after: Element | null = next.nextElementSibling;
      container.append(next);
      next = after;
    }
    return container;
  }

  let first: Node = candidate;
  while (first.previousSibling && inGroup(first.previousSibling)) first = first.previousSibling;
  let last: Node = candidate;
  while (last.nextSibling && inGroup(last.nextSibling)) last = last.nextSibling;
  let before = first.previousSibling;
  while (before && isBlankText(before)) before = before.previousSibling;
  const attribution = before && (before.textContent ?? '').trim() !== '' && isWroteLine(before.textContent ?? '') ? before : undefined;
  if (attribution) container.append(attribution);
  for (let node: Node | null = first; node; ) {
    const next: Node | null = node === last ? null : node.nextSibling;
    container.append(node);
    node = next;
  }
  return container.childNodes.length > 0 ? container : undefined;
}

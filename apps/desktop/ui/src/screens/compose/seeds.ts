// What a new message starts from: the quote of a reply, the header block of a forward, subject prefixes,
// mailto links, the message sent again and the feedback message. Pure builders; compose/start.ts runs them
// against the back end and opens the window.
import type { MailSummary } from '../../model/conversations';
import { inertText } from '../../model/displayText';
import { escapeHtml, QUOTED_EMAIL_ATTRIBUTE } from './composeHtml';

/** The record a compose window starts from; every field is optional. */
export interface ComposeSeed {
  accountId?: string;
  to?: string;
  cc?: string;
  bcc?: string;
  subject?: string;
  body?: string;
  bodyHtml?: string;
  inReplyTo?: string;
  references?: string;
  forwardMessageId?: string;
  contextMessageIds?: string[];
  attachments?: DroppedAttachment[];
}

export interface DroppedAttachment {
  filename: string;
  mime_type: string;
  content_base64: string;
  size_bytes: number;
}

export interface MessageContent {
  body_text: string;
  body_html?: string | null;
  attachments?: { presentation?: string }[];
}

export interface QuoteBody {
  body: string;
  bodyHtml: string;
}

export type CitationFormatter = (values: { date: string; sender: string }) => string;

export interface ForwardLabels {
  originalMessage: string;
  from: string;
  date: string;
  subject: string;
  to: string;
}

const text = (m: MailSummary, key: string) => (typeof m[key] === 'string' ? (m[key] as string) : '');

/**
 * The sender as the attribution line and the forward's header block name it: the display text, so a
 * name's bidi override cannot reorder the line the new message starts with.
 */
function senderLabel(m: MailSummary): string {
  return inertText(m.from_name ? `${m.from_name} <${m.from_address}>` : m.from_address);
}

/** The received time in the page's own locale format; the stored text when it is not a date. */
export function localDateTime(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
}

const normaliseLines = (t: string) => t.replace(/\r\n?/g, '\n');

/**
 * The quoted message wrapped in its marker, built as nodes and serialised once: whatever the quoted
 * markup holds (a stray closing tag, an unclosed comment), it stays inside the marker and cannot end the
 * quote or the editor's own structure.
 */
function appendQuotedEmail(parent: Element, html: string): void {
  const doc = parent.ownerDocument;
  const marker = doc.createElement('div');
  marker.setAttribute(QUOTED_EMAIL_ATTRIBUTE, 'true');
  const quoted = new DOMParser().parseFromString(html, 'text/html');
  for (const node of Array.from(quoted.body.childNodes)) marker.appendChild(doc.importNode(node, true));
  parent.appendChild(marker);
}

function container(): HTMLElement {
  return document.implementation.createHTMLDocument('').createElement('div');
}

function appendHtml(parent: Element, html: string): void {
  parent.insertAdjacentHTML('beforeend', html);
}

export function buildReplyQuote(
  message: MailSummary,
  bodyText: string,
  bodyHtml: string | null | undefined,
  citation: CitationFormatter,
): QuoteBody {
  const line = citation({ date: localDateTime(message.received_at), sender: senderLabel(message) });
  const lines = normaliseLines(bodyText).split('\n');
  const body = [line, ...lines.map((l) => `> ${l}`)].join('\n');
  const root = container();
  appendHtml(root, '<p><br></p>');
  const prefix = root.ownerDocument.createElement('div');
  prefix.className = 'moz-cite-prefix';
  prefix.textContent = line;
  root.appendChild(prefix);
  const quote = root.ownerDocument.createElement('blockquote');
  quote.setAttribute('type', 'cite');
  if (bodyHtml) appendQuotedEmail(quote, bodyHtml);
  else appendHtml(quote, escapeHtml(normaliseLines(bodyText)).replace(/\n/g, '<br>'));
  root.appendChild(quote);
  return { body, bodyHtml: root.innerHTML };
}

export function buildForwardQuote(message: MailSummary, content: MessageContent, labels: ForwardLabels): QuoteBody {
  const header = [
    `---------- ${labels.originalMessage} ----------`,
    `${labels.from}: ${senderLabel(message)}`,
    `${labels.date}: ${localDateTime(message.received_at)}`,
    `${labels.subject}: ${inertText(text(message, 'subject'))}`,
    `${labels.to}: ${inertText(text(message, 'to_addresses'))}`,
  ];
  const body = ['', '', ...header, '', content.body_text].join('\n');
  const root = container();
  appendHtml(root, '<p><br></p>');
  const block = root.ownerDocument.createElement('div');
  appendHtml(block, header.map(escapeHtml).join('<br>'));
  root.appendChild(block);
  appendHtml(root, '<br>');
  if (content.body_html) appendQuotedEmail(root, content.body_html);
  else {
    const plain = root.ownerDocument.createElement('div');
    appendHtml(plain, escapeHtml(normaliseLines(content.body_text)).replace(/\n/g, '<br>'));
    root.appendChild(plain);
  }
  return { body, bodyHtml: root.innerHTML };
}

export function replySubject(subject: string, prefix: string): string {
  return subject.toLowerCase().startsWith(prefix.toLowerCase()) ? subject : `${prefix} ${subject}`;
}

export function forwardSubject(subject: string, prefix: string): string {
  const s = subject.trim();
  if (s.toLowerCase().startsWith(prefix.toLowerCase())) return s;
  return `${prefix} ${s}`.trim();
}

/** The thread's Message-IDs for the References header of a reply: the message's own last. */
export function replyReferences(message: MailSummary): string | undefined {
  const parts = [text(message, 'reference_ids'), text(message, 'message_id')].filter((p) => p !== '');
  return parts.length > 0 ? parts.join(' ') : undefined;
}

/** A forward fetches the original attachments only when one of them is more than an embedded image. */
export function needsForwardedAttachments(content: MessageContent): boolean {
  return (content.attachments ?? []).some((a) => a.presentation !== 'embedded');
}

export function replySeed(
  message: MailSummary,
  recipients: { to: string; cc: string },
  quote: QuoteBody,
  replyPrefix: string,
  contextMessageIds: string[],
): ComposeSeed {
  const seed: ComposeSeed = {
    accountId: message.account_id,
    to: recipients.to,
    // The prefix is looked for in the subject as it shows: a direction mark before "Re:" would add a second.
    subject: replySubject(inertText(text(message, 'subject')), replyPrefix),
    body: quote.body,
    bodyHtml: quote.bodyHtml,
    contextMessageIds,
  };
  if (recipients.cc !== '') seed.cc = recipients.cc;
  if (message.message_id) seed.inReplyTo = message.message_id;
  const references = replyReferences(message);
  if (references) seed.references = references;
  return seed;
}

export function forwardSeed(message: MailSummary, content: MessageContent, quote: QuoteBody, forwardPrefix: string): ComposeSeed {
  const seed: ComposeSeed = {
    accountId: message.account_id,
    subject: forwardSubject(inertText(text(message, 'subject')), forwardPrefix),
    body: quote.body,
    bodyHtml: quote.bodyHtml,
    contextMessageIds: [message.id],
  };
  if (needsForwardedAttachments(content)) seed.forwardMessageId = message.id;
  return seed;
}

export function sendAgainSeed(message: MailSummary, content: MessageContent): ComposeSeed {
  const seed: ComposeSeed = {
    accountId: message.account_id,
    to: text(message, 'to_addresses'),
    subject: text(message, 'subject'),
    body: content.body_text,
  };
  const cc = text(message, 'cc_addresses');
  const bcc = text(message, 'bcc_addresses');
  if (cc !== '') seed.cc = cc;
  if (bcc !== '') seed.bcc = bcc;
  if (content.body_html) seed.bodyHtml = content.body_html;
  if (needsForwardedAttachments(content)) seed.forwardMessageId = message.id;
  return seed;
}

export interface MailtoFields {
  to?: string;
  cc?: string;
  subject?: string;
  body?: string;
}

/** The fields of a mailto link; nothing for another scheme or a broken percent sequence. */
export function parseMailtoUrl(url: string): MailtoFields | undefined {
  if (!/^mailto:/i.test(url)) return undefined;
  const colon = url.indexOf(':');
  const question = url.indexOf('?', colon + 1);
  const addressPart = question < 0 ? url.slice(colon + 1) : url.slice(colon + 1, question);
  const query = question < 0 ? '' : url.slice(question + 1);
  try {
    const values = new Map<string, string[]>();
    for (const piece of query.split('&')) {
      if (piece === '') continue;
      const eq = piece.indexOf('=');
      const name = decodeURIComponent(eq < 0 ? piece : piece.slice(0, eq)).toLowerCase();
      const value = eq < 0 ? '' : decodeURIComponent(piece.slice(eq + 1));
      values.set(name, [...(values.get(name) ?? []), value]);
    }
    const address = decodeURIComponent(addressPart);
    const out: MailtoFields = {};
    const to = [address, ...(values.get('to') ?? [])].filter((v) => v !== '').join(', ');
    if (to !== '') out.to = to;
    const cc = (values.get('cc') ?? []).filter((v) => v !== '').join(', ');
    if (cc !== '') out.cc = cc;
    if (values.has('subject')) out.subject = values.get('subject')![0];
    if (values.has('body')) out.body = values.get('body')![0];
    return out;
  } catch {
    return undefined;
  }
}

export function mailtoSeed(url: string, accountId: string): ComposeSeed | undefined {
  const fields = parseMailtoUrl(url);
  return fields ? { accountId, ...fields } : undefined;
}

// The compose form's rules that need no window: attachment limits, chip sizes, the draft handed to
// send_message, the provisional Outbox entry, and how the back end's answers to a send are read.
import { inertText } from '../../model/displayText';
import { splitAddressList, invalidAddressItems } from './addresses';
import { composeHtmlToText, isBlankComposeHtml, sanitizeComposeHtml, textToParagraphs } from './composeHtml';
import type { ComposeSeed, DroppedAttachment } from './seeds';

export const MAX_ATTACHMENT_BYTES = 26_214_400;
export const MAX_TOTAL_ATTACHMENT_BYTES = 52_428_800;
export const MAX_ATTACHMENTS = 50;

export type AdditionResult =
  | { kind: 'unchanged' }
  | { kind: 'limit' }
  | { kind: 'added'; list: DroppedAttachment[] };

/** One addition of files: identical bytes count once; any limit broken refuses the whole addition. */
export function addAttachments(current: DroppedAttachment[], incoming: DroppedAttachment[]): AdditionResult {
  const seen = new Set(current.map((a) => a.content_base64));
  const fresh: DroppedAttachment[] = [];
  for (const item of incoming) {
    if (seen.has(item.content_base64)) continue;
    seen.add(item.content_base64);
    fresh.push(item);
  }
  if (fresh.length === 0) return { kind: 'unchanged' };
  const total = [...current, ...fresh].reduce((sum, a) => sum + a.size_bytes, 0);
  if (
    fresh.some((a) => a.size_bytes > MAX_ATTACHMENT_BYTES) ||
    total > MAX_TOTAL_ATTACHMENT_BYTES ||
    current.length + fresh.length > MAX_ATTACHMENTS
  ) {
    return { kind: 'limit' };
  }
  return { kind: 'added', list: [...current, ...fresh] };
}

/** Standard base64 of the bytes, fed to the encoder in slices so large files never build one huge argument list. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 8192) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 8192));
  }
  return btoa(binary);
}

/** The file's bytes as standard base64: the browser's own encoder, or the sliced one where there is none. */
function fileToBase64(file: File): Promise<string> {
  if (typeof FileReader === 'undefined') return file.arrayBuffer().then((b) => bytesToBase64(new Uint8Array(b)));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

export async function readLocalFile(file: File): Promise<DroppedAttachment> {
  return {
    filename: file.name,
    mime_type: file.type || 'application/octet-stream',
    content_base64: await fileToBase64(file),
    size_bytes: file.size,
  };
}

export interface ComposeAccount {
  id: string;
  email: string;
  display_name?: string;
  account_name?: string;
}

/** The account as the From choice names it: a name's bidi controls would reorder the option's text. */
export function accountOptionLabel(a: ComposeAccount): string {
  return inertText(a.display_name ? `${a.display_name} <${a.email}>` : a.email);
}

export interface FormValues {
  accountId: string;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  bodyHtml: string;
  attachments: DroppedAttachment[];
}

/**
 * A seed's text for a one-line field. The field drops line breaks from what it shows but would keep them
 * in its value (a mailto link's "%0D%0ABcc:" hid a second line in To): each run of them becomes a space,
 * so the field holds what it shows and Send works on that. A seed comes from mail (a sender's name, a
 * subject, a link's fields), so it is taken as the display text too: a bidi override in a name would show
 * a reply's To reordered. What the person types later is left as typed.
 */
function fieldText(v: unknown): string {
  return typeof v === 'string' ? inertText(v.replace(/[\r\n]+/g, ' ')) : '';
}

/** The form's first values from the seed; a seed without a usable account takes the first listed one. */
export function initialFormValues(seed: ComposeSeed, accounts: ComposeAccount[]): FormValues {
  let accountId = typeof seed.accountId === 'string' ? seed.accountId : '';
  if (accountId === '' && accounts.length > 0) accountId = accounts[0].id;
  const plain = typeof seed.body === 'string' ? textToParagraphs(seed.body) : '';
  let bodyHtml = plain;
  if (typeof seed.bodyHtml === 'string') {
    const cleaned = sanitizeComposeHtml(seed.bodyHtml, true);
    bodyHtml = seed.bodyHtml !== '' && isBlankComposeHtml(cleaned) ? plain : cleaned;
  }
  return {
    accountId,
    to: fieldText(seed.to),
    cc: fieldText(seed.cc),
    bcc: fieldText(seed.bcc),
    subject: fieldText(seed.subject),
    bodyHtml,
    attachments: Array.isArray(seed.attachments) ? seed.attachments : [],
  };
}

export function canSend(values: Pick<FormValues, 'accountId' | 'to'>, state: SendState): boolean {
  return values.accountId !== '' && values.to.trim() !== '' && state === 'idle';
}

export type SendState = 'idle' | 'sending' | 'sent';

export interface ComposeMessage {
  account_id: string;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  body_text: string;
  body_html: string | null;
  in_reply_to: string | null;
  references: string | null;
  attachments: { filename: string; mime_type: string; content_base64: string }[];
}

export function buildDraft(values: FormValues, seed: ComposeSeed): ComposeMessage {
  return {
    account_id: values.accountId,
    to: splitAddressList(values.to),
    cc: splitAddressList(values.cc),
    bcc: splitAddressList(values.bcc),
    subject: values.subject,
    body_text: composeHtmlToText(values.bodyHtml),
    body_html: isBlankComposeHtml(values.bodyHtml) ? null : values.bodyHtml,
    in_reply_to: typeof seed.inReplyTo === 'string' ? seed.inReplyTo : null,
    references: typeof seed.references === 'string' ? seed.references : null,
    attachments: values.attachments.map(({ filename, mime_type, content_base64 }) => ({ filename, mime_type, content_base64 })),
  };
}

/** The provisional row the mailbox window shows in its Outbox while the message is being sent. */
export function pendingOutboxMessage(
  id: string,
  draft: ComposeMessage,
  account: ComposeAccount | undefined,
  noSubject: string,
  now: Date,
): Record<string, unknown> {
  const message: Record<string, unknown> = {
    id,
    account_id: String(draft.account_id),
    mailbox: 'Outbox',
    uid: 0,
    thread_id: id,
    subject: draft.subject === '' ? noSubject : draft.subject,
    from_address: account?.email ?? '',
    to_addresses: draft.to.join(', '),
    received_at: now.toISOString(),
    snippet: Array.from(draft.body_text).slice(0, 240).join(''),
    body_text: draft.body_text ?? '',
    content_state: 'complete',
    is_read: true,
    is_flagged: false,
    has_attachments: draft.attachments.length > 0,
  };
  if (account) message.from_name = account.display_name;
  if (draft.body_html !== null) message.body_html = draft.body_html;
  return message;
}

/** What a refused send means for the person at the window. */
export type SendFailure =
  | { kind: 'uncertain'; text: string }
  | { kind: 'invalid-recipients'; text: string; items: string[] }
  | { kind: 'failed'; text: string };

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return String(e);
}

export function classifySendFailure(e: unknown, values: Pick<FormValues, 'to' | 'cc' | 'bcc'>): SendFailure {
  const text = errorText(e);
  if (/delivery may be uncertain/i.test(text)) return { kind: 'uncertain', text };
  if (/invalid recipient/i.test(text)) {
    const items = [values.to, values.cc, values.bcc].flatMap(invalidAddressItems);
    return { kind: 'invalid-recipients', text, items };
  }
  return { kind: 'failed', text };
}

/** The warning of a send that went out but could not be filed, if the back end gave one. */
export function sendWarning(result: unknown): string | undefined {
  if (result && typeof result === 'object') {
    const w = (result as { warning?: unknown }).warning;
    if (typeof w === 'string' && w.trim() !== '') return w;
  }
  return undefined;
}

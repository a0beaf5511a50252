// What the reader decides without touching the page: dates as shown, which card is open,
// which attachments are listed, and the body cache that keeps one load per message.
import { format } from 'date-fns';
import type { MailSummary } from '../../model/conversations';

/** "Tuesday 4 Mar at 09:05" in local time; an unreadable time is shown as it came. */
export function formatReaderDate(value: string | null | undefined): string {
  if (!value) return '';
  const when = new Date(value);
  return Number.isNaN(when.getTime()) ? value : format(when, "EEEE d MMM 'at' HH:mm");
}

export interface AttachmentInfo {
  id: string;
  message_id?: string;
  filename: string;
  mime_type: string;
  size_bytes: number;
  is_inline: boolean;
  presentation?: string;
  is_potentially_unsafe: boolean;
}

export interface MessageBody {
  body_text: string;
  body_html: string | null;
  unsubscribe_kind: string | null;
  attachments: AttachmentInfo[];
}

/** A body as message_content answers it, read defensively: missing parts are empty, never undefined. */
export function readMessageBody(value: unknown): MessageBody {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const list = Array.isArray(v.attachments) ? v.attachments : [];
  return {
    body_text: typeof v.body_text === 'string' ? v.body_text : '',
    body_html: typeof v.body_html === 'string' ? v.body_html : null,
    unsubscribe_kind: typeof v.unsubscribe_kind === 'string' ? v.unsubscribe_kind : null,
    attachments: list.filter((a): a is AttachmentInfo => !!a && typeof a === 'object' && typeof (a as AttachmentInfo).id === 'string'),
  };
}

/** Pictures shown inside the body are not files to save. */
export function visibleAttachments(attachments: AttachmentInfo[]): AttachmentInfo[] {
  return attachments.filter((a) => a.presentation !== 'embedded');
}

export function senderLabel(message: MailSummary): string {
  const name = typeof message.from_name === 'string' ? message.from_name : '';
  return name !== '' ? name : message.from_address;
}

export function isSentMessage(message: MailSummary, accountEmail: string | undefined): boolean {
  if (!accountEmail || message.mailbox === 'Outbox') return false;
  return message.from_address.toLowerCase() === accountEmail.toLowerCase();
}

export function threadKey(latest: MailSummary): string {
  const thread = typeof latest.thread_id === 'string' && latest.thread_id !== '' ? latest.thread_id : latest.id;
  return `${latest.account_id}:${thread}`;
}

export function defaultExpandedId(shown: MailSummary[], focusedMessageId: string | undefined): string | undefined {
  if (focusedMessageId && shown.some((m) => m.id === focusedMessageId)) return focusedMessageId;
  return shown[shown.length - 1]?.id;
}

export interface StoredExpansion {
  key: string;
  id: string | null;
}

/** The expansion when the thread, the focus or the default message changes. */
export function expansionOnFocus(
  stored: StoredExpansion | null,
  key: string,
  defaultId: string | undefined,
  focusedMessageId: string | undefined,
): StoredExpansion {
  if (!stored || stored.key !== key) return { key, id: defaultId ?? null };
  if (focusedMessageId && stored.id !== (defaultId ?? null)) return { key, id: defaultId ?? null };
  return stored;
}

/**
 * The expansion when the list changed within the same thread: a message that vanished hands the
 * expansion to the one now standing in its place, or to the one before it at the end of the list.
 */
export function expansionOnListChange(stored: StoredExpansion, previous: MailSummary[], shown: MailSummary[]): StoredExpansion {
  if (stored.id === null || shown.some((m) => m.id === stored.id)) return stored;
  const at = previous.findIndex((m) => m.id === stored.id);
  if (at < 0) return { key: stored.key, id: null };
  const neighbour = shown[at] ?? shown[shown.length - 1];
  return { key: stored.key, id: neighbour?.id ?? null };
}

/** One pending or settled body per message id; a failed load is forgotten so the next request retries. */
export class BodyCache {
  private readonly entries = new Map<string, Promise<MessageBody>>();
  private readonly settled = new Map<string, MessageBody>();
  constructor(private readonly load: (messageId: string) => Promise<unknown>) {}

  get(messageId: string): Promise<MessageBody> {
    const known = this.entries.get(messageId);
    if (known) return known;
    const pending = this.load(messageId).then(readMessageBody);
    this.entries.set(messageId, pending);
    pending.then(
      (body) => {
        if (this.entries.get(messageId) === pending) this.settled.set(messageId, body);
      },
      () => {
        if (this.entries.get(messageId) === pending) this.entries.delete(messageId);
      },
    );
    return pending;
  }

  /** The body if it has already loaded, so that a card can be drawn with it at once rather than a frame later. */
  peek(messageId: string): MessageBody | undefined {
    return this.settled.get(messageId);
  }
}

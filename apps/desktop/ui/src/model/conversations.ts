// Conversations as the windows hold them: grouping loose messages, their order, and the
// small changes a screen makes to a list before the back end confirms them. Every function
// returns new records and leaves its inputs as they were.

/** One stored copy of a message in one mailbox, as the back end sends it. */
export interface MailSummary {
  id: string;
  account_id: string;
  mailbox: string;
  uid: number;
  message_id?: string | null;
  thread_id?: string | null;
  from_name?: string | null;
  from_address: string;
  received_at: string;
  is_read: boolean;
  has_attachments: boolean;
  [key: string]: unknown;
}

export interface MailConversation {
  id: string;
  accountId?: string;
  threadId?: string;
  messageCount?: number;
  /** One copy per distinct message, oldest first. */
  messages: MailSummary[];
  /** Every stored copy, oldest first; a back-end record may lack it. */
  sourceMessages?: MailSummary[];
  latest: MailSummary;
  unread: boolean;
  hasAttachments: boolean;
  participants: string[];
}

export interface MailCursor {
  received_at: string;
  id: string;
}

export interface SenderCleanupTarget {
  accountId: string;
  senderAddress: string;
}

export type MoveAction = 'archive' | 'not_spam' | 'trash' | 'spam';

/** Plain code-unit order, the same on every machine whatever its locale. */
export function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

/**
 * The instant of an RFC 3339 time in milliseconds (with any finer fraction kept), or minus
 * infinity when the text is not such a time: an undated message is the oldest, so one bad
 * date can never leave a list out of order.
 */
export function receivedInstant(text: string | null | undefined): number {
  const m = typeof text === 'string' ? RFC3339.exec(text) : null;
  if (!m) return -Infinity;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  const leap = year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
  const daysInMonth = month === 2 ? (leap ? 29 : 28) : [4, 6, 9, 11].includes(month) ? 30 : 31;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth || hour > 23 || minute > 59 || second > 60) return -Infinity;
  let offset = 0;
  if (!m[8]) {
    const offHours = Number(m[10]);
    const offMinutes = Number(m[11]);
    if (offHours > 23 || offMinutes > 59) return -Infinity;
    offset = (m[9] === '-' ? -1 : 1) * (offHours * 60 + offMinutes);
  }
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setUTCHours(hour, minute - offset, second, 0);
  const fraction = m[7] ? Number(`0${m[7]}`) * 1000 : 0;
  return date.getTime() + fraction;
}

interface OrderKey {
  time: number;
  messageId: string;
  id: string;
}

function orderKey(m: MailSummary): OrderKey {
  return { time: receivedInstant(m.received_at), messageId: (m.message_id ?? '').toLowerCase(), id: m.id };
}

function compareKeys(a: OrderKey, b: OrderKey): number {
  if (a.time !== b.time) return a.time < b.time ? -1 : 1;
  return compareText(a.messageId, b.messageId) || compareText(a.id, b.id);
}

/** The message order: received time (undated first), then lower-cased Message-ID, then id. */
export function compareMessages(a: MailSummary, b: MailSummary): number {
  return compareKeys(orderKey(a), orderKey(b));
}

/** Sorts oldest first, parsing each time once. */
function sortMessages(messages: MailSummary[]): MailSummary[] {
  return messages
    .map((message) => ({ message, key: orderKey(message) }))
    .sort((a, b) => compareKeys(a.key, b.key))
    .map((entry) => entry.message);
}

/** The senders' line of a conversation: a message without a sender adds no empty name (no ", Ann"). */
export function participantsLine(participants: readonly string[]): string {
  return participants.filter((name) => name.trim() !== '').join(', ');
}

export function conversationKey(message: Pick<MailSummary, 'account_id' | 'thread_id' | 'id'>): string {
  return `${message.account_id}:${message.thread_id ? message.thread_id : message.id}`;
}

export function allMessages(conversation: MailConversation): MailSummary[] {
  return conversation.sourceMessages ?? conversation.messages;
}

export function mailboxFamily(mailbox: string): string {
  const at = mailbox.indexOf('::');
  return at < 0 ? mailbox : mailbox.slice(0, at);
}

function senderLabel(message: MailSummary): string {
  return message.from_name ? message.from_name : message.from_address;
}

function buildConversation(id: string, copies: MailSummary[]): MailConversation & { latestKey: OrderKey } {
  const keyed = copies.map((message) => ({ message, key: orderKey(message) }));
  keyed.sort((a, b) => compareKeys(a.key, b.key));
  // Ascending order means the last copy of each Message-ID is its newest (greatest) one.
  const kept = new Map<string, { message: MailSummary; key: OrderKey }>();
  for (const entry of keyed) {
    const mid = entry.message.message_id;
    kept.set(mid ? `m:${mid.toLowerCase()}` : `i:${entry.message.id}`, entry);
  }
  const messages = keyed.filter((entry) => {
    const mid = entry.message.message_id;
    return kept.get(mid ? `m:${mid.toLowerCase()}` : `i:${entry.message.id}`) === entry;
  });
  const sourceMessages = keyed.map((entry) => entry.message);
  const participants = [...new Set(sourceMessages.map(senderLabel))].sort(compareText);
  const last = messages[messages.length - 1];
  return {
    id,
    messages: messages.map((entry) => entry.message),
    sourceMessages,
    latest: last.message,
    unread: sourceMessages.some((m) => !m.is_read),
    hasAttachments: sourceMessages.some((m) => m.has_attachments),
    participants,
    latestKey: last.key,
  };
}

/** Groups loose messages into conversations, newest first. */
export function groupConversations(messages: MailSummary[]): MailConversation[] {
  const groups = new Map<string, MailSummary[]>();
  for (const message of messages) {
    const key = conversationKey(message);
    const group = groups.get(key);
    if (group) group.push(message);
    else groups.set(key, [message]);
  }
  const built = [...groups].map(([id, copies]) => buildConversation(id, copies));
  built.sort((a, b) => compareKeys(b.latestKey, a.latestKey) || compareText(a.id, b.id));
  return built.map(({ latestKey: _, ...conversation }) => conversation);
}

/** The stored copies of a conversation that a move from the given view applies to. */
export function actionTargetMessages(conversation: MailConversation, viewKey: string, action: MoveAction): MailSummary[] {
  const family = (m: MailSummary) => mailboxFamily(m.mailbox);
  const copies = allMessages(conversation);
  switch (action) {
    case 'archive':
      return copies.filter((m) => family(m) === 'INBOX');
    case 'not_spam':
      return copies.filter((m) => family(m) === 'Spam');
    case 'trash':
      return copies.filter((m) => family(m) !== 'Drafts' && family(m) !== 'Trash');
    case 'spam':
      if (viewKey === '' || viewKey === 'unread' || viewKey === 'starred') {
        return copies.filter((m) => !['Sent', 'Drafts', 'Spam', 'Trash'].includes(family(m)));
      }
      if (viewKey === 'Sent' || viewKey === 'Drafts') return [];
      return copies.filter((m) => family(m) === viewKey);
  }
}

function sameCopy(a: MailSummary, b: MailSummary): boolean {
  return a.account_id === b.account_id && a.mailbox === b.mailbox && a.uid === b.uid;
}

/** The conversation without one stored copy, recomputed; nothing when no copy remains. */
export function withoutMessageCopy<C extends MailConversation>(conversation: C, message: MailSummary): C | undefined {
  const copies = allMessages(conversation);
  const remaining = copies.filter((m) => !sameCopy(m, message));
  if (remaining.length === copies.length) return conversation;
  if (remaining.length === 0) return undefined;
  return { ...conversation, ...groupConversations(remaining)[0] };
}

export function removeMessageCopy<C extends MailConversation>(list: C[], message: MailSummary): C[] {
  return list.flatMap((c) => withoutMessageCopy(c, message) ?? []);
}

/** The message to show once some are removed: the current one, else the next, else the previous left. */
export function nextRemainingMessage(
  messages: MailSummary[],
  current: MailSummary | null | undefined,
  removedIds: ReadonlySet<string>,
): MailSummary | undefined {
  if (!current || !removedIds.has(current.id)) return current ?? undefined;
  const at = messages.findIndex((m) => m.id === current.id);
  if (at < 0) return undefined;
  return messages.slice(at + 1).find((m) => !removedIds.has(m.id)) ?? messages.slice(0, at).reverse().find((m) => !removedIds.has(m.id));
}

/** Puts conversations back where they stood in the earlier list, next to their old neighbours. */
export function reinsertConversations<C extends MailConversation>(current: C[], earlier: C[], ids: ReadonlySet<string>): C[] {
  const result = [...current];
  const indexOf = (id: string) => result.findIndex((c) => c.id === id);
  earlier.forEach((conversation, position) => {
    if (!ids.has(conversation.id)) return;
    const existing = indexOf(conversation.id);
    if (existing >= 0) {
      result[existing] = conversation;
      return;
    }
    for (const next of earlier.slice(position + 1)) {
      const at = indexOf(next.id);
      if (at >= 0) {
        result.splice(at, 0, conversation);
        return;
      }
    }
    for (const previous of earlier.slice(0, position).reverse()) {
      const at = indexOf(previous.id);
      if (at >= 0) {
        result.splice(at + 1, 0, conversation);
        return;
      }
    }
    result.push(conversation);
  });
  return result;
}

/** Newest first by the latest message's received time; equal times keep their order. */
export function sortByLatestReceived<C extends MailConversation>(list: C[]): C[] {
  return list
    .map((conversation) => ({ conversation, time: receivedInstant(conversation.latest.received_at) }))
    .sort((a, b) => (a.time === b.time ? 0 : a.time > b.time ? -1 : 1))
    .map((entry) => entry.conversation);
}

/** A further page laid over a list: same ids replaced in place, new ones added, then newest first. */
export function mergeConversationPages<C extends MailConversation>(first: C[], second: C[]): C[] {
  const byId = new Map<string, C>();
  for (const c of first) byId.set(c.id, c);
  for (const c of second) byId.set(c.id, c);
  return sortByLatestReceived([...byId.values()]);
}

export function withoutHiddenConversations<C extends MailConversation>(list: C[], hiddenIds: ReadonlySet<string>): C[] {
  return hiddenIds.size === 0 ? list : list.filter((c) => !hiddenIds.has(c.id));
}

export function messageWithReadState(message: MailSummary, ids: ReadonlySet<string>, read: boolean): MailSummary {
  return ids.has(message.id) && message.is_read !== read ? { ...message, is_read: read } : message;
}

export function messageWithRestoredReadState(
  message: MailSummary,
  ids: ReadonlySet<string>,
  earlier: ReadonlyMap<string, boolean>,
): MailSummary {
  return ids.has(message.id) ? messageWithReadState(message, ids, earlier.get(message.id) ?? message.is_read) : message;
}

// A conversation none of whose messages changed is given back as it was, so that a list row kept by
// identity (every row of the list is passed through a mark meant for one) is not drawn again.
function withMessagesUpdated<C extends MailConversation>(conversation: C, update: (m: MailSummary) => MailSummary): C {
  const messages = conversation.messages.map(update);
  const sourceMessages = conversation.sourceMessages?.map(update);
  const same = (after: MailSummary[] | undefined, before: MailSummary[] | undefined) => !after || after.every((m, i) => m === before![i]);
  if (same(messages, conversation.messages) && same(sourceMessages, conversation.sourceMessages)) return conversation;
  const latest = messages.find((m) => m.id === conversation.latest.id) ?? conversation.latest;
  const unread = (sourceMessages ?? messages).some((m) => !m.is_read);
  const next = { ...conversation, messages, latest, unread };
  if (sourceMessages) next.sourceMessages = sourceMessages;
  return next;
}

export function withReadState<C extends MailConversation>(conversation: C, ids: ReadonlySet<string>, read: boolean): C {
  return withMessagesUpdated(conversation, (m) => messageWithReadState(m, ids, read));
}

export function withRestoredReadState<C extends MailConversation>(
  conversation: C,
  ids: ReadonlySet<string>,
  earlier: ReadonlyMap<string, boolean>,
): C {
  return withMessagesUpdated(conversation, (m) => messageWithRestoredReadState(m, ids, earlier));
}

/** Trims and lower-cases A to Z only: addresses that differ in another letter's case stay apart. */
export function normalizeSenderAddress(address: string): string {
  return address.trim().replace(/[A-Z]/g, (c) => c.toLowerCase());
}

export function isFromSender(message: MailSummary, target: SenderCleanupTarget): boolean {
  return (
    message.account_id === target.accountId &&
    normalizeSenderAddress(message.from_address) === normalizeSenderAddress(target.senderAddress)
  );
}

/** The list without the sender's messages; a conversation left with others is regrouped. */
export function withoutSenderMessages(list: MailConversation[], target: SenderCleanupTarget): MailConversation[] {
  return list.flatMap((conversation) => {
    const copies = allMessages(conversation);
    const left = copies.filter((m) => !isFromSender(m, target));
    if (left.length === copies.length) return [conversation];
    return groupConversations(left);
  });
}

/** Brings the sender's messages of the earlier list back, regrouping the whole list. */
export function restoreSenderMessages(
  current: MailConversation[],
  earlier: MailConversation[],
  target: SenderCleanupTarget,
): MailConversation[] {
  const collected = new Map<string, MailSummary>();
  for (const conversation of current) for (const m of allMessages(conversation)) if (!collected.has(m.id)) collected.set(m.id, m);
  for (const conversation of earlier) {
    for (const m of allMessages(conversation)) if (isFromSender(m, target) && !collected.has(m.id)) collected.set(m.id, m);
  }
  return groupConversations([...collected.values()]);
}

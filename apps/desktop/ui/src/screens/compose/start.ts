// The entry points the mailbox and reader windows call to start writing: reply, reply all, forward,
// send again, a mailto link and a new message to one address. Each builds a seed
// and opens a compose window; a failure to load the message is reported with its own title.
import type { TFunction } from 'i18next';
import type { MailConversation, MailSummary } from '../../model/conversations';
import { desktopApi } from '../../shell/desktopApi';
import { showMessage } from '../../shell/shell';
import { openComposeWindow } from '../../shell/windows';
import { replyRecipients } from './addresses';
import { errorText } from './composeModel';
import {
  buildForwardQuote,
  buildReplyQuote,
  forwardSeed,
  mailtoSeed,
  replySeed,
  sendAgainSeed,
  type ComposeSeed,
  type MessageContent,
} from './seeds';

const sameAddress = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();

/**
 * Which message of a conversation a reply from the list answers: the newest one not sent from the
 * account's own address, else the newest.
 */
export function messageToAnswer(messages: MailSummary[], ownAddress: string | undefined): MailSummary | undefined {
  const newest = messages[messages.length - 1];
  if (!ownAddress) return newest;
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    if (!sameAddress(messages[i].from_address, ownAddress)) return messages[i];
  }
  return newest;
}

/** The message whose addresses a reply to `message` uses: for one the user sent, the newest from someone else. */
export function recipientSource(message: MailSummary, conversation: MailSummary[], ownAddress: string | undefined): MailSummary {
  if (!ownAddress || !sameAddress(message.from_address, ownAddress)) return message;
  for (let i = conversation.length - 1; i >= 0; i -= 1) {
    if (!sameAddress(conversation[i].from_address, ownAddress)) return conversation[i];
  }
  return message;
}

export interface ReplyOptions {
  message: MailSummary;
  /** The conversation's messages, oldest first; the message alone when there is no list. */
  conversation?: MailSummary[];
  ownAddress?: string;
  replyAll?: boolean;
}

/**
 * A reply to a whole conversation (the list's shortcut, menu and context menu): its message to answer,
 * with the conversation's messages as context; nothing without a conversation.
 */
export function conversationReply(conversation: MailConversation | null | undefined, ownAddress: string | undefined, replyAll = false): ReplyOptions | undefined {
  if (!conversation || conversation.messages.length === 0) return undefined;
  const message = messageToAnswer(conversation.messages, ownAddress);
  if (!message) return undefined;
  return { message, conversation: conversation.messages, ownAddress, replyAll };
}

/** A conversation is forwarded by its latest message. */
export function conversationForward(conversation: MailConversation | null | undefined): MailSummary | undefined {
  if (!conversation) return undefined;
  return conversation.messages[conversation.messages.length - 1] ?? conversation.latest;
}

export async function startReply(t: TFunction, { message, conversation, ownAddress, replyAll = false }: ReplyOptions): Promise<void> {
  const thread = conversation && conversation.length > 0 ? conversation : [message];
  const recipients = replyRecipients(recipientSource(message, thread, ownAddress), ownAddress ?? '', replyAll);
  if (!recipients) return;
  let content: MessageContent;
  try {
    content = (await desktopApi.content(message.id)) as MessageContent;
  } catch (e) {
    await showMessage(t('reader.replyErrorTitle'), errorText(e), 'error');
    return;
  }
  const quote = buildReplyQuote(message, content.body_text ?? '', content.body_html, (values) => t('reader.replyCitation', values));
  await openComposeWindow(replySeed(message, recipients, quote, t('reader.replyPrefix'), thread.map((m) => m.id)) as Record<string, unknown>);
}

export async function startForward(t: TFunction, message: MailSummary): Promise<void> {
  let content: MessageContent;
  try {
    content = (await desktopApi.content(message.id)) as MessageContent;
  } catch (e) {
    await showMessage(t('reader.forwardErrorTitle'), errorText(e), 'error');
    return;
  }
  const quote = buildForwardQuote(message, content, {
    originalMessage: t('reader.originalMessage'),
    from: t('composer.from'),
    date: t('reader.date'),
    subject: t('composer.subject'),
    to: t('composer.to'),
  });
  await openComposeWindow(forwardSeed(message, content, quote, t('reader.forwardPrefix')) as Record<string, unknown>);
}

export async function startSendAgain(t: TFunction, message: MailSummary): Promise<void> {
  let content: MessageContent;
  try {
    content = (await desktopApi.content(message.id)) as MessageContent;
  } catch (e) {
    await showMessage(t('reader.sendAgainErrorTitle'), errorText(e), 'error');
    return;
  }
  await openComposeWindow(sendAgainSeed(message, content) as Record<string, unknown>);
}

/** A mailto link followed inside a shown message; a link that gives nothing is ignored. */
export async function openMailtoLink(url: string, accountId: string): Promise<boolean> {
  const seed = mailtoSeed(url, accountId);
  if (!seed) return false;
  await openComposeWindow(seed as Record<string, unknown>);
  return true;
}

export function composeToAddress(accountId: string, address: string): Promise<void> {
  const seed: ComposeSeed = { accountId, to: address };
  return openComposeWindow(seed as Record<string, unknown>);
}

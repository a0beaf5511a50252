// The mailbox window's derived state, kept out of the components so it can be tested on its own:
// which accounts are in scope, what the list shows, which conversation the reading pane is on, the
// conversations kept in a smart section while they are read, the row's texts, and how keys and
// menu ids become the window's commands.
import { format, isSameDay, isSameYear } from 'date-fns';
import { isMacPlatform, keyCombo } from './keys';
import { allMessages, conversationKey, mergeConversationPages, receivedInstant, type MailConversation, type MailSummary } from './conversations';
import { SMART_SECTION_IDS, type SmartSectionId, type SmartSectionState } from './listLoading';

type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface MailboxAccount {
  id: string;
  email: string;
  account_name?: string | null;
}

export const LIST_VIEW_KEY = 'pelso.mail-list-view';

/** An absent, empty or unknown stored value means the smart view. */
export function storedListView(storage: Pick<Storage, 'getItem'>): 'smart' | 'list' {
  return storage.getItem(LIST_VIEW_KEY) === 'list' ? 'list' : 'smart';
}

/** The navigation's folder entries, in order: view key and label key. */
export const FOLDER_ENTRIES: ReadonlyArray<{ key: string; label: string }> = [
  { key: '', label: 'nav.allMail' },
  { key: 'unread', label: 'nav.unread' },
  { key: 'starred', label: 'nav.starred' },
  { key: 'Outbox', label: 'nav.outbox' },
  { key: 'Sent', label: 'nav.sent' },
  { key: 'Drafts', label: 'nav.drafts' },
  { key: 'Archive', label: 'nav.archive' },
  { key: 'Spam', label: 'nav.spam' },
  { key: 'Trash', label: 'nav.trash' },
];

/** The selected account alone, or every loaded account in order. */
export function scopeOf(accounts: MailboxAccount[], selected: string | null): string[] {
  if (selected !== null && accounts.some((a) => a.id === selected)) return [selected];
  return accounts.map((a) => a.id);
}

export function mailboxTitle(t: Translate, viewKey: string, account: MailboxAccount | undefined): string {
  switch (viewKey) {
    case 'INBOX':
      return account?.account_name || account?.email || t('nav.inbox');
    case '':
      return t('nav.allMail');
    case 'unread':
      return t('nav.unread');
    case 'starred':
      return t('nav.starred');
    default:
      return viewKey;
  }
}

export const CATEGORY_SECTIONS: ReadonlyArray<SmartSectionId> = ['people', 'transactions', 'notifications', 'newsletters', 'other'];

export const SECTION_LABELS: Record<SmartSectionId, string> = {
  starred: 'inbox.starred',
  people: 'inbox.categoryPeople',
  transactions: 'inbox.categoryTransactions',
  notifications: 'inbox.categoryNotifications',
  newsletters: 'inbox.categoryNewsletters',
  other: 'inbox.categoryOther',
  seen: 'inbox.seen',
};

export function isCategorySection(id: SmartSectionId): boolean {
  return CATEGORY_SECTIONS.includes(id);
}

/** A conversation opened from a category section stays shown there while it is read. */
export interface KeptSmartConversation {
  sectionId: SmartSectionId;
  thread: MailConversation;
}

/** Each section's threads with its kept conversations that the loaded page no longer holds. */
export function sectionsAsShown(sections: SmartSectionState[], kept: ReadonlyMap<string, KeptSmartConversation>): SmartSectionState[] {
  if (kept.size === 0) return sections;
  return sections.map((section) => {
    const present = new Set(section.threads.map((c) => c.id));
    const extra = [...kept.values()].filter((k) => k.sectionId === section.id && !present.has(k.thread.id)).map((k) => k.thread);
    return extra.length === 0 ? section : { ...section, threads: mergeConversationPages(section.threads, extra) };
  });
}

/** The category section that holds a conversation, if any. */
export function categorySectionOf(sections: SmartSectionState[], conversationId: string): SmartSectionId | undefined {
  return sections.find((s) => isCategorySection(s.id) && s.threads.some((c) => c.id === conversationId))?.id;
}

/** The exit timer's end: the conversation leaves every section but "starred" and "seen". */
export function withoutExitedConversation(sections: SmartSectionState[], conversationId: string): SmartSectionState[] {
  return sections.map((s) =>
    s.id === 'starred' || s.id === 'seen' || !s.threads.some((c) => c.id === conversationId)
      ? s
      : { ...s, threads: s.threads.filter((c) => c.id !== conversationId) },
  );
}

export function smartConversations(sections: SmartSectionState[]): MailConversation[] {
  const order = new Map(SMART_SECTION_IDS.map((id, i) => [id, i]));
  return [...sections].sort((a, b) => (order.get(a.id) ?? 0) - (order.get(b.id) ?? 0)).flatMap((s) => s.threads);
}

function containsMessage(conversation: MailConversation, message: MailSummary): boolean {
  return conversation.id === conversationKey(message) || allMessages(conversation).some((m) => m.id === message.id);
}

/** The visible conversation that holds the active message, else the active conversation when it holds it. */
export function currentConversation(
  visible: MailConversation[],
  activeMessage: MailSummary | null,
  activeConversation: MailConversation | null,
): MailConversation | null {
  if (!activeMessage) return null;
  const found =
    visible.find((c) => allMessages(c).some((m) => m.id === activeMessage.id)) ??
    visible.find((c) => c.id === conversationKey(activeMessage));
  if (found) return found;
  return activeConversation && containsMessage(activeConversation, activeMessage) ? activeConversation : null;
}

/** Keeps the reading pane on its conversation as the list changes under it. */
export function followActive(
  visible: MailConversation[],
  activeMessage: MailSummary | null,
): { conversation: MailConversation; message: MailSummary } | null {
  if (!activeMessage) return null;
  const conversation =
    visible.find((c) => allMessages(c).some((m) => m.id === activeMessage.id)) ??
    visible.find((c) => c.id === conversationKey(activeMessage));
  if (!conversation) return null;
  const mid = activeMessage.message_id?.toLowerCase();
  const message =
    conversation.messages.find((m) => m.id === activeMessage.id) ??
    (mid ? conversation.messages.find((m) => m.message_id?.toLowerCase() === mid) : undefined) ??
    conversation.latest;
  return { conversation, message };
}

export function isFlagged(conversation: MailConversation): boolean {
  return allMessages(conversation).some((m) => m.is_flagged === true);
}

const TAG_OR_ENTITY = /<\/?[a-z][^>]*>|<!--|&(?:[a-z][a-z0-9]+|#\d+|#x[0-9a-f]+);/i;
const BLOCKS = ['br', 'blockquote', 'div', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'li', 'p', 'pre', 'table', 'tr'];

/** A row's preview: markup and entities turned into plain text on one line. */
export function snippetText(text: string, parse: (html: string) => Document = (html) => new DOMParser().parseFromString(html, 'text/html')): string {
  let out = text.replace(/\r\n?/g, '\n');
  if (TAG_OR_ENTITY.test(out)) {
    const doc = parse(out);
    for (const el of doc.querySelectorAll('head, style, script, noscript, svg, template')) el.remove();
    for (const el of doc.querySelectorAll(BLOCKS.join(','))) {
      el.before(' ');
      el.after(' ');
    }
    out = doc.body?.textContent ?? '';
  }
  // eslint-disable-next-line no-control-regex
  return out.replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g, ' ').replace(/\s+/g, ' ').trim();
}

/** "HH:mm" today, "MMM d" this year, else "MMM d, yy"; an unparsable time shows nothing. */
export function listDateText(time: string, now: Date = new Date()): string {
  const instant = receivedInstant(time);
  if (!Number.isFinite(instant)) return '';
  const date = new Date(instant);
  if (isSameDay(date, now)) return format(date, 'HH:mm');
  if (isSameYear(date, now)) return format(date, 'MMM d');
  return format(date, 'MMM d, yy');
}

/** Near enough to the bottom that the next page should be asked for. */
export function nearBottom(el: Pick<HTMLElement, 'scrollHeight' | 'scrollTop' | 'clientHeight'>, distance: number): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight < distance;
}

export type WindowCommand = 'search' | 'compose' | 'settings' | 'reply' | 'forward' | 'archive' | 'spam';

export interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

/** Typing in a field, a select or editable content never triggers a shortcut. */
export function isTypingTarget(target: EventTarget | null): boolean {
  const el = target as { tagName?: string; isContentEditable?: boolean } | null;
  if (!el || typeof el.tagName !== 'string') return false;
  const tag = el.tagName.toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable === true;
}

/** The window's keyboard shortcuts; "Cmd" is the Command or the Control key. */
export function shortcutFor(e: KeyLike): WindowCommand | null {
  const cmd = e.metaKey || e.ctrlKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (e.altKey) return null;
  if (cmd) {
    if (e.shiftKey) return key === 'f' ? 'forward' : null;
    switch (key) {
      case 'f':
      case 'k':
        return 'search';
      case 'n':
        return 'compose';
      case ',':
        return 'settings';
      case 'r':
        return 'reply';
      default:
        return null;
    }
  }
  if (e.shiftKey) return e.key === '!' || e.key === '1' ? 'spam' : null;
  if (e.key === '/') return 'search';
  if (e.key === 'c') return 'compose';
  if (e.key === 'e') return 'archive';
  return null;
}

/**
 * The keyboard-shortcuts message: one line per action, its keys, two blanks and the label. On a Mac the
 * menu's symbols; elsewhere the keys as Linux desktops write them, with the single-key shortcuts beside.
 */
export function keyboardShortcutsText(t: Translate, platform: string = navigator.platform): string {
  const mac = isMacPlatform(platform);
  const combo = (parts: string[]) => keyCombo(parts, platform);
  const lines: [string, string][] = mac
    ? [
        [combo(['Mod', 'N']), 'shortcuts.compose'],
        [combo(['Mod', 'F']), 'shortcuts.search'],
        [combo(['Mod', 'R']), 'actions.reply'],
        [combo(['Mod', 'Shift', 'F']), 'actions.forward'],
        [combo(['Mod', 'Shift', 'A']), 'shortcuts.archive'],
        [combo(['Mod', 'Shift', 'J']), 'shortcuts.spam'],
        [combo(['Shift', 'Backspace']), 'shortcuts.permanentlyDelete'],
        [combo(['Mod', ',']), 'settings.title'],
      ]
    : [
        [`${combo(['Mod', 'N'])}, c`, 'shortcuts.compose'],
        [`${combo(['Mod', 'F'])}, ${combo(['Mod', 'K'])}, /`, 'shortcuts.search'],
        [combo(['Mod', 'R']), 'actions.reply'],
        [combo(['Mod', 'Shift', 'F']), 'actions.forward'],
        [`${combo(['Mod', 'Shift', 'A'])}, e`, 'shortcuts.archive'],
        [`${combo(['Mod', 'Shift', 'J'])}, ${combo(['Shift', '1'])}`, 'shortcuts.spam'],
        [combo(['Shift', 'Delete']), 'shortcuts.permanentlyDelete'],
        [combo(['Mod', ',']), 'settings.title'],
      ];
  return lines.map(([keys, label]) => `${keys}  ${t(label)}`).join('\n');
}

/** The reader window's target for a conversation opened from the list. */
export function readerTarget(conversation: MailConversation, viewKey: string) {
  const latest = conversation.latest;
  return {
    target: {
      accountId: latest.account_id,
      localMessageId: latest.id,
      ...(latest.message_id ? { rfcMessageId: latest.message_id } : {}),
      threadId: conversation.threadId || latest.thread_id || undefined,
      mailbox: viewKey,
    },
    focusedMessageId: latest.id,
  };
}

/** A new message starts from the scope's first account, else the first account loaded. */
export function composeAccount(scope: string[], accounts: MailboxAccount[]): string | undefined {
  return scope[0] ?? accounts[0]?.id;
}

/**
 * What the first start with no account does next. The usage-consent question is a dialog of the mailbox
 * window; an account window opened at the same time covers it, so a person meets two prompts and sees one.
 * The account window therefore waits for the answer: `waiting` is set when the first account list came back
 * empty. An account that arrives meanwhile (connected from elsewhere) ends the wait without a window.
 */
export function firstStartStep(
  waiting: boolean,
  accountCount: number | null,
  consent: 'enabled' | 'disabled' | 'unknown',
): 'wait' | 'open-account-window' | 'done' | null {
  if (!waiting) return null;
  if (accountCount !== null && accountCount > 0) return 'done';
  if (consent === 'unknown') return 'wait';
  return 'open-account-window';
}

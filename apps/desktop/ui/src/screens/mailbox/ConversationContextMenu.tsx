import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { allMessages, mailboxFamily, type MailConversation } from '../../model/conversations';

export const CATEGORIES = [
  ['people', 'inbox.categoryPeople'],
  ['transactions', 'inbox.categoryTransactions'],
  ['notifications', 'inbox.categoryNotifications'],
  ['newsletters', 'inbox.categoryNewsletters'],
  ['other', 'inbox.categoryOther'],
] as const;

export interface ConversationMenuActions {
  onReply(conversation: MailConversation): void;
  onForward(conversation: MailConversation): void;
  onStar(conversation: MailConversation, starred: boolean): void;
  onRead(conversation: MailConversation, read: boolean): void;
  onMove(conversation: MailConversation, action: 'archive' | 'spam' | 'not_spam' | 'trash'): void;
  onCategory(conversation: MailConversation, category: string): void;
}

/** The menu of one right-clicked conversation, at the pointer; a press outside it or Escape closes it. */
export function ConversationContextMenu({ conversation, x, y, onClose, ...actions }: { conversation: MailConversation; x: number; y: number; onClose(): void } & ConversationMenuActions) {
  const { t } = useTranslation();
  const ref = useRef<HTMLDivElement>(null);
  const [categories, setCategories] = useState(false);
  useEffect(() => {
    const press = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('mousedown', press);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('mousedown', press);
      window.removeEventListener('keydown', key);
    };
  }, [onClose]);
  const copies = allMessages(conversation);
  const flagged = copies.some((m) => m.is_flagged === true);
  const inSpam = copies.some((m) => mailboxFamily(m.mailbox) === 'Spam');
  const inInbox = conversation.messages.some((m) => mailboxFamily(m.mailbox) === 'INBOX');
  const run = (action: () => void) => () => {
    onClose();
    action();
  };
  const left = Math.max(0, Math.min(x, window.innerWidth - 228));
  const top = Math.max(0, Math.min(y, window.innerHeight - 320));
  return (
    <div ref={ref} className="conversation-menu" role="menu" style={{ left, top }} data-conversation-id={conversation.id}>
      <button type="button" role="menuitem" className="conversation-menu-reply" onClick={run(() => actions.onReply(conversation))}>
        {t('actions.reply')}
      </button>
      <button type="button" role="menuitem" className="conversation-menu-forward" onClick={run(() => actions.onForward(conversation))}>
        {t('actions.forward')}
      </button>
      <button type="button" role="menuitem" className="conversation-menu-star" onClick={run(() => actions.onStar(conversation, !flagged))}>
        {flagged ? t('actions.contextUnstar') : t('actions.contextStar')}
      </button>
      <button type="button" role="menuitem" className="conversation-menu-read" onClick={run(() => actions.onRead(conversation, conversation.unread))}>
        {conversation.unread ? t('actions.markRead') : t('actions.markUnread')}
      </button>
      <button type="button" role="menuitem" className="conversation-menu-spam" onClick={run(() => actions.onMove(conversation, inSpam ? 'not_spam' : 'spam'))}>
        {inSpam ? t('actions.notSpam') : t('actions.spam')}
      </button>
      <button type="button" role="menuitem" className="conversation-menu-trash" onClick={run(() => actions.onMove(conversation, 'trash'))}>
        {t('actions.delete')}
      </button>
      <button type="button" role="menuitem" className="conversation-menu-archive" disabled={!inInbox} onClick={run(() => actions.onMove(conversation, 'archive'))}>
        {t('actions.archive')}
      </button>
      <button type="button" role="menuitem" aria-haspopup="menu" aria-expanded={categories} className="conversation-menu-categorize"
        onClick={() => setCategories((open) => !open)}>
        {t('actions.categorize')} ›
      </button>
      {categories ? (
        <div className="conversation-menu-categories" role="menu">
          {CATEGORIES.map(([key, label]) => (
            <button key={key} type="button" role="menuitem" data-category={key} onClick={run(() => actions.onCategory(conversation, key))}>
              {t(label)}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

import { ActionIcon, Tooltip } from '@mantine/core';
import { IconArchive, IconMail, IconMailOpened, IconMailbox, IconAlertOctagon, IconStar, IconStarFilled, IconTrash } from '@tabler/icons-react';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import './reader.css';
import { useTranslation } from 'react-i18next';
import type { MailSummary } from '../../model/conversations';
import { errorText, isPermanentDeleteKey } from '../../model/mailActions';
import { desktopApi } from '../../shell/desktopApi';
import { askConfirmation, showMessage } from '../../shell/shell';
import { EmptyState } from '../common';
import {
  BodyCache,
  defaultExpandedId,
  expansionOnFocus,
  expansionOnListChange,
  isSentMessage,
  threadKey,
  type StoredExpansion,
} from './readerLogic';
import { withEarlyBody } from './earlyBody';
import { ThreadMessage } from './ThreadMessage';
import { TranslateButton, TranslationStatusLine, useConversationTranslation } from './TranslateControl';
import type { ShownTranslation } from '../../model/translationControl';
import { inertText } from '../../model/displayText';
import type { FlowMessage } from '../../model/translationFlow';

export interface ConversationReaderProps {
  message?: MailSummary;
  messages?: MailSummary[];
  focusedMessageId?: string;
  accountEmail?: string;
  onComposeTo?: (message: MailSummary, address: string) => void;
  onAddressContextMenu?: (message: MailSummary, address: string) => void;
  onReply?: (message: MailSummary) => void;
  onReplyAll?: (message: MailSummary) => void;
  onForward?: (message: MailSummary) => void;
  onSendAgain?: (message: MailSummary) => void;
  actionsDisabled?: boolean;
  onArchive?: () => void;
  onSpam?: () => void;
  onTrash?: () => void;
  onToggleRead?: (read: boolean) => void;
  onToggleStar?: (message: MailSummary, starred: boolean) => void;
  onPermanentDelete?: (message: MailSummary) => Promise<void> | void;
  unsubscribeLoading?: boolean;
  onUnsubscribe?: (message: MailSummary) => Promise<boolean> | void;
  /** The host's body cache (the reader window starts the first body before the conversation arrives). */
  bodies?: BodyCache;
}

function ToolbarButton({ label, className, disabled, onClick, children, color }: { label: string; className: string; disabled?: boolean; onClick?: () => void; children: ReactNode; color?: string }) {
  return (
    <Tooltip label={label}>
      <ActionIcon variant="subtle" color={color ?? 'gray'} className={className} aria-label={label} disabled={disabled} onClick={onClick}>
        {children}
      </ActionIcon>
    </Tooltip>
  );
}

export function ConversationReader(props: ConversationReaderProps) {
  const { message, messages, focusedMessageId, accountEmail, onComposeTo, onAddressContextMenu, actionsDisabled } = props;
  const { t } = useTranslation();
  const shown = useMemo(() => (messages && messages.length > 0 ? messages : message ? [message] : []), [messages, message]);
  const latest = shown[shown.length - 1];
  const key = latest ? threadKey(latest) : '';
  const defaultId = defaultExpandedId(shown, focusedMessageId);

  const [stored, setStored] = useState<StoredExpansion | null>(null);
  const [previous, setPrevious] = useState<MailSummary[]>(shown);
  const [focusInputs, setFocusInputs] = useState<[string, string | undefined, string | undefined] | null>(null);
  let expansion = stored;
  // Expansion follows the host: changes are applied during render, so no frame shows a stale card open.
  if (!focusInputs || focusInputs[0] !== key || focusInputs[1] !== defaultId || focusInputs[2] !== focusedMessageId) {
    expansion = expansionOnFocus(stored, key, defaultId, focusedMessageId);
    setFocusInputs([key, defaultId, focusedMessageId]);
    setStored(expansion);
  }
  if (previous !== shown) {
    if (expansion && expansion.key === key) expansion = expansionOnListChange(expansion, previous, shown);
    setPrevious(shown);
    setStored(expansion);
  }
  const expandedId = expansion && expansion.key === key ? expansion.id : (defaultId ?? null);

  // One body cache per conversation: a body loads once however often its card opens.
  const { bodies } = props;
  const cache = useMemo(() => bodies ?? new BodyCache(withEarlyBody(desktopApi.content)), [key, bodies]);
  const loadContent = useMemo(() => (id: string) => cache.get(id), [cache]);
  const peekContent = useMemo(() => (id: string) => cache.peek(id), [cache]);

  const [translation, setTranslation] = useState<ShownTranslation | null>(null);
  const flowMessages = useMemo<FlowMessage[]>(
    () =>
      shown.map((m) => ({
        id: m.id,
        subject: typeof m.subject === 'string' ? m.subject : '',
        snippet: typeof m.snippet === 'string' ? m.snippet : null,
        body_text: typeof m.body_text === 'string' ? m.body_text : null,
      })),
    [shown],
  );
  const translate = useConversationTranslation({
    subject: typeof message?.subject === 'string' ? message.subject : '',
    messages: flowMessages,
    currentMessageId: message?.id ?? '',
    currentThreadId: typeof message?.thread_id === 'string' ? message.thread_id : '',
    loadContent: async (id) => ({ ...(await loadContent(id)) }),
    onTranslationChange: setTranslation,
  });

  const articleRef = useRef<HTMLElement>(null);
  const sentinelRef = useRef<HTMLDivElement>(null);
  const [compact, setCompact] = useState(false);
  useEffect(() => {
    setCompact(false);
    if (typeof IntersectionObserver === 'undefined' || !articleRef.current || !sentinelRef.current) return;
    const observer = new IntersectionObserver(([entry]) => setCompact(!entry.isIntersecting), { root: articleRef.current, threshold: 0 });
    observer.observe(sentinelRef.current);
    return () => observer.disconnect();
  }, [key]);

  // A permanent deletion asks first; a second request while the question is open is ignored.
  const confirming = useRef(false);
  const { onPermanentDelete } = props;
  const permanentDelete = useCallback(
    async (target: MailSummary) => {
      if (actionsDisabled || confirming.current || !onPermanentDelete) return;
      confirming.current = true;
      try {
        if (await askConfirmation(t('reader.permanentDeleteTitle'), t('reader.permanentDeleteBody'), t('actions.permanentlyDelete')))
          await onPermanentDelete(target);
      } catch (e) {
        await showMessage(t('feedback.permanentDeleteFailed'), errorText(e), 'error').catch((f: unknown) =>
          console.error('Could not show permanent-delete failure', f),
        );
      } finally {
        confirming.current = false;
      }
    },
    [actionsDisabled, onPermanentDelete, t],
  );
  const expandedMessage = shown.find((m) => m.id === expandedId);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isPermanentDeleteKey(e, navigator.platform)) return;
      const el = e.target as HTMLElement | null;
      if (el && (el.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName))) return;
      e.preventDefault();
      if (expandedMessage) void permanentDelete(expandedMessage);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [expandedMessage, permanentDelete]);

  if (!message || !latest) {
    return (
      <main className="reader">
        <EmptyState title={t('reader.emptyTitle')} body={t('reader.emptyBody')} />
      </main>
    );
  }
  const anyUnread = shown.some((m) => !m.is_read);
  const spamFamily = message.mailbox.split('::')[0] === 'Spam';
  const starred = message.is_flagged === true;
  const subject = inertText(
    translation
      ? translation.subject
      : typeof message.subject === 'string' && message.subject !== ''
        ? message.subject
        : t('inbox.noSubject'),
  );
  const rebuildKey = typeof latest.thread_id === 'string' && latest.thread_id !== '' ? latest.thread_id : message.id;

  return (
    <main className="reader" id="main-content">
      <div className="reader-toolbar">
        <ToolbarButton label={t('actions.archive')} className="reader-archive" disabled={actionsDisabled} onClick={props.onArchive}>
          <IconArchive size={18} />
        </ToolbarButton>
        <ToolbarButton label={spamFamily ? t('actions.notSpam') : t('actions.spam')} className="reader-spam" disabled={actionsDisabled} onClick={props.onSpam}>
          {spamFamily ? <IconMailbox size={18} /> : <IconAlertOctagon size={18} />}
        </ToolbarButton>
        <ToolbarButton label={anyUnread ? t('actions.markRead') : t('actions.markUnread')} className="reader-read" disabled={actionsDisabled}
          onClick={() => props.onToggleRead?.(anyUnread)}>
          {anyUnread ? <IconMailOpened size={18} /> : <IconMail size={18} />}
        </ToolbarButton>
        <ToolbarButton label={t('actions.delete')} className="reader-trash" disabled={actionsDisabled} onClick={props.onTrash}>
          <IconTrash size={18} />
        </ToolbarButton>
        <div className="reader-toolbar-spacer" />
        <ToolbarButton label={starred ? t('actions.unstar') : t('actions.star')} className="reader-star" color={starred ? 'yellow' : 'gray'}
          onClick={() => props.onToggleStar?.(message, !starred)}>
          {starred ? <IconStarFilled size={18} /> : <IconStar size={18} />}
        </ToolbarButton>
        <TranslateButton control={translate} />
      </div>
      <article className="reader-content" key={rebuildKey} ref={articleRef}>
        <div className="reader-subject-sentinel" ref={sentinelRef} />
        <div className="reader-subject-surface">
          <h1 className="reader-subject" dir="auto" data-compact={compact ? '' : undefined} title={compact ? subject : undefined}>
            {subject}
          </h1>
        </div>
        <TranslationStatusLine control={translate} />
        {shown.map((m) => (
          <ThreadMessage
            key={m.id}
            message={m}
            isSent={isSentMessage(m, accountEmail)}
            isLatest={m.id === latest.id}
            isExpanded={m.id === expandedId}
            canCollapse={shown.length > 1}
            onToggleExpanded={() => setStored({ key, id: m.id === expandedId ? null : m.id })}
            loadContent={loadContent}
            peekContent={peekContent}
            onComposeTo={onComposeTo ? (address) => onComposeTo(m, address) : undefined}
            onAddressContextMenu={onAddressContextMenu ? (address) => onAddressContextMenu(m, address) : undefined}
            actionsDisabled={actionsDisabled}
            threadUnread={anyUnread}
            onArchive={props.onArchive}
            onSpam={props.onSpam}
            onTrash={props.onTrash}
            onToggleRead={props.onToggleRead}
            onPermanentDelete={(target) => void permanentDelete(target)}
            onReply={props.onReply ? () => props.onReply?.(m) : undefined}
            onReplyAll={props.onReplyAll ? () => props.onReplyAll?.(m) : undefined}
            onForward={props.onForward ? () => props.onForward?.(m) : undefined}
            onSendAgain={props.onSendAgain ? () => props.onSendAgain?.(m) : undefined}
            unsubscribeLoading={props.unsubscribeLoading}
            onUnsubscribe={props.onUnsubscribe}
            translatedContent={translation?.contents[m.id]}
          />
        ))}
      </article>
    </main>
  );
}

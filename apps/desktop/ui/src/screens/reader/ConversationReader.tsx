import { useEffect, useMemo, useRef, useState } from 'react';
import './reader.css';
import { useTranslation } from 'react-i18next';
import type { MailSummary } from '../../model/conversations';
import { desktopApi } from '../../shell/desktopApi';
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
import { ThreadMessage } from './ThreadMessage';

export interface ConversationReaderProps {
  message?: MailSummary;
  messages?: MailSummary[];
  focusedMessageId?: string;
  accountEmail?: string;
  onComposeTo?: (message: MailSummary, address: string) => void;
  onAddressContextMenu?: (message: MailSummary, address: string) => void;
}

export function ConversationReader({ message, messages, focusedMessageId, accountEmail, onComposeTo, onAddressContextMenu }: ConversationReaderProps) {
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
  const cache = useMemo(() => new BodyCache(desktopApi.content), [key]);
  const loadContent = useMemo(() => (id: string) => cache.get(id), [cache]);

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

  if (!message || !latest) {
    return (
      <main className="reader">
        <EmptyState title={t('reader.emptyTitle')} body={t('reader.emptyBody')} />
      </main>
    );
  }
  const subject = typeof message.subject === 'string' && message.subject !== '' ? message.subject : t('inbox.noSubject');
  const rebuildKey = typeof latest.thread_id === 'string' && latest.thread_id !== '' ? latest.thread_id : message.id;

  return (
    <main className="reader" id="main-content">
      <div className="reader-toolbar">
        <div className="reader-toolbar-spacer" />
      </div>
      <article className="reader-content" key={rebuildKey} ref={articleRef}>
        <div className="reader-subject-sentinel" ref={sentinelRef} />
        <div className="reader-subject-surface">
          <h1 className="reader-subject" data-compact={compact ? '' : undefined} title={compact ? subject : undefined}>
            {subject}
          </h1>
        </div>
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
            onComposeTo={onComposeTo ? (address) => onComposeTo(m, address) : undefined}
            onAddressContextMenu={onAddressContextMenu ? (address) => onAddressContextMenu(m, address) : undefined}
          />
        ))}
      </article>
    </main>
  );
}

import { Loader } from '@mantine/core';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { allMessages, type MailConversation, type MailSummary } from '../../model/conversations';
import { desktopApi } from '../../shell/desktopApi';
import { announceReaderFailure, announceReaderMutation, onReaderTarget } from '../../shell/events';
import { closeCurrentWindow, showMessage } from '../../shell/shell';
import { openComposeWindow, readReaderSeed, type ReaderSeed } from '../../shell/windows';
import { WindowDragRegion } from '../common';
import { ConversationReader } from './ConversationReader';

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : JSON.stringify(e));

/** The conversation with the given messages marked read in every list that holds them. */
export function withReadMarks(conversation: MailConversation, ids: Set<string>): MailConversation {
  const mark = (m: MailSummary) => (ids.has(m.id) ? { ...m, is_read: true } : m);
  const messages = conversation.messages.map(mark);
  return {
    ...conversation,
    messages,
    sourceMessages: conversation.sourceMessages?.map(mark),
    latest: mark(conversation.latest),
    unread: (conversation.sourceMessages ?? messages).some((m) => !ids.has(m.id) && !m.is_read),
  };
}

export function ReaderWindow() {
  const { t } = useTranslation();
  const [seed, setSeed] = useState<ReaderSeed | null>(() => readReaderSeed(window.location.search));
  const [conversation, setConversation] = useState<MailConversation | null>(null);
  const [accountEmail, setAccountEmail] = useState<string | undefined>(undefined);
  const [loading, setLoading] = useState(seed !== null);
  const generation = useRef(0);

  const report = useCallback((e: unknown) => showMessage(t('errors.generic'), errorText(e), 'error').catch(() => {}), [t]);

  const failAndClose = useCallback(async (accountId: string) => {
    try {
      await announceReaderFailure({ accountId });
    } catch (e) {
      await report(e);
    }
    await closeCurrentWindow().catch((e: unknown) => console.error('Could not close the reader window', e));
  }, [report]);

  const markRead = useCallback(async (loaded: MailConversation, target: ReaderSeed['target'], mine: number) => {
    const unread = allMessages(loaded).filter((m) => !m.is_read);
    if (unread.length === 0) return;
    const results = await Promise.allSettled(unread.map((m) => desktopApi.setRead(m.id, true)));
    const done = unread.filter((_, i) => results[i].status === 'fulfilled').map((m) => m.id);
    const firstFailure = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
    if (done.length === 0) {
      if (firstFailure) await report(firstFailure.reason);
      return;
    }
    if (generation.current !== mine) return;
    const ids = new Set(done);
    setConversation((c) => (c ? withReadMarks(c, ids) : c));
    await announceReaderMutation({
      accountId: target.accountId,
      threadId: loaded.threadId || loaded.latest.thread_id,
      messageIds: done,
      mutation: 'read',
    });
    if (firstFailure) await report(firstFailure.reason);
  }, [report]);

  useEffect(() => {
    document.title = 'Pelso';
    if (!seed) return;
    const mine = ++generation.current;
    setLoading(true);
    setConversation(null);
    void (async () => {
      try {
        const [accounts, found] = await Promise.all([desktopApi.accounts(), desktopApi.conversationForTarget(seed.target)]);
        if (generation.current !== mine) return;
        const account = (accounts as { id?: string; email?: string }[]).find((a) => a.id === seed.target.accountId);
        setAccountEmail(account?.email);
        const loaded = found as MailConversation | null;
        if (loaded) {
          setConversation(loaded);
          const subject = loaded.latest?.subject;
          document.title = typeof subject === 'string' && subject !== '' ? subject : 'Pelso';
          void markRead(loaded, seed.target, mine).catch((e: unknown) => void report(e));
        } else {
          await showMessage(t('errors.generic'), t('reader.emptyBody'), 'warning').catch(() => {});
          await failAndClose(seed.target.accountId);
        }
      } catch (e) {
        if (generation.current !== mine) return;
        await report(e);
        await failAndClose(seed.target.accountId);
      } finally {
        if (generation.current === mine) setLoading(false);
      }
    })();
  }, [seed, t, report, failAndClose, markRead]);

  useEffect(() => {
    const listening = onReaderTarget((next) => setSeed(next));
    return () => {
      generation.current += 1;
      void listening.then((stop) => stop());
    };
  }, []);

  if (loading) {
    return (
      <main className="reader-window reader-window-loading">
        <WindowDragRegion className="reader-window-titlebar" />
        <Loader size="sm" />
      </main>
    );
  }
  const messages = conversation?.messages ?? [];
  const focused = messages.find((m) => m.id === seed?.focusedMessageId) ?? messages[messages.length - 1];
  return (
    <div className="reader-window">
      <WindowDragRegion className="reader-window-titlebar" />
      <ConversationReader
        message={focused}
        messages={messages}
        focusedMessageId={focused?.id}
        accountEmail={accountEmail}
        onComposeTo={(m, address) => void openComposeWindow({ accountId: m.account_id, to: address })}
        onAddressContextMenu={(m, address) =>
          void desktopApi
            .showEmailAddressContextMenu(m.account_id, address, t('actions.copy'), t('reader.newMessageTo', { address }))
            .catch((e: unknown) => void report(e))
        }
      />
    </div>
  );
}

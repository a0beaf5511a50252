import { Loader } from '@mantine/core';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  actionTargetMessages,
  allMessages,
  groupConversations,
  isFromSender,
  mailboxFamily,
  withoutMessageCopy,
  withReadState,
  type MailConversation,
  type MailSummary,
  type MoveAction,
  type SenderCleanupTarget,
} from '../../model/conversations';
import {
  cleanupFeedback,
  cleanupNeedsRestore,
  readCleanupResult,
  readUnsubscribeOutcome,
  settleCalls,
  unsubscribeText,
} from '../../model/mailActions';
import { desktopApi } from '../../shell/desktopApi';
import { announceReaderFailure, announceReaderMutation, onMenuAction, onReaderTarget } from '../../shell/events';
import { decodeMenuComposeTarget } from '../../shell/menu';
import { bridge, closeCurrentWindow, showMessage } from '../../shell/shell';
import { openComposeWindow, READER_SEED_PREFIX, readReaderSeed, WINDOW_ADOPTED_EVENT, type ReaderSeed } from '../../shell/windows';
import { ActionStatus, useActionStatus } from '../actions/ActionStatus';
import { WindowDragRegion } from '../common';
import { startForward, startReply, startSendAgain } from '../compose/start';
import { ConversationReader } from './ConversationReader';
import { BodyCache } from './readerLogic';
import { inertText } from '../../model/displayText';
import { ReaderWarmup } from './ReaderWarmup';

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : JSON.stringify(e));

/** The copy's fields as the back end answered, laid over it wherever the conversation holds it. */
export function withMessageMerged(conversation: MailConversation, id: string, fields: Partial<MailSummary>): MailConversation {
  const merge = (m: MailSummary) => (m.id === id ? { ...m, ...fields, id: m.id } : m);
  return {
    ...conversation,
    messages: conversation.messages.map(merge),
    sourceMessages: conversation.sourceMessages?.map(merge),
    latest: merge(conversation.latest),
  };
}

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

// How long a handed-out window waits for its seed to reach its storage before it reads what there is.
const SEED_WAIT_MS = 10000;

export function ReaderWindow() {
  const { t } = useTranslation();
  const [seed, setSeed] = useState<ReaderSeed | null>(() => readReaderSeed(window.location.search));
  // One body cache per seed, so that the message asked for can start loading with the conversation.
  const bodies = useMemo(() => new BodyCache(desktopApi.content), [seed]);
  const [conversation, setConversation] = useState<MailConversation | null>(null);
  const [accountEmail, setAccountEmail] = useState<string | undefined>(undefined);
  const [loading, setLoading] = useState(seed !== null);
  // A window made in advance, not yet handed out: it has no seed and its address names none.
  const [spare, setSpare] = useState(() => seed === null && !new URLSearchParams(window.location.search).has('seedKey'));
  const generation = useRef(0);
  const [busy, setBusy] = useState(false);
  const [unsubscribing, setUnsubscribing] = useState(false);
  const [cleaningUp, setCleaningUp] = useState(false);
  const { toast, show: showToast, hide: hideToast } = useActionStatus();
  // Handlers read the latest state through refs: a click and the state it sees must agree.
  const state = useRef({ conversation, busy, seed, unsubscribing, cleaningUp });
  state.current = { conversation, busy, seed, unsubscribing, cleaningUp };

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
    hideToast();
    setLoading(true);
    setConversation(null);
    // The focused message is the one the window opens on: its body loads beside the conversation rather
    // than after it. A failure is left to the card, which asks again.
    if (seed.focusedMessageId) bodies.get(seed.focusedMessageId).catch(() => {});
    void (async () => {
      try {
        const [accounts, found] = await Promise.all([desktopApi.accounts(), desktopApi.conversationForTarget(seed.target)]);
        if (generation.current !== mine) return;
        const account = (accounts as { id?: string; email?: string }[]).find((a) => a.id === seed.target.accountId);
        setAccountEmail(account?.email);
        const loaded = found as MailConversation | null;
        if (loaded) {
          setConversation(loaded);
          const subject = typeof loaded.latest?.subject === 'string' ? inertText(loaded.latest.subject) : '';
          document.title = subject !== '' ? subject : 'Pelso';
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
  }, [seed, bodies, t, report, failAndClose, markRead, hideToast]);

  // A reader window made in advance has no seed until it is handed out: then its address carries one.
  useEffect(() => {
    // The seed is written by the page that asked for this window, in another web process: it may reach this
    // page's storage a moment after the hand-out, announced by a storage event. Until then the window waits.
    let stopWaiting = () => {};
    const take = (force: boolean) => {
      if (state.current.seed !== null) return true;
      const key = new URLSearchParams(window.location.search).get('seedKey');
      if (key === null) return false;
      if (!force && localStorage.getItem(READER_SEED_PREFIX + key) === null) return false;
      setSeed(readReaderSeed(window.location.search));
      return true;
    };
    const adopted = () => {
      setSpare(false);
      stopWaiting();
      if (take(false)) return;
      const onStorage = (e: StorageEvent) => {
        if (e.key !== null && e.key.startsWith(READER_SEED_PREFIX) && take(false)) stopWaiting();
      };
      const started = Date.now();
      const poll = window.setInterval(() => {
        if (take(Date.now() - started > SEED_WAIT_MS)) stopWaiting();
      }, 50);
      window.addEventListener('storage', onStorage);
      stopWaiting = () => {
        window.removeEventListener('storage', onStorage);
        window.clearInterval(poll);
        stopWaiting = () => {};
      };
    };
    window.addEventListener(WINDOW_ADOPTED_EVENT, adopted);
    if (state.current.seed === null && new URLSearchParams(window.location.search).has('seedKey')) setSeed(readReaderSeed(window.location.search));
    // Without a seed the page is a spare: once it has painted it tells the shell it can be handed out.
    let frame = 0;
    if (state.current.seed === null) {
      frame = requestAnimationFrame(() => {
        frame = requestAnimationFrame(() => {
          frame = 0;
          if (state.current.seed === null) bridge()?.__waitingForSeed?.();
        });
      });
    }
    return () => {
      window.removeEventListener(WINDOW_ADOPTED_EVENT, adopted);
      stopWaiting();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, []);

  useEffect(() => {
    const listening = onReaderTarget((next) => setSeed(next));
    return () => {
      generation.current += 1;
      void listening.then((stop) => stop());
    };
  }, []);


  const close = useCallback(() => closeCurrentWindow().catch((e: unknown) => console.error('Could not close the reader window', e)), []);
  const reload = useCallback(async () => {
    const { seed: current } = state.current;
    if (!current) return null;
    const found = (await desktopApi.conversationForTarget(current.target)) as MailConversation | null;
    setConversation(found);
    return found;
  }, []);
  const mutated = useCallback((messageIds: string[], mutation: string) => {
    const { seed: current, conversation: shown } = state.current;
    if (!current) return Promise.resolve();
    return announceReaderMutation({ accountId: current.target.accountId, threadId: current.target.threadId ?? shown?.threadId, messageIds, mutation });
  }, []);

  const move = useCallback(
    async (action: MoveAction) => {
      const { conversation: shown, busy: running, seed: current } = state.current;
      if (!shown || running || !current) return;
      const targets = actionTargetMessages(shown, current.target.mailbox ?? 'INBOX', action);
      if (targets.length === 0) return;
      setBusy(true);
      try {
        const outcomes = await Promise.allSettled(targets.map((m) => desktopApi.action(m.account_id, m.mailbox, m.uid, action)));
        const { done, firstFailure } = settleCalls(targets, outcomes);
        const moved = targets.filter((_, i) => done[i]).map((m) => m.id);
        if (moved.length > 0) await mutated(moved, action);
        if (moved.length < targets.length) {
          await reload().catch((e: unknown) => console.error('Could not reload the conversation', e));
          await report(firstFailure);
        } else {
          await close();
        }
      } finally {
        setBusy(false);
      }
    },
    [mutated, reload, report, close],
  );

  const toggleRead = useCallback(
    async (read: boolean) => {
      const { conversation: shown, busy: running } = state.current;
      if (!shown || running) return;
      const copies = allMessages(shown).filter((m) => m.is_read !== read);
      if (copies.length === 0) return;
      setBusy(true);
      try {
        const outcomes = await Promise.allSettled(copies.map((m) => desktopApi.setRead(m.id, read)));
        const done = copies.filter((_, i) => outcomes[i].status === 'fulfilled').map((m) => m.id);
        const failure = outcomes.find((o): o is PromiseRejectedResult => o.status === 'rejected');
        if (done.length > 0) {
          const ids = new Set(done);
          setConversation((c) => (c ? withReadState(c, ids, read) : c));
          await mutated(done, 'read');
        }
        if (failure) await report(failure.reason);
      } finally {
        setBusy(false);
      }
    },
    [mutated, report],
  );

  // The copy leaves the view only once the server has let it go.
  const permanentDelete = useCallback(
    async (message: MailSummary) => {
      const { conversation: shown, busy: running } = state.current;
      if (!shown || running) return;
      setBusy(true);
      try {
        await desktopApi.action(message.account_id, message.mailbox, message.uid, 'delete');
        const rest = withoutMessageCopy(shown, message);
        setConversation(rest ?? null);
        await mutated([message.id], 'delete');
        if (!rest) await close();
      } catch (e) {
        await report(e);
      } finally {
        setBusy(false);
      }
    },
    [mutated, report, close],
  );

  const star = useCallback(
    async (message: MailSummary, starred: boolean) => {
      if (state.current.busy) return;
      setBusy(true);
      try {
        const answer = (await desktopApi.setStarred(message.id, starred)) as Partial<MailSummary> | null;
        setConversation((c) => (c ? withMessageMerged(c, message.id, { ...(answer ?? {}), is_flagged: starred }) : c));
        await mutated([message.id], 'star');
      } catch (e) {
        await report(e);
      } finally {
        setBusy(false);
      }
    },
    [mutated, report],
  );

  const cleanUp = useCallback(
    async (target: SenderCleanupTarget) => {
      const { conversation: before, busy: running, cleaningUp: already } = state.current;
      if (already || running || !before) return;
      const mine = generation.current;
      const ids = allMessages(before).filter((m) => isFromSender(m, target)).map((m) => m.id);
      hideToast();
      setCleaningUp(true);
      const others = allMessages(before).filter((m) => !isFromSender(m, target));
      setConversation(others.length > 0 ? { ...before, ...groupConversations(others)[0] } : null);
      const reconcile = async () => {
        if (generation.current !== mine) return;
        try {
          if (!(await reload())) await close();
        } catch (e) {
          console.error('Could not reconcile sender cleanup', e);
        }
      };
      try {
        let answer: unknown;
        try {
          answer = await desktopApi.trashMessagesFromSender(target.accountId, target.senderAddress);
        } catch (e) {
          if (generation.current === mine) setConversation(before);
          await reconcile();
          if (generation.current === mine) showToast(t('feedback.unsubscribeCleanupFailed'), 'error');
          console.error('Could not move sender messages to Trash', e);
          return;
        }
        const result = readCleanupResult(answer);
        if (generation.current === mine && cleanupNeedsRestore(result)) setConversation(before);
        await announceReaderMutation({ accountId: target.accountId, threadId: state.current.seed?.target.threadId, messageIds: ids, mutation: 'trash' }).catch(
          (e: unknown) => console.warn('Could not notify the main window about sender cleanup', e),
        );
        await reconcile();
        if (generation.current === mine) {
          const feedback = cleanupFeedback(t, result);
          showToast(feedback.message, feedback.tone);
        }
      } finally {
        setCleaningUp(false);
      }
    },
    [hideToast, reload, close, showToast, t],
  );

  const unsubscribe = useCallback(
    async (message: MailSummary): Promise<boolean> => {
      if (state.current.unsubscribing) return false;
      setUnsubscribing(true);
      try {
        const outcome = readUnsubscribeOutcome(await desktopApi.unsubscribe(message.id));
        await mutated([message.id], 'unsubscribe').catch((e: unknown) => console.warn('Could not notify the main window about unsubscribe', e));
        const target = outcome.cleanupTarget;
        showToast(
          unsubscribeText(t, outcome),
          'success',
          target ? { label: t('feedback.unsubscribeCleanupAction'), onAction: () => void cleanUp(target) } : undefined,
        );
        return true;
      } catch (e) {
        await report(e);
        return false;
      } finally {
        setUnsubscribing(false);
      }
    },
    [mutated, showToast, t, cleanUp, report],
  );

  const messagesNow = conversation?.messages ?? [];
  const focusedNow = messagesNow.find((m) => m.id === seed?.focusedMessageId) ?? messagesNow[messagesNow.length - 1];
  const spamOrNot = useCallback(
    () => void move(focusedNow && mailboxFamily(focusedNow.mailbox) === 'Spam' ? 'not_spam' : 'spam'),
    [move, focusedNow],
  );
  // Replies take the shown messages as their conversation and the account's address as the own one.
  const reply = useCallback(
    (message: MailSummary, replyAll: boolean) =>
      void startReply(t, { message, conversation: state.current.conversation?.messages ?? [message], ownAddress: accountEmail, replyAll }).catch(report),
    [t, accountEmail, report],
  );
  const forward = useCallback((message: MailSummary) => void startForward(t, message).catch(report), [t, report]);
  const composeTo = useCallback(
    (accountId: string, address: string) => void openComposeWindow({ accountId, to: address }).catch(report),
    [report],
  );
  const copyFailed = useCallback(() => void showMessage(t('errors.generic'), t('errors.copyFailed'), 'error').catch(() => {}), [t]);
  const menu = useRef({ move, spamOrNot, reply, forward, focusedNow, composeTo, copyFailed });
  menu.current = { move, spamOrNot, reply, forward, focusedNow, composeTo, copyFailed };
  useEffect(() => {
    const listening = onMenuAction((id) => {
      const focusedMessage = menu.current.focusedNow;
      if (id === 'archive') void menu.current.move('archive');
      else if (id === 'spam') menu.current.spamOrNot();
      else if (id === 'reply' && focusedMessage) menu.current.reply(focusedMessage, false);
      else if (id === 'forward' && focusedMessage) menu.current.forward(focusedMessage);
      else if (id === 'copy-email-address-failed' && focusedMessage) menu.current.copyFailed();
      else {
        // "New message to…" of the address menu: from the account of the message in focus only.
        const target = decodeMenuComposeTarget(id);
        if (target && focusedMessage && target.accountId === focusedMessage.account_id) menu.current.composeTo(target.accountId, target.address);
      }
    });
    return () => void listening.then((stop) => stop());
  }, []);

  // A spare waits with the reader drawn out of sight once, so that the message it is handed comes quickly.
  if (loading || spare) {
    return (
      <main className="reader-window reader-window-loading" data-has-seed={seed ? 'true' : 'false'}>
        <WindowDragRegion className="reader-window-titlebar" />
        <Loader size="sm" />
        {spare ? <ReaderWarmup /> : null}
      </main>
    );
  }
  const messages = conversation?.messages ?? [];
  const focused = messages.find((m) => m.id === seed?.focusedMessageId) ?? messages[messages.length - 1];
  return (
    <div className="reader-window" data-has-seed={seed ? 'true' : 'false'}>
      <WindowDragRegion className="reader-window-titlebar" />
      <ConversationReader
        message={focused}
        messages={messages}
        bodies={bodies}
        focusedMessageId={focused?.id}
        accountEmail={accountEmail}
        onComposeTo={(m, address) => composeTo(m.account_id, address)}
        onReply={(m) => reply(m, false)}
        onReplyAll={(m) => reply(m, true)}
        onForward={forward}
        onSendAgain={(m) => void startSendAgain(t, m).catch(report)}
        actionsDisabled={busy}
        unsubscribeLoading={unsubscribing}
        onArchive={() => void move('archive')}
        onSpam={spamOrNot}
        onTrash={() => void move('trash')}
        onToggleRead={(read) => void toggleRead(read)}
        onToggleStar={(m, starred) => void star(m, starred)}
        onPermanentDelete={(m) => permanentDelete(m)}
        onUnsubscribe={unsubscribe}
        onAddressContextMenu={(m, address) =>
          void desktopApi
            .showEmailAddressContextMenu(m.account_id, address, t('actions.copy'), t('reader.newMessageTo', { address: inertText(address) }))
            .catch((e: unknown) => void report(e))
        }
      />
      {toast && (
        <ActionStatus key={toast.id} message={toast.message} tone={toast.tone} action={toast.action ? { ...toast.action, disabled: toast.action.disabled || cleaningUp } : undefined}
          dismiss={{ label: t('actions.close'), handler: hideToast }} />
      )}
    </div>
  );
}

import { useCallback, useRef, useState } from 'react';
import { allMessages, isFromSender, restoreSenderMessages, withoutSenderMessages, type MailSummary, type SenderCleanupTarget } from '../../../model/conversations';
import { cleanupFeedback, cleanupNeedsRestore, readCleanupResult, readUnsubscribeOutcome, unsubscribeFailureText, unsubscribeText } from '../../../model/mailActions';
import type { KeptSmartConversation } from '../../../model/mailboxView';
import { desktopApi } from '../../../shell/desktopApi';
import type { MailboxList } from './useMailboxList';
import type { MailboxState } from './useMailboxState';
import type { Toasts } from './useReading';

/** Unsubscribing, and the offered clean-up of the sender's other messages with its way back. */
export function useUnsubscribe(state: MailboxState, listing: MailboxList, { show: showToast, hide: hideToast }: Toasts) {
  const { t, setKept, setSelection, selectionRef, activeMessageRef, setActiveConversation, setActiveMessage } = state;
  const { loader, reloadList, requestRef, currentRef, cleanupTarget } = listing;
  const [unsubscribing, setUnsubscribing] = useState(false);
  const [cleaningUp, setCleaningUp] = useState(false);
  const unsubscribingRef = useRef(false);

  const cleanUpSender = useCallback(
    async (target: SenderCleanupTarget) => {
      if (cleanupTarget.current) return;
      cleanupTarget.current = target;
      const earlier = loader.getState();
      const earlierRequest = requestRef.current;
      const earlierSelection = selectionRef.current;
      const earlierActive = activeMessageRef.current;
      const earlierConversation = currentRef.current;
      const emptied = (id: string) => {
        const holders = [...earlier.conversations, ...earlier.sections.flatMap((x) => x.threads)].filter((c) => c.id === id);
        return holders.length > 0 && holders.every((c) => allMessages(c).every((m) => isFromSender(m, target)));
      };
      const newSelection = new Set([...earlierSelection].filter((id) => !emptied(id)));
      hideToast();
      setCleaningUp(true);
      loader.raiseGenerations();
      setSelection(newSelection);
      loader.update((s) => ({
        ...s,
        conversations: withoutSenderMessages(s.conversations, target),
        sections: s.sections.map((x) => ({ ...x, threads: withoutSenderMessages(x.threads, target) })),
      }));
      setKept((k) => {
        const next = new Map<string, KeptSmartConversation>();
        for (const [id, entry] of k) {
          const [first] = withoutSenderMessages([entry.thread], target);
          if (first) next.set(id, { ...entry, thread: first });
        }
        return next;
      });
      const remainder = earlierConversation ? withoutSenderMessages([earlierConversation], target)[0] : undefined;
      setActiveConversation(remainder ?? null);
      if (earlierActive && isFromSender(earlierActive, target)) setActiveMessage(remainder?.latest ?? null);
      const restore = () => {
        if (requestRef.current !== earlierRequest) return;
        setSelection((sel) => (sel === newSelection ? earlierSelection : sel));
        loader.update((s) => ({
          ...s,
          conversations: restoreSenderMessages(s.conversations, earlier.conversations, target),
          sections: s.sections.map((x) => ({
            ...x,
            threads: restoreSenderMessages(x.threads, earlier.sections.find((e) => e.id === x.id)?.threads ?? [], target),
          })),
        }));
        setActiveMessage((m) => (m === null && earlierActive && isFromSender(earlierActive, target) ? earlierActive : m));
        if (earlierConversation) {
          setActiveConversation((c) => (!c || c.id === earlierConversation.id ? restoreSenderMessages(c ? [c] : [], [earlierConversation], target)[0] ?? null : c));
        }
      };
      const reconcile = () => reloadList().catch((e: unknown) => console.error('Could not reconcile sender cleanup', e));
      try {
        const result = readCleanupResult(await desktopApi.trashMessagesFromSender(target.accountId, target.senderAddress));
        cleanupTarget.current = null;
        if (cleanupNeedsRestore(result)) restore();
        await reconcile();
        const feedback = cleanupFeedback(t, result);
        showToast(feedback.message, feedback.tone);
      } catch {
        cleanupTarget.current = null;
        restore();
        await reconcile();
        showToast(t('feedback.unsubscribeCleanupFailed'), 'error');
      } finally {
        cleanupTarget.current = null;
        setCleaningUp(false);
      }
    },
    [loader, hideToast, reloadList, showToast, t], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const unsubscribe = useCallback(
    async (message: MailSummary): Promise<boolean> => {
      if (unsubscribingRef.current) return false;
      unsubscribingRef.current = true;
      setUnsubscribing(true);
      try {
        const outcome = readUnsubscribeOutcome(await desktopApi.unsubscribe(message.id));
        const target = outcome.cleanupTarget;
        showToast(
          unsubscribeText(t, outcome),
          'success',
          target ? { label: t('feedback.unsubscribeCleanupAction'), onAction: () => void cleanUpSender(target), disabled: cleanupTarget.current !== null } : undefined,
        );
        return true;
      } catch (e) {
        showToast(unsubscribeFailureText(t, e), 'error');
        return false;
      } finally {
        unsubscribingRef.current = false;
        setUnsubscribing(false);
      }
    },
    [showToast, t, cleanUpSender], // eslint-disable-line react-hooks/exhaustive-deps
  );

  return { unsubscribe, unsubscribing, cleaningUp };
}

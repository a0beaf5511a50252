import { useCallback, useRef, useState } from 'react';
import {
  actionTargetMessages,
  allMessages,
  nextRemainingMessage,
  reinsertConversations,
  removeMessageCopy,
  withoutMessageCopy,
  type MailConversation,
  type MailSummary,
  type MoveAction,
} from '../../../model/conversations';
import { actionFeedbackText, actionTargets, activeAfterMove, errorText, exitDelay, RESTORE_MS, settleMove } from '../../../model/mailActions';
import type { KeptSmartConversation } from '../../../model/mailboxView';
import { desktopApi } from '../../../shell/desktopApi';
import { showMessage } from '../../../shell/shell';
import { useStableHandlers } from './stableHandlers';
import type { MailboxList } from './useMailboxList';
import { NO_IDS, type MailboxState } from './useMailboxState';
import type { Toasts } from './useReading';

export interface PendingAction {
  action: MoveAction;
  phase: 'exiting' | 'restoring';
  delay: number;
}

/** Moves (with their way back when the server refuses), stars, categories and permanent deletion. */
export function useMailActions(state: MailboxState, listing: MailboxList, { show: showToast }: Toasts) {
  const { t, setKept, keptRef, setSelection, selectionRef, setActiveConversation, setActiveMessage } = state;
  const { loader, reloadList, requestRef, hiddenIds, visibleRef, currentRef, refreshStarredCount } = listing;
  const runningMoves = useRef(0);
  const [pending, setPending] = useState<ReadonlyMap<string, PendingAction>>(new Map());
  // The reading pane's own actions: one permanent deletion at a time.
  const [actionsDisabled, setActionsDisabled] = useState(false);

  const move = useCallback(
    async (action: MoveAction, chosen: MailConversation[]) => {
      const batches = chosen
        .map((conversation) => ({ conversation, targets: actionTargetMessages(conversation, requestRef.current.mailbox, action) }))
        .filter((b) => b.targets.length > 0);
      if (batches.length === 0) return;
      runningMoves.current++;
      loader.raiseGenerations();
      const earlier = loader.getState();
      const earlierVisible = visibleRef.current;
      const earlierKept = keptRef.current;
      const ids = new Set(batches.map((b) => b.conversation.id));
      for (const id of ids) hiddenIds.current.add(id);
      const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
      let index = 0;
      const leaving = new Map<string, PendingAction>();
      for (const b of batches) {
        for (const m of b.targets) leaving.set(m.id, { action, phase: 'exiting', delay: exitDelay(index++, reduced) });
      }
      setPending((p) => new Map([...p, ...leaving]));
      setSelection(NO_IDS);
      const currentNow = currentRef.current;
      if (currentNow && ids.has(currentNow.id)) {
        const next = activeAfterMove(earlierVisible, currentNow.id, ids);
        setActiveConversation(next ?? null);
        setActiveMessage(next?.latest ?? null);
      }
      loader.update((s) => ({
        ...s,
        conversations: s.conversations.filter((c) => !ids.has(c.id)),
        sections: s.sections.map((x) => ({ ...x, threads: x.threads.filter((c) => !ids.has(c.id)) })),
      }));
      setKept((k) => new Map([...k].filter(([id]) => !ids.has(id))));

      const targets = batches.flatMap((b) => b.targets);
      const outcomes = await Promise.allSettled(targets.map((m) => desktopApi.action(m.account_id, m.mailbox, m.uid, action)));
      const { succeeded, failed } = settleMove(batches, outcomes);
      if (failed.length > 0) {
        const back = new Set(failed.map((c) => c.id));
        const returning = new Set(batches.filter((b) => back.has(b.conversation.id)).flatMap((b) => b.targets.map((m) => m.id)));
        setPending((p) => {
          const next = new Map(p);
          for (const m of targets) {
            if (returning.has(m.id)) next.set(m.id, { action, phase: 'restoring', delay: 0 });
            else next.delete(m.id);
          }
          return next;
        });
        setSelection(back);
        loader.update((s) => ({
          ...s,
          conversations: reinsertConversations(s.conversations, earlier.conversations, back),
          sections: s.sections.map((x) => ({
            ...x,
            threads: reinsertConversations(x.threads, earlier.sections.find((e) => e.id === x.id)?.threads ?? [], back),
          })),
        }));
        setKept((k) => {
          const next = new Map(k);
          for (const [id, entry] of earlierKept) if (back.has(id)) next.set(id, entry);
          return next;
        });
        showToast(actionFeedbackText(t, action, succeeded.length, failed.length), 'error');
        if (!reduced) await new Promise((r) => setTimeout(r, RESTORE_MS));
      } else {
        showToast(actionFeedbackText(t, action, succeeded.length, 0), 'success');
      }
      setPending((p) => {
        const next = new Map(p);
        for (const m of targets) next.delete(m.id);
        return next;
      });
      runningMoves.current--;
      for (const id of ids) hiddenIds.current.delete(id);
      if (runningMoves.current === 0) await reloadList();
    },
    [loader, reloadList, showToast, t], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const moveTargets = useCallback(
    (action: 'archive' | 'spam') => void move(action, actionTargets(visibleRef.current, selectionRef.current, currentRef.current)),
    [move], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const starMessage = useCallback(
    async (message: MailSummary, starred: boolean) => {
      try {
        const answer = (await desktopApi.setStarred(message.id, starred)) as Partial<MailSummary> | null;
        const merge = (m: MailSummary) => (m.id === message.id ? { ...m, ...(answer ?? {}), id: m.id, is_flagged: starred } : m);
        const touch = (c: MailConversation) => ({ ...c, messages: c.messages.map(merge), sourceMessages: c.sourceMessages?.map(merge), latest: merge(c.latest) });
        loader.update((s) => ({ ...s, conversations: s.conversations.map(touch), sections: s.sections.map((x) => ({ ...x, threads: x.threads.map(touch) })) }));
        setActiveConversation((c) => (c ? touch(c) : c));
        setActiveMessage((m) => (m ? merge(m) : m));
        refreshStarredCount();
        await reloadList();
      } catch (e) {
        await showMessage(t('errors.generic'), errorText(e), 'error');
      }
    },
    [loader, refreshStarredCount, reloadList, t], // eslint-disable-line react-hooks/exhaustive-deps
  );

  // Starring a conversation and deleting a message for good exclude each other and themselves.
  const deleting = useRef(false);
  const starConversation = useCallback(
    async (conversation: MailConversation, starred: boolean) => {
      if (deleting.current) return;
      deleting.current = true;
      const copies = allMessages(conversation);
      const ids = new Set(copies.map((m) => m.id));
      const earlierFlags = new Map(copies.map((m) => [m.id, m.is_flagged === true]));
      const flag = (m: MailSummary, value: (m: MailSummary) => boolean) => (ids.has(m.id) ? { ...m, is_flagged: value(m) } : m);
      const touch = (value: (m: MailSummary) => boolean) => (c: MailConversation) => ({
        ...c,
        messages: c.messages.map((m) => flag(m, value)),
        sourceMessages: c.sourceMessages?.map((m) => flag(m, value)),
        latest: flag(c.latest, value),
      });
      const set = touch(() => starred);
      loader.update((s) => ({
        ...s,
        conversations: s.conversations.map(set),
        sections: s.sections.map((x) => ({
          ...x,
          threads: x.threads.map(set).filter((c) => !starred || x.id === 'starred' || !allMessages(c).some((m) => m.is_flagged === true)),
        })),
      }));
      setActiveConversation((c) => (c ? set(c) : c));
      setActiveMessage((m) => (m ? flag(m, () => starred) : m));
      const outcomes = await Promise.allSettled(copies.map((m) => desktopApi.setStarred(m.id, starred)));
      const failed = new Set(copies.filter((_, i) => outcomes[i].status === 'rejected').map((m) => m.id));
      if (failed.size > 0) {
        const back = (m: MailSummary) => (failed.has(m.id) ? (earlierFlags.get(m.id) ?? false) : m.is_flagged === true);
        const restore = touch(back);
        loader.update((s) => ({ ...s, conversations: s.conversations.map(restore) }));
        setActiveConversation((c) => (c ? restore(c) : c));
        setActiveMessage((m) => (m ? flag(m, back) : m));
        showToast(t('feedback.starFailed', { count: failed.size }), 'error');
      } else {
        showToast(t(starred ? 'feedback.starSuccess' : 'feedback.unstarSuccess'));
      }
      refreshStarredCount();
      deleting.current = false;
      await reloadList();
    },
    [loader, showToast, t, refreshStarredCount, reloadList], // eslint-disable-line react-hooks/exhaustive-deps
  );

  // No change shows before the back end has saved the category.
  const setCategory = useCallback(
    async (conversation: MailConversation, category: string) => {
      const message = conversation.latest;
      try {
        await desktopApi.setCategory(message.id, category);
        const mark = (m: MailSummary) => (m.id === message.id ? { ...m, category, classification_confidence: 1, classification_source: 'user' } : m);
        const touch = (c: MailConversation) => ({ ...c, messages: c.messages.map(mark), sourceMessages: c.sourceMessages?.map(mark), latest: mark(c.latest) });
        loader.update((s) => ({ ...s, conversations: s.conversations.map(touch) }));
        setActiveConversation((c) => (c ? touch(c) : c));
        setActiveMessage((m) => (m ? mark(m) : m));
        showToast(t('feedback.categorySaved'));
        await reloadList();
      } catch (e) {
        await showMessage(t('errors.generic'), errorText(e), 'error');
      }
    },
    [loader, showToast, t, reloadList], // eslint-disable-line react-hooks/exhaustive-deps
  );

  // The copy leaves the list only once the server has let it go.
  const permanentDelete = useCallback(
    async (message: MailSummary) => {
      if (deleting.current) return;
      deleting.current = true;
      setActionsDisabled(true);
      const currentNow = currentRef.current;
      const remaining = currentNow ? withoutMessageCopy(currentNow, message) : undefined;
      const fallback = currentNow && !remaining ? activeAfterMove(visibleRef.current, currentNow.id, new Set([currentNow.id])) : undefined;
      try {
        await desktopApi.action(message.account_id, message.mailbox, message.uid, 'delete');
        loader.raiseGenerations();
        loader.stopPaging();
        loader.update((s) => ({
          ...s,
          conversations: removeMessageCopy(s.conversations, message),
          sections: s.sections.map((x) => ({ ...x, loadingMore: false, threads: removeMessageCopy(x.threads, message) })),
        }));
        setKept((k) => {
          const next = new Map<string, KeptSmartConversation>();
          for (const [id, entry] of k) {
            const thread = withoutMessageCopy(entry.thread, message);
            if (thread) next.set(id, { ...entry, thread });
          }
          return next;
        });
        const sameCopy = (m: MailSummary | null) => !!m && m.account_id === message.account_id && m.mailbox === message.mailbox && m.uid === message.uid;
        setActiveMessage((m) => {
          if (!sameCopy(m)) return m;
          if (remaining && currentNow) return nextRemainingMessage(currentNow.messages, m, new Set([message.id])) ?? remaining.latest;
          return fallback?.latest ?? null;
        });
        setActiveConversation(remaining ?? fallback ?? null);
        if (!remaining && currentNow) {
          const gone = currentNow.id;
          setSelection((sel) => {
            if (!sel.has(gone)) return sel;
            const next = new Set(sel);
            next.delete(gone);
            return next;
          });
        }
        showToast(t('feedback.permanentDeleteSuccess'));
        await reloadList();
      } catch {
        showToast(t('feedback.permanentDeleteFailed'), 'error');
      } finally {
        deleting.current = false;
        setActionsDisabled(false);
      }
    },
    [loader, reloadList, showToast, t], // eslint-disable-line react-hooks/exhaustive-deps
  );

  // The rows get a handler that never changes, so starring one row renders only that row.
  const { onStarRow } = useStableHandlers({
    onStarRow: (conversation: MailConversation, starred: boolean) => void starConversation(conversation, starred),
  });

  return { pending, actionsDisabled, onStarRow, move, moveTargets, starMessage, starConversation, setCategory, permanentDelete };
}

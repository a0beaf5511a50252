import { useCallback, useEffect, useRef, useState } from 'react';
import { withReadState, type MailConversation } from '../../../model/conversations';
import type { SmartSectionId } from '../../../model/listLoading';
import { categorySectionOf, readerTarget, withoutExitedConversation } from '../../../model/mailboxView';
import { copiesToMark, withFailedMarksRestored, withMarked } from '../../../model/readMarks';
import { desktopApi } from '../../../shell/desktopApi';
import { openReaderWindow } from '../../../shell/windows';
import { loadBodyEarly } from '../../reader/earlyBody';
import type { useActionStatus } from '../../actions/ActionStatus';
import type { MailboxList } from './useMailboxList';
import { NO_IDS, type MailboxState } from './useMailboxState';

const SMART_EXIT_MS = 180;

export type Toasts = ReturnType<typeof useActionStatus>;

/** Opening conversations (in the pane or a window), selecting rows, and marking read or unread. */
export function useReading(state: MailboxState, listing: MailboxList, { show: showToast }: Toasts) {
  const { t, generic, viewKey, setKept, setActiveConversation, setActiveMessage, setSelection, keptRef } = state;
  const { loader, reloadList, requestRef, smartShown, list, current } = listing;
  const [exiting, setExiting] = useState<ReadonlySet<string>>(NO_IDS);
  const exitTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const readRequests = useRef(new Map<string, number>());
  const readRequestCounter = useRef(0);

  useEffect(() => {
    const timers = exitTimers.current;
    return () => {
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  // Marks the conversation's copies read or unread at once, asks the back end, and restores the copies it
  // refused unless a later mark has taken them over since. Answers how many were refused, or null when
  // nothing needed marking. `keep` also updates a conversation kept in view by the smart sections.
  const applyReadMark = useCallback(
    async (conversation: MailConversation, read: boolean, keep: boolean): Promise<number | null> => {
      const copies = copiesToMark(conversation, read);
      if (copies.length === 0) return null;
      const ids = new Set(copies.map((m) => m.id));
      const flags = new Map(copies.map((m) => [m.id, m.is_read]));
      const number = ++readRequestCounter.current;
      for (const id of ids) readRequests.current.set(id, number);
      const earlier = loader.getState();
      loader.update((s) => withMarked(s, conversation.id, ids, read, requestRef.current.mailbox));
      if (keep)
        setKept((k) => {
          const entry = k.get(conversation.id);
          return entry ? new Map(k).set(conversation.id, { ...entry, thread: withReadState(entry.thread, ids, read) }) : k;
        });
      setActiveConversation((c) => (c ? withReadState(c, ids, read) : c));
      setActiveMessage((m) => (m && ids.has(m.id) ? { ...m, is_read: read } : m));
      const outcomes = await Promise.allSettled(copies.map((m) => desktopApi.setRead(m.id, read)));
      const failed = new Set(copies.filter((m, i) => outcomes[i].status === 'rejected' && readRequests.current.get(m.id) === number).map((m) => m.id));
      for (const id of ids) if (readRequests.current.get(id) === number) readRequests.current.delete(id);
      if (failed.size > 0) {
        loader.update((s) => withFailedMarksRestored(s, earlier, failed, flags));
        setActiveMessage((m) => (m && failed.has(m.id) ? { ...m, is_read: flags.get(m.id) ?? m.is_read } : m));
      }
      return failed.size;
    },
    [loader], // eslint-disable-line react-hooks/exhaustive-deps
  );

  // Opening a conversation reads it without a toast; the smart sections are fetched again afterwards.
  const markReadSilently = useCallback(
    async (conversation: MailConversation, smartAtStart: boolean) => {
      const failed = await applyReadMark(conversation, true, true);
      if (failed === 0 && smartAtStart) await reloadList();
    },
    [applyReadMark, reloadList],
  );

  // From the menu or the reading pane: told in a toast; the smart sections, shown as it started, are fetched again.
  const markRead = useCallback(
    async (conversation: MailConversation, read: boolean) => {
      const smartAtStart = smartShown;
      const failed = await applyReadMark(conversation, read, false);
      if (failed === null) return;
      if (failed > 0) {
        showToast(t(read ? 'feedback.readFailed' : 'feedback.unreadFailed', { count: failed }), 'error');
        return;
      }
      showToast(t(read ? 'feedback.readSuccess' : 'feedback.unreadSuccess'));
      if (smartAtStart) await reloadList();
    },
    [applyReadMark, showToast, t, smartShown, reloadList],
  );

  const openConversation = useCallback(
    (conversation: MailConversation) => {
      if (smartShown) {
        const section = categorySectionOf(list.sections, conversation.id) ?? keptRef.current.get(conversation.id)?.sectionId;
        if (section) setKept((k) => new Map(k).set(conversation.id, { sectionId: section as SmartSectionId, thread: conversation }));
        const previous = current;
        if (previous && previous.id !== conversation.id && !previous.unread) {
          const id = previous.id;
          setExiting((s) => new Set(s).add(id));
          clearTimeout(exitTimers.current.get(id));
          exitTimers.current.set(
            id,
            setTimeout(() => {
              exitTimers.current.delete(id);
              loader.update((s) => ({ ...s, sections: withoutExitedConversation(s.sections, id) }));
              setExiting((s) => {
                const next = new Set(s);
                next.delete(id);
                return next;
              });
              setKept((k) => {
                if (!k.has(id)) return k;
                const next = new Map(k);
                next.delete(id);
                return next;
              });
            }, SMART_EXIT_MS),
          );
        }
      }
      // The pane opens the newest message shown: its body is asked for now, beside the drawing of the pane.
      const opened = conversation.messages[conversation.messages.length - 1];
      if (opened && conversation.id !== current?.id) loadBodyEarly(opened.id, desktopApi.content);
      setActiveMessage(conversation.latest);
      setActiveConversation(conversation);
      void markReadSilently(conversation, smartShown);
    },
    [smartShown, list.sections, current, loader, markReadSilently], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const openInWindow = useCallback(
    (conversation: MailConversation) => {
      openReaderWindow(readerTarget(conversation, viewKey)).catch(generic);
    },
    [viewKey, generic],
  );

  // The rows get handlers that never change, so a further page renders only its own rows.
  const rowActions = useRef({ openConversation, openInWindow });
  rowActions.current = { openConversation, openInWindow };
  const onOpenRow = useCallback((c: MailConversation) => rowActions.current.openConversation(c), []);
  const onOpenRowInWindow = useCallback((c: MailConversation) => rowActions.current.openInWindow(c), []);

  const onSelect = useCallback(
    (id: string, selected: boolean) => {
      setSelection((s) => {
        const next = new Set(s);
        if (selected) next.add(id);
        else next.delete(id);
        return next;
      });
    },
    [setSelection],
  );

  return { exiting, markRead, onOpenRow, onOpenRowInWindow, onSelect };
}

import { Button } from '@mantine/core';
import { IconPlus } from '@tabler/icons-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  actionTargetMessages,
  allMessages,
  groupConversations,
  isFromSender,
  mailboxFamily,
  nextRemainingMessage,
  reinsertConversations,
  removeMessageCopy,
  restoreSenderMessages,
  withoutMessageCopy,
  withoutSenderMessages,
  type SenderCleanupTarget,
  withReadState,
  type MailConversation,
  type MailSummary,
  type MoveAction,
} from '../model/conversations';
import {
  actionFeedbackText,
  actionTargets,
  activeAfterMove,
  cleanupFeedback,
  cleanupNeedsRestore,
  errorText,
  exitDelay,
  readCleanupResult,
  readUnsubscribeOutcome,
  RESTORE_MS,
  settleMove,
  unsubscribeFailureText,
  unsubscribeText,
} from '../model/mailActions';
import {
  desktopListApi,
  initialListState,
  ListLoader,
  SEARCH_DEBOUNCE_MS,
  showsSmartSections,
  type ListRequest,
  type ListState,
  type ListView,
  type SmartSectionId,
} from '../model/listLoading';
import {
  categorySectionOf,
  composeAccount,
  currentConversation,
  followActive,
  isTypingTarget,
  keyboardShortcutsText,
  LIST_VIEW_KEY,
  mailboxTitle,
  readerTarget,
  scopeOf,
  sectionsAsShown,
  shortcutFor,
  smartConversations,
  storedListView,
  withoutExitedConversation,
  type KeptSmartConversation,
  type MailboxAccount,
} from '../model/mailboxView';
import { copiesToMark, withFailedMarksRestored, withMarked } from '../model/readMarks';
import { LAST_SYNC_KEY, lastSyncedText, shownRebuild, syncAccountsEach, type RebuildProgress, type SyncProgressStatus } from '../model/syncStatus';
import { desktopApi, type SyncProgress } from '../shell/desktopApi';
import {
  onAccountConnected,
  onAccountRemoved,
  onAccountUpdated,
  onComposeSent,
  onMailArrived,
  onMailChanged,
  onMailHydrated,
  onMailIndexRebuilt,
  onMailRebuildFinished,
  onMailRebuildProgress,
  onMenuAction,
  onNotificationAction,
  onNotificationSettingsChanged,
  onOutboxChanged,
  onReaderWindowFailed,
  onReaderWindowMutated,
} from '../shell/events';
import { decodeMenuComposeTarget } from '../shell/menu';
import {
  ensureNotificationPermission,
  loadNotificationSettings,
  notificationClickTarget,
  notifyNewMail,
  type ArrivedMessage,
  type NotificationSettings,
} from '../shell/notifications';
import { askConfirmation, invoke, isInsideShell, showMessage, type Unlisten } from '../shell/shell';
import { openAccountWindow, openComposeWindow, openReaderWindow, openSettingsWindow } from '../shell/windows';
import { ActionStatus, useActionStatus } from './actions/ActionStatus';
import { EmptyState, WindowDragRegion } from './common';
import { afterFirstPaint, deferredModule, useDeferredModule } from './deferred';
import type { ConversationReaderProps } from './reader/ConversationReader';
import { MailboxNavigation } from './mailbox/MailboxNavigation';
import { ConversationContextMenu } from './mailbox/ConversationContextMenu';
import { MailboxUpdates } from './updates/MailboxUpdates';
import { MessageListPanel } from './mailbox/MessageListPanel';

const SMART_EXIT_MS = 180;

// The reading pane (with the translation engine's glue) is parsed after the window's first paint.
const readerModule = deferredModule(() => import('./reader/ConversationReader'));
// So are the compose window's openers (reply, forward, send again), first wanted on a person's action.
const composeStart = deferredModule(() => import('./compose/start'));

/** The reading pane; in the moment before its module has arrived, the pane's frame without content. */
function DeferredReader(props: ConversationReaderProps) {
  const reader = useDeferredModule(readerModule, true);
  if (!reader)
    return (
      <main className="reader">
        <div className="reader-toolbar" />
        <div className="reader-content" />
      </main>
    );
  return <reader.ConversationReader {...props} />;
}

export interface PendingAction {
  action: MoveAction;
  phase: 'exiting' | 'restoring';
  delay: number;
}
const NO_IDS: ReadonlySet<string> = new Set();

/** The mailbox window: navigation, the conversation list with its search and smart sections, and the reading pane. */
export function MailboxWindow() {
  const { t } = useTranslation();
  const [accounts, setAccounts] = useState<MailboxAccount[] | null>(null);
  const [selectedAccount, setSelectedAccount] = useState<string | null>(null);
  const [viewKey, setViewKey] = useState('INBOX');
  const [listView, setListView] = useState<ListView>(() => storedListView(localStorage));
  const [typedText, setTypedText] = useState('');
  const [query, setQuery] = useState('');
  const [list, setList] = useState<ListState>(initialListState);
  const [activeMessage, setActiveMessage] = useState<MailSummary | null>(null);
  const [activeConversation, setActiveConversation] = useState<MailConversation | null>(null);
  const [selection, setSelection] = useState<ReadonlySet<string>>(NO_IDS);
  const [outbox, setOutbox] = useState<MailSummary[]>([]);
  const [starredCount, setStarredCount] = useState(0);
  const [kept, setKept] = useState<ReadonlyMap<string, KeptSmartConversation>>(new Map());
  const [exiting, setExiting] = useState<ReadonlySet<string>>(NO_IDS);
  const [syncStatus, setSyncStatus] = useState<SyncProgressStatus | null>(null);
  // A re-index is shown per account: one account finishing does not hide another's progress.
  const [rebuilds, setRebuilds] = useState<Record<string, RebuildProgress>>({});
  const lookedUp = useRef(new Set<string>());
  const [rebuildFailures, setRebuildFailures] = useState<Record<string, string>>({});
  const [classifying, setClassifying] = useState(false);
  const [lastSync, setLastSync] = useState(() => localStorage.getItem(LAST_SYNC_KEY));
  const accountsRef = useRef<MailboxAccount[]>([]);
  const accountsVersion = useRef(0);
  const removedIds = useRef(new Set<string>());
  const notificationSettings = useRef<NotificationSettings>(loadNotificationSettings());
  const classification = useRef({ running: false, requested: false });
  const exitTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const readRequests = useRef(new Map<string, number>());
  const readRequestCounter = useRef(0);
  const starredRequest = useRef(0);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const generic = useCallback((e: unknown) => void showMessage(t('errors.generic'), String(e), 'error'), [t]);
  // Moves: the conversations on their way out are hidden from every list answer until the last batch ends.
  const hiddenIds = useRef(new Set<string>());
  const runningMoves = useRef(0);
  const [pending, setPending] = useState<ReadonlyMap<string, PendingAction>>(new Map());
  const { toast, show: showToast, hide: hideToast } = useActionStatus();
  // The reading pane's own actions: one permanent deletion at a time, one unsubscribe, one sender clean-up.
  const [actionsDisabled, setActionsDisabled] = useState(false);
  const [unsubscribing, setUnsubscribing] = useState(false);
  const [cleaningUp, setCleaningUp] = useState(false);
  const cleanupTarget = useRef<SenderCleanupTarget | null>(null);
  const [menu, setMenu] = useState<{ conversation: MailConversation; x: number; y: number } | null>(null);
  useEffect(() => afterFirstPaint(readerModule, composeStart), []);

  const loadedAccounts = accounts ?? [];
  const scope = useMemo(() => scopeOf(loadedAccounts, selectedAccount), [loadedAccounts, selectedAccount]);
  const scopeKey = scope.join('\n');
  const request: ListRequest = useMemo(() => ({ accountIds: scope, query, mailbox: viewKey, view: listView }), [scope, query, viewKey, listView]);
  // The loader asks for the request at the moment an answer comes, so it always sees the latest one.
  const requestRef = useRef(request);
  requestRef.current = request;
  const selectedRef = useRef(selectedAccount);
  selectedRef.current = selectedAccount;
  const keptRef = useRef(kept);
  keptRef.current = kept;

  const loader = useMemo(
    () =>
      new ListLoader(desktopListApi, {
        currentRequest: () => requestRef.current,
        hiddenIds: () => hiddenIds.current,
        cleanupTarget: () => cleanupTarget.current,
        showError: (e) => void showMessage(t('errors.generic'), String(e), 'error'),
        onChange: (s) => setList(s),
        forgetKeptSmart: () => setKept(new Map()),
      }),
    [t],
  );
  const reloadList = useCallback((scopeOverride?: string[]) => loader.reload(scopeOverride), [loader]);

  const smartShown = showsSmartSections(listView, viewKey, typedText);
  const shownSections = useMemo(() => sectionsAsShown(list.sections, kept), [list.sections, kept]);
  const visible = useMemo(
    () => (viewKey === 'Outbox' ? groupConversations(outbox) : smartShown ? smartConversations(shownSections) : list.conversations),
    [viewKey, outbox, smartShown, shownSections, list.conversations],
  );
  const current = currentConversation(visible, activeMessage, activeConversation);

  // The typed text reaches the list 220 ms after the last change.
  useEffect(() => {
    const timer = setTimeout(() => setQuery(typedText), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [typedText]);

  const noteSynced = () => {
    const now = new Date().toISOString();
    localStorage.setItem(LAST_SYNC_KEY, now);
    setLastSync(now);
  };

  const refreshStarredCount = useCallback(() => {
    const mine = ++starredRequest.current;
    if (!isInsideShell()) return;
    desktopApi.starredCount(requestRef.current.accountIds).then(
      (n) => {
        if (mine === starredRequest.current) setStarredCount(n);
      },
      () => {},
    );
  }, []);

  const classify = useCallback(async () => {
    const c = classification.current;
    c.requested = true;
    if (c.running) return;
    c.running = true;
    setClassifying(true);
    try {
      while (c.requested) {
        c.requested = false;
        await desktopApi.classifyPending();
        await reloadList();
      }
    } catch (e) {
      generic(e);
    } finally {
      c.running = false;
      setClassifying(false);
    }
    if (c.requested) void classify();
  }, [reloadList, generic]);

  const clearReading = () => {
    setActiveMessage(null);
    setActiveConversation(null);
    setSelection(NO_IDS);
  };

  // The list follows the scope, the debounced text, the view key and the list view; the first load
  // is followed by one classification run.
  const firstLoad = useRef(true);
  useEffect(() => {
    if (accounts === null || scope.length === 0) return;
    void reloadList().then(() => {
      if (!firstLoad.current) return;
      firstLoad.current = false;
      void classify();
    });
  }, [accounts === null, scopeKey, query, viewKey, listView, reloadList]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => refreshStarredCount(), [scopeKey, refreshStarredCount]);

  // The reading pane stays on its conversation as the list changes under it.
  useEffect(() => {
    const next = followActive(visible, activeMessage);
    if (!next) return;
    if (next.conversation !== activeConversation) setActiveConversation(next.conversation);
    if (next.message !== activeMessage) setActiveMessage(next.message);
  }, [visible]); // eslint-disable-line react-hooks/exhaustive-deps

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
    [loader],
  );

  // Opening a conversation reads it without a toast; the smart sections are fetched again afterwards.
  const markReadSilently = useCallback(
    async (conversation: MailConversation, smartAtStart: boolean) => {
      const failed = await applyReadMark(conversation, true, true);
      if (failed === 0 && smartAtStart) await reloadList();
    },
    [applyReadMark, reloadList],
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
      setActiveMessage(conversation.latest);
      setActiveConversation(conversation);
      void markReadSilently(conversation, smartShown);
    },
    [smartShown, list.sections, current, loader, markReadSilently],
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

  const onSelect = useCallback((id: string, selected: boolean) => {
    setSelection((s) => {
      const next = new Set(s);
      if (selected) next.add(id);
      else next.delete(id);
      return next;
    });
  }, []);

  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const currentRef = useRef(current);
  currentRef.current = current;
  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  const activeMessageRef = useRef(activeMessage);
  activeMessageRef.current = activeMessage;
  const unsubscribingRef = useRef(false);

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
    [loader, reloadList, showToast, t],
  );
  const moveTargets = useCallback(
    (action: 'archive' | 'spam') => void move(action, actionTargets(visibleRef.current, selectionRef.current, currentRef.current)),
    [move],
  );

  const markRead = useCallback(
    async (conversation: MailConversation, read: boolean) => {
      const failed = await applyReadMark(conversation, read, false);
      if (failed === null) return;
      if (failed > 0) showToast(t(read ? 'feedback.readFailed' : 'feedback.unreadFailed', { count: failed }), 'error');
      else showToast(t(read ? 'feedback.readSuccess' : 'feedback.unreadSuccess'));
    },
    [applyReadMark, showToast, t],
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
    [loader, refreshStarredCount, reloadList, t],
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
    [loader, showToast, t, refreshStarredCount, reloadList],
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
    [loader, showToast, t, reloadList],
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
    [loader, reloadList, showToast, t],
  );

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
    [loader, hideToast, reloadList, showToast, t],
  );

  const unsubscribe = useCallback(
    async (message: MailSummary) => {
      if (unsubscribingRef.current) return;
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
      } catch (e) {
        showToast(unsubscribeFailureText(t, e), 'error');
      } finally {
        unsubscribingRef.current = false;
        setUnsubscribing(false);
      }
    },
    [showToast, t, cleanUpSender],
  );

  const closeMenu = useCallback(() => setMenu(null), []);

  const chooseMailbox = (key: string) => {
    if (key === 'INBOX') setSelectedAccount(null);
    setViewKey(key);
    clearReading();
  };
  const selectAccount = (id: string) => {
    setSelectedAccount(id);
    setViewKey('INBOX');
    clearReading();
  };
  const changeView = (view: ListView) => {
    localStorage.setItem(LIST_VIEW_KEY, view);
    setListView(view);
  };

  const newMessage = useCallback(() => {
    const list = accountsRef.current;
    if (list.length === 0) {
      void showMessage(t('composer.title'), t('composer.noAccount'), 'warning').then(() => openAccountWindow()).catch(generic);
      return;
    }
    const accountId = composeAccount(requestRef.current.accountIds, list);
    openComposeWindow({ accountId }).catch(generic);
  }, [t, generic]);

  const focusSearch = () => {
    searchRef.current?.focus();
    searchRef.current?.select();
  };

  const terminalCommand = useCallback(async () => {
    try {
      const status = await desktopApi.terminalCommandStatus();
      if (status === 'conflict') {
        await showMessage(t('terminalCommand.conflictTitle'), t('terminalCommand.conflictBody'), 'warning');
      } else if (status === 'available') {
        if (await askConfirmation(t('terminalCommand.removeTitle'), t('terminalCommand.removeBody'), t('terminalCommand.removeAction'))) {
          await desktopApi.removeTerminalCommand();
          await showMessage(t('terminalCommand.removedTitle'), t('terminalCommand.removedBody'));
        }
      } else if (await askConfirmation(t('terminalCommand.installTitle'), t('terminalCommand.installBody'), t('terminalCommand.installAction'))) {
        await desktopApi.installTerminalCommand();
        await showMessage(t('terminalCommand.installedTitle'), t('terminalCommand.installedBody'));
      }
    } catch (e) {
      await showMessage(t('terminalCommand.errorTitle'), String(e), 'error');
    }
  }, [t]);

  // Fetches the account list again (a new account's first index can start before its window announces it).
  const loadAccounts = useCallback(async () => {
    const answer = (await desktopApi.accounts()) as MailboxAccount[];
    setAccountList(answer.filter((a) => !removedIds.current.has(a.id)));
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const onRebuildProgress = useCallback(
    (p: RebuildProgress) => {
      setRebuilds((m) => ({ ...m, [p.accountId]: p }));
      // A new account's first index starts before its window announces it: fetch the list to name it.
      if (!accountsRef.current.some((a) => a.id === p.accountId) && !lookedUp.current.has(p.accountId)) {
        lookedUp.current.add(p.accountId);
        void loadAccounts().catch(generic);
      }
      setRebuildFailures((m) => {
        const next = { ...m };
        delete next[p.accountId];
        return next;
      });
      if (p.phase === 'saving') void reloadList();
    },
    [reloadList, loadAccounts, generic],
  );

  const rebuildShown = shownRebuild(rebuilds, accounts ?? []);
  const status = syncStatus ?? rebuildShown;
  const statusRef = useRef(status);
  statusRef.current = status;

  const syncNow = useCallback(async () => {
    if (statusRef.current) return;
    const all = accountsRef.current;
    const { failures } = await syncAccountsEach(all, (account, i) =>
      desktopApi.sync(account.id, (p: SyncProgress) => {
        setSyncStatus({ ...p, accountEmail: account.email, accountIndex: i + 1, accountCount: all.length });
        if (p.phase === 'saving') void reloadList();
      }),
    );
    try {
      if (failures.length < all.length) noteSynced();
      await ensureNotificationPermission(notificationSettings.current);
      await reloadList();
      void classify();
    } catch (e) {
      generic(e);
    }
    if (failures.length > 0) generic(failures.map((f) => `${f.account.email}: ${String(f.error)}`).join('\n'));
    setSyncStatus(null);
  }, [reloadList, classify, generic]);

  const ownAddress = useCallback((accountId: string) => accountsRef.current.find((a) => a.id === accountId)?.email, []);
  const replyToConversation = useCallback(
    (conversation: MailConversation | null) => {
      const own = conversation ? ownAddress(conversation.latest.account_id) : undefined;
      composeStart
        .load()
        .then(({ conversationReply, startReply }) => {
          const options = conversationReply(conversation, own);
          return options ? startReply(t, options) : undefined;
        })
        .catch(generic);
    },
    [t, generic, ownAddress],
  );
  const forwardConversation = useCallback(
    (conversation: MailConversation | null) => {
      composeStart
        .load()
        .then(({ conversationForward, startForward }) => {
          const message = conversationForward(conversation);
          return message ? startForward(t, message) : undefined;
        })
        .catch(generic);
    },
    [t, generic],
  );
  const replyToMessage = (message: MailSummary, replyAll: boolean) => {
    const options = { message, conversation: currentRef.current?.messages ?? [message], ownAddress: ownAddress(message.account_id), replyAll };
    void composeStart.load().then((m) => m.startReply(t, options)).catch(generic);
  };

  // Menu actions and shortcuts read the latest handlers through a ref, so subscribing once is enough.
  const commands = useRef({ newMessage, focusSearch, syncNow, terminalCommand, moveTargets, replyToConversation, forwardConversation });
  commands.current = { newMessage, focusSearch, syncNow, terminalCommand, moveTargets, replyToConversation, forwardConversation };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTypingTarget(e.target)) return;
      const command = shortcutFor(e);
      if (command === 'search') commands.current.focusSearch();
      else if (command === 'compose') commands.current.newMessage();
      else if (command === 'settings') void openSettingsWindow().catch(generic);
      else if (command === 'archive' || command === 'spam') commands.current.moveTargets(command);
      else if (command === 'reply') commands.current.replyToConversation(currentRef.current);
      else if (command === 'forward') commands.current.forwardConversation(currentRef.current);
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [generic]);

  const setAccountList = (next: MailboxAccount[]) => {
    accountsRef.current = next;
    setAccounts(next);
  };

  useEffect(() => {
    document.title = 'Pelso';
    if (!isInsideShell()) {
      setAccountList([]);
      setList((s) => ({ ...s, loading: false }));
      return;
    }
    const version = accountsVersion.current;
    desktopApi.accounts().then(
      (answer) => {
        if (version !== accountsVersion.current) return;
        const list = (answer as MailboxAccount[]).filter((a) => !removedIds.current.has(a.id));
        setAccountList(list);
        if (list.length === 0) {
          setList((s) => ({ ...s, loading: false }));
          void openAccountWindow().catch(generic);
        }
      },
      (e) => {
        setAccountList(accountsRef.current);
        setList((s) => ({ ...s, loading: false }));
        generic(e);
      },
    );
    desktopApi.mailRebuildStatus().then((list) => {
      const first = (list as RebuildProgress[])[0];
      if (first) onRebuildProgress(first);
    }, generic);

    const endRebuild = (accountId: string) => {
      setRebuilds((m) => {
        const next = { ...m };
        delete next[accountId];
        return next;
      });
      setSelection(NO_IDS);
      void reloadList();
    };
    const subs: Promise<Unlisten>[] = [
      onMenuAction((id) => {
        const c = commands.current;
        const compose = decodeMenuComposeTarget(id);
        if (compose) {
          if (accountsRef.current.some((a) => a.id === compose.accountId))
            openComposeWindow({ accountId: compose.accountId, to: compose.address }).catch(generic);
          return;
        }
        if (id.startsWith('rename-account:')) {
          const accountId = id.slice('rename-account:'.length);
          if (accountsRef.current.some((a) => a.id === accountId)) openSettingsWindow(accountId).catch(generic);
          return;
        }
        switch (id) {
          case 'new-message':
            c.newMessage();
            break;
          case 'add-account':
            openAccountWindow().catch(generic);
            break;
          case 'settings':
            openSettingsWindow().catch(generic);
            break;
          case 'search':
            c.focusSearch();
            break;
          case 'sync':
            void c.syncNow();
            break;
          case 'keyboard-shortcuts':
            void showMessage(t('shortcuts.title'), keyboardShortcutsText(t));
            break;
          case 'terminal-command':
            void c.terminalCommand();
            break;
          case 'archive':
          case 'spam':
            c.moveTargets(id);
            break;
          case 'reply':
            c.replyToConversation(currentRef.current);
            break;
          case 'forward':
            c.forwardConversation(currentRef.current);
            break;
          case 'copy-email-address-failed':
            void showMessage(t('errors.generic'), t('errors.copyFailed'), 'error');
            break;
          default:
            break;
        }
      }),
      onAccountConnected((payload) => {
        const account = (payload as { account?: MailboxAccount })?.account;
        if (!account?.id) return;
        accountsVersion.current++;
        const next = [...accountsRef.current.filter((a) => a.id !== account.id), account];
        const previousScope = requestRef.current.accountIds;
        setAccountList(next);
        void ensureNotificationPermission(notificationSettings.current).catch(() => {});
        const selected = selectedRef.current;
        const scopeNow = selected !== null ? [selected] : [...previousScope.filter((id) => id !== account.id), account.id];
        void reloadList(scopeNow).finally(() => void classify());
      }),
      onAccountUpdated((payload) => {
        const account = (payload as { account?: MailboxAccount })?.account ?? (payload as MailboxAccount);
        if (!account?.id || removedIds.current.has(account.id)) return;
        accountsVersion.current++;
        const list = accountsRef.current;
        const at = list.findIndex((a) => a.id === account.id);
        setAccountList(at < 0 ? [...list, account] : list.map((a, i) => (i === at ? account : a)));
      }),
      onAccountRemoved(({ accountId }) => {
        removedIds.current.add(accountId);
        accountsVersion.current++;
        setAccountList(accountsRef.current.filter((a) => a.id !== accountId));
        setSelectedAccount((s) => (s === accountId ? null : s));
        const gone = (c: MailConversation) => c.latest.account_id === accountId;
        loader.update((s) => ({
          ...s,
          conversations: s.conversations.filter((c) => !gone(c)),
          sections: s.sections.map((x) => ({ ...x, threads: x.threads.filter((c) => !gone(c)) })),
        }));
        setActiveMessage((m) => (m?.account_id === accountId ? null : m));
        setActiveConversation((c) => (c && gone(c) ? null : c));
        setSelection(NO_IDS);
        setOutbox((o) => o.filter((m) => m.account_id !== accountId));
        setRebuilds((m) => {
          const next = { ...m };
          delete next[accountId];
          return next;
        });
        // The list reloads through the changed scope.
      }),
      onComposeSent(() => void reloadList()),
      onOutboxChanged((payload) => {
        const change = payload as { phase?: string; message?: MailSummary; id?: string };
        if (change.phase === 'sending' && change.message) {
          const message = change.message;
          setOutbox((o) => [...o.filter((m) => m.id !== message.id), message]);
        } else if (typeof change.id === 'string') {
          setOutbox((o) => o.filter((m) => m.id !== change.id));
        }
      }),
      onReaderWindowMutated(() => {
        void reloadList();
        refreshStarredCount();
      }),
      onReaderWindowFailed(async ({ accountId }) => {
        await invoke('plugin:window|show', { label: 'main' }).catch(() => {});
        await invoke('plugin:window|set_focus', { label: 'main' }).catch(() => {});
        setViewKey('INBOX');
        setTypedText('');
        setQuery('');
        setSelectedAccount(accountId);
        setActiveMessage(null);
        setActiveConversation(null);
      }),
      onMailRebuildProgress((p) => onRebuildProgress(p as RebuildProgress)),
      onMailIndexRebuilt((accountId) => {
        noteSynced();
        endRebuild(accountId);
      }),
      onMailRebuildFinished((p) => {
        const finished = p as { accountId: string; outcome: string; error?: string };
        endRebuild(finished.accountId);
        // A failed first index must not look like an empty mailbox: its reason stays in view.
        if (finished.outcome === 'failed')
          setRebuildFailures((m) => ({ ...m, [finished.accountId]: finished.error ?? t('errors.generic') }));
      }),
      onMailHydrated(() => void classify()),
      onMailChanged(() => void reloadList()),
      onNotificationSettingsChanged((s) => {
        notificationSettings.current = s as NotificationSettings;
      }),
      onMailArrived(async (arrival) => {
        try {
          noteSynced();
          await reloadList();
          await ensureNotificationPermission(notificationSettings.current);
          if (await invoke<boolean>('plugin:window|is_focused', {})) return;
          if (await notifyNewMail(arrival.messages as ArrivedMessage[], notificationSettings.current, t))
            await desktopApi.recordNotificationDelivered(arrival.accountId, arrival.eventId, arrival.detectedAt);
        } catch (e) {
          generic(e);
        }
      }),
      onNotificationAction(async (payload) => {
        const where = notificationClickTarget(payload);
        if (where.kind === 'reader') {
          try {
            await openReaderWindow({ target: where.target, focusedMessageId: where.focusedMessageId });
            return;
          } catch (e) {
            generic(e);
          }
        }
        await invoke('plugin:window|show', { label: 'main' }).catch(() => {});
        await invoke('plugin:window|set_focus', { label: 'main' }).catch(() => {});
        await reloadList();
      }),
    ];
    // The tray and the watchers start once the new-mail subscriptions are in place.
    void Promise.all(subs)
      .then(() => desktopApi.configureTray(t('tray.open'), t('tray.quit')))
      .then(() => desktopApi.startRealtimeSync())
      .catch(generic);
    return () => {
      for (const s of subs) void s.then((u) => u());
    };
  }, [t, loader, reloadList, classify, onRebuildProgress, refreshStarredCount, generic]); // eslint-disable-line react-hooks/exhaustive-deps

  const failures = Object.entries(rebuildFailures);
  const selectedAccountRecord = loadedAccounts.find((a) => a.id === selectedAccount);
  const title = mailboxTitle(t, viewKey, viewKey === 'INBOX' ? selectedAccountRecord : undefined);
  const noAccounts = accounts !== null && accounts.length === 0;
  const shownList = viewKey === 'Outbox' ? visible : list.conversations;

  return (
    <div className="app-shell" data-accounts={accounts === null ? 'loading' : String(accounts.length)}>
      <WindowDragRegion />
      <MailboxUpdates accounts={accounts} />
      <MailboxNavigation
        accounts={loadedAccounts}
        selectedAccount={selectedAccount}
        viewKey={viewKey}
        outboxCount={outbox.length}
        starredCount={starredCount}
        feedbackDisabled={list.loading}
        onSelectAccount={selectAccount}
        onAccountContextMenu={(id) => void desktopApi.showAccountContextMenu(id, t('actions.renameAccount')).catch(generic)}
        onAddAccount={() => void openAccountWindow().catch(generic)}
        onChooseMailbox={chooseMailbox}
        onSettings={() => void openSettingsWindow().catch(generic)}
      />
      {noAccounts ? (
        <section className="mail-list-panel" aria-label={title} />
      ) : (
        <MessageListPanel
          title={title}
          conversations={shownList}
          currentId={current?.id ?? null}
          selection={selection}
          typedText={typedText}
          loading={accounts === null || list.loading}
          loadingMore={list.loadingMore}
          moreAvailable={list.moreAvailable}
          remoteSearchUnavailable={list.remoteSearchUnavailable}
          status={status}
          classifying={classifying}
          syncTooltip={lastSyncedText(t, lastSync)}
          view={listView}
          smartShown={smartShown && viewKey !== 'Outbox'}
          sections={shownSections}
          exitingIds={exiting}
          pending={pending}
          searchRef={searchRef}
          notices={failures.map(([accountId, reason]) => (
            <div key={accountId} className="rebuild-failure" role="alert" data-account-id={accountId}>
              {t('settings.fullSyncError')} ({loadedAccounts.find((a) => a.id === accountId)?.email ?? accountId}): {reason}
            </div>
          ))}
          onQueryChange={setTypedText}
          onViewChange={changeView}
          onSync={() => void syncNow()}
          onCompose={newMessage}
          onLoadMore={() => void loader.loadMore()}
          onLoadMoreSection={(id) => void loader.loadMoreSection(id)}
          onOpen={onOpenRow}
          onOpenInWindow={onOpenRowInWindow}
          onSelect={onSelect}
          actionsDisabled={actionsDisabled}
          onArchiveSelection={() => moveTargets('archive')}
          onSpamSelection={() => moveTargets('spam')}
          onContextMenu={(conversation, x, y) => setMenu({ conversation, x, y })}
        />
      )}
      {current && activeMessage && !noAccounts ? (
        <DeferredReader
          message={current.messages.find((m) => m.id === activeMessage.id) ?? current.latest}
          messages={current.messages}
          accountEmail={loadedAccounts.find((a) => a.id === current.latest.account_id)?.email}
          actionsDisabled={actionsDisabled}
          onArchive={() => moveTargets('archive')}
          onSpam={() => void move(mailboxFamily(activeMessage.mailbox) === 'Spam' ? 'not_spam' : 'spam', actionTargets(visible, selection, current))}
          onTrash={() => void move('trash', actionTargets(visible, selection, current))}
          onToggleRead={(read) => void markRead(current, read)}
          onToggleStar={(m, starred) => void starMessage(m, starred)}
          onPermanentDelete={(m) => permanentDelete(m)}
          unsubscribeLoading={unsubscribing}
          onUnsubscribe={(m) => void unsubscribe(m)}
          onComposeTo={(m, address) => void openComposeWindow({ accountId: m.account_id, to: address }).catch(generic)}
          onReply={(m) => replyToMessage(m, false)}
          onReplyAll={(m) => replyToMessage(m, true)}
          onForward={(m) => void composeStart.load().then((c) => c.startForward(t, m)).catch(generic)}
          onSendAgain={(m) => void composeStart.load().then((c) => c.startSendAgain(t, m)).catch(generic)}
          onAddressContextMenu={(m, address) =>
            void desktopApi.showEmailAddressContextMenu(m.account_id, address, t('actions.copy'), t('reader.newMessageTo', { address })).catch(generic)
          }
        />
      ) : (
      <main className="reader" data-message-id={activeMessage?.id ?? undefined}>
          <div className="reader-toolbar" />
          <div className="reader-content">
            {noAccounts ? (
              <EmptyState title={t('empty.title')} body={t('empty.body')}>
                <Button className="empty-add-account" leftSection={<IconPlus size={14} />} onClick={() => void openAccountWindow()}>
                  {t('empty.cta')}
                </Button>
              </EmptyState>
            ) : (
              <EmptyState title={t('reader.emptyTitle')} body={t('reader.emptyBody')} />
            )}
          </div>
        </main>
      )}
      {menu && (
        <ConversationContextMenu
          conversation={menu.conversation}
          x={menu.x}
          y={menu.y}
          onClose={closeMenu}
          onReply={replyToConversation}
          onForward={forwardConversation}
          onStar={(c, starred) => void starConversation(c, starred)}
          onRead={(c, read) => void markRead(c, read)}
          onMove={(c, action) => void move(action, [c])}
          onCategory={(c, category) => void setCategory(c, category)}
        />
      )}
      {toast && (
        <ActionStatus key={toast.id} message={toast.message} tone={toast.tone}
          action={toast.action ? { ...toast.action, disabled: toast.action.disabled || cleaningUp } : undefined} dismiss={{ label: t('actions.close'), handler: hideToast }} />
      )}
    </div>
  );
}

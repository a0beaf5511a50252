import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { groupConversations, type MailSummary, type SenderCleanupTarget } from '../../../model/conversations';
import {
  AskedAhead,
  desktopListApi,
  initialListState,
  ListLoader,
  sameListRequest,
  searchWait,
  showsSmartSections,
  typedTextReplacesList,
  type ListRequest,
  type ListState,
} from '../../../model/listLoading';
import { currentConversation, followActive, scopeOf, sectionsAsShown, smartConversations } from '../../../model/mailboxView';
import { desktopApi } from '../../../shell/desktopApi';
import { onComposeSent, onMailChanged, onReaderWindowFailed, onReaderWindowMutated } from '../../../shell/events';
import { invoke, isInsideShell, showMessage } from '../../../shell/shell';
import { afterPaint } from '../../deferred';
import { useShellEvents } from './useShellEvents';
import { useClassification } from './useClassification';
import type { MailboxState } from './useMailboxState';

/** The conversation list: what is asked for, the loader's answers, what is shown, and the starred count. */
export function useMailboxList(state: MailboxState, outbox: MailSummary[], showToast: (message: string) => void) {
  const { t, accounts, selectedAccount, viewKey, listView, typedText, query, setQuery, kept, setKept, activeMessage, activeConversation } = state;
  const [list, setList] = useState<ListState>(initialListState);
  const [starredCount, setStarredCount] = useState(0);
  const starredRequest = useRef(0);
  // Moves: the conversations on their way out are hidden from every list answer until the last batch ends.
  const hiddenIds = useRef(new Set<string>());
  const cleanupTarget = useRef<SenderCleanupTarget | null>(null);

  const loadedAccounts = accounts ?? [];
  const scope = useMemo(() => scopeOf(loadedAccounts, selectedAccount), [loadedAccounts, selectedAccount]);
  const scopeKey = scope.join('\n');
  const request: ListRequest = useMemo(() => ({ accountIds: scope, query, mailbox: viewKey, view: listView }), [scope, query, viewKey, listView]);
  // The loader asks for the request at the moment an answer comes, so it always sees the latest one.
  const requestRef = useRef(request);
  requestRef.current = request;

  const loader = useMemo(
    () =>
      new ListLoader(desktopListApi, {
        currentRequest: () => requestRef.current,
        hiddenIds: () => hiddenIds.current,
        cleanupTarget: () => cleanupTarget.current,
        showError: (e) => void showMessage(t('errors.generic'), String(e), 'error'),
        onChange: (s) => setList(s),
        forgetKeptSmart: () => setKept(new Map()),
        afterPaint,
        // The answer's render runs in the task that brought it: a render left to React's scheduler waits
        // behind other tasks, and behind a frame of the old rows when one is due, so the rows come a
        // frame later.
        commitAtOnce: (apply) => flushSync(apply),
      }),
    [t], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const reloadList = useCallback((scopeOverride?: string[]) => loader.reload(scopeOverride), [loader]);
  const { classifying, classify } = useClassification(reloadList, state.generic);

  const smartShown = showsSmartSections(listView, viewKey, typedText);
  const replacing = typedTextReplacesList(list.shownText, typedText, viewKey, smartShown);
  const shownSections = useMemo(() => sectionsAsShown(list.sections, kept), [list.sections, kept]);
  const visible = useMemo(
    () => (viewKey === 'Outbox' ? groupConversations(outbox) : smartShown ? smartConversations(shownSections) : list.conversations),
    [viewKey, outbox, smartShown, shownSections, list.conversations],
  );
  const current = currentConversation(visible, activeMessage, activeConversation);
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const currentRef = useRef(current);
  currentRef.current = current;

  // Whether the list is loaded at all yet (the effect below loads it once the accounts are in).
  const listWanted = useRef(false);
  listWanted.current = accounts !== null && scope.length > 0;
  const askedAhead = useRef(new AskedAhead()).current;

  // The typed text reaches the list 220 ms after the last change (counted from the keystroke, so the
  // time its render took is not added to the wait). Its search is asked for by the timer itself, so the
  // back end works while the window renders the new text, and the effect that follows does not ask again.
  const typedAt = state.typedAt;
  useEffect(() => {
    const timer = setTimeout(() => {
      const ahead = { ...requestRef.current, query: typedText };
      if (listWanted.current && !sameListRequest(ahead, requestRef.current)) {
        requestRef.current = ahead;
        askedAhead.note(ahead);
        void reloadList();
      }
      setQuery(typedText);
    }, searchWait(typedAt.current, performance.now()));
    return () => clearTimeout(timer);
  }, [typedText, setQuery, typedAt, askedAhead, reloadList]);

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

  // The list follows the scope, the debounced text, the view key and the list view; the first load
  // is followed by one classification run.
  const firstLoad = useRef(true);
  useEffect(() => {
    if (accounts === null || scope.length === 0) return;
    if (askedAhead.take(request)) return;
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
    if (next.conversation !== activeConversation) state.setActiveConversation(next.conversation);
    if (next.message !== activeMessage) state.setActiveMessage(next.message);
  }, [visible]); // eslint-disable-line react-hooks/exhaustive-deps

  useShellEvents(
    () => [
      onComposeSent(() => {
        showToast(t('feedback.sent'));
        void reloadList();
      }),
      onMailChanged(() => void reloadList()),
      onReaderWindowMutated(() => {
        void reloadList();
        refreshStarredCount();
      }),
      onReaderWindowFailed(async ({ accountId }) => {
        await invoke('plugin:window|show', { label: 'main' }).catch(() => {});
        await invoke('plugin:window|set_focus', { label: 'main' }).catch(() => {});
        state.showAccountInbox(accountId);
      }),
    ],
    [reloadList, refreshStarredCount, showToast, t],
  );

  return {
    loadedAccounts,
    scope,
    requestRef,
    loader,
    list,
    setList,
    reloadList,
    classifying,
    classify,
    smartShown,
    replacing,
    shownSections,
    visible,
    visibleRef,
    current,
    currentRef,
    hiddenIds,
    cleanupTarget,
    starredCount,
    refreshStarredCount,
  };
}

export type MailboxList = ReturnType<typeof useMailboxList>;

import { useCallback, useEffect, useRef, useState, type MutableRefObject } from 'react';
import type { MailboxAccount } from '../../../model/mailboxView';
import { accountsInView, connectingStatus, LAST_SYNC_KEY, runAlone, shownRebuild, syncAccountsEach, withoutAccountRows, type RebuildProgress, type SyncProgressStatus } from '../../../model/syncStatus';
import { desktopApi, type SyncProgress } from '../../../shell/desktopApi';
import { onMailIndexRebuilt, onMailRebuildFinished, onMailRebuildProgress, onMailSyncState } from '../../../shell/events';
import { withStatus, type RealtimeSyncStatus } from '../../../model/accountSettings';
import { accountsWithParked } from '../../../model/parkedMessages';
import { ensureNotificationPermission, type NotificationSettings } from '../../../shell/notifications';
import { isInsideShell } from '../../../shell/shell';
import type { MailboxList } from './useMailboxList';
import { NO_IDS, type MailboxState } from './useMailboxState';
import { useShellEvents } from './useShellEvents';

/** When mail was last brought up to date, kept across launches. */
export function useLastSync() {
  const [lastSync, setLastSync] = useState(() => localStorage.getItem(LAST_SYNC_KEY));
  const noteSynced = useCallback(() => {
    const now = new Date().toISOString();
    localStorage.setItem(LAST_SYNC_KEY, now);
    setLastSync(now);
  }, []);
  return { lastSync, noteSynced };
}

/** The list's status line: a manual sync's progress, else a re-index's, and a failed first index's reason. */
export function useSyncStatus(
  state: MailboxState,
  listing: MailboxList,
  noteSynced: () => void,
  notificationSettings: MutableRefObject<NotificationSettings>,
) {
  const { t, generic, accounts, accountsRef, removedIds, setAccountList, setSelection, setActiveMessage, setActiveConversation } = state;
  const { loader, reloadList, classify, requestRef, refreshStarredCount } = listing;

  // Nothing of the account stays open or selected while its index is rebuilt or once it is.
  const closeAccount = useCallback((accountId?: string) => {
    setActiveMessage((m) => (accountId === undefined || m?.account_id === accountId ? null : m));
    setActiveConversation((c) => (accountId === undefined || c?.latest.account_id === accountId ? null : c));
    setSelection(NO_IDS);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const [syncStatus, setSyncStatus] = useState<SyncProgressStatus | null>(null);
  // A re-index is shown per account: one account finishing does not hide another's progress.
  const [rebuilds, setRebuilds] = useState<Record<string, RebuildProgress>>({});
  const [rebuildFailures, setRebuildFailures] = useState<Record<string, string>>({});
  const lookedUp = useRef(new Set<string>());
  // Each account's sync status, for what its syncs left out (the window shows no connection state).
  const [syncStates, setSyncStates] = useState<RealtimeSyncStatus[]>([]);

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
      if (p.phase === 'finding') {
        loader.update((s) => withoutAccountRows(s, p.accountId));
        closeAccount(p.accountId);
      }
      if (p.phase === 'saving') void reloadList();
    },
    [reloadList, loadAccounts, generic], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const forgetRebuild = useCallback((accountId: string) => {
    setRebuilds((m) => {
      const next = { ...m };
      delete next[accountId];
      return next;
    });
  }, []);

  useEffect(() => {
    if (!isInsideShell()) return;
    desktopApi.mailRebuildStatus().then((list) => {
      const first = (list as RebuildProgress[])[0];
      if (first) onRebuildProgress(first);
    }, generic);
  }, [t, onRebuildProgress, generic]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!isInsideShell()) return;
    desktopApi.realtimeSyncStatus().then((list) => setSyncStates(list as RealtimeSyncStatus[]), generic);
  }, [generic]); // eslint-disable-line react-hooks/exhaustive-deps
  useShellEvents(() => [onMailSyncState((s) => setSyncStates((list) => withStatus(list, s as RealtimeSyncStatus)))], []);

  useShellEvents(() => {
    // The list is reloaded before the status goes, so the finished index never shows as an empty list.
    const endRebuild = async (accountId: string) => {
      closeAccount();
      await reloadList().catch(generic);
      forgetRebuild(accountId);
    };
    return [
      onMailRebuildProgress((p) => onRebuildProgress(p as RebuildProgress)),
      onMailIndexRebuilt((accountId) => {
        // The back end classifies the new index now; the window then shows that pass and its results.
        void endRebuild(accountId).then(() => {
          noteSynced();
          void classify();
        });
      }),
      onMailRebuildFinished((p) => {
        const finished = p as { accountId: string; outcome: string; error?: string };
        void endRebuild(finished.accountId);
        // A failed first index must not look like an empty mailbox: its reason stays in view.
        if (finished.outcome === 'failed')
          setRebuildFailures((m) => ({ ...m, [finished.accountId]: finished.error ?? t('errors.generic') }));
      }),
    ];
  }, [t, reloadList, onRebuildProgress, classify]);

  const rebuildShown = shownRebuild(rebuilds, accounts ?? []);
  const status = syncStatus ?? rebuildShown;
  const statusRef = useRef(status);
  statusRef.current = status;

  // A manual synchronisation of the accounts in view, one after another; a second request while one runs
  // joins it (the status shows only after a render, too late to tell two quick requests apart).
  const syncAll = async () => {
    if (statusRef.current) return;
    const chosen = accountsInView(accountsRef.current, requestRef.current.accountIds);
    if (chosen.length === 0) return;
    const { failures } = await syncAccountsEach(chosen, (account, i) => {
      setSyncStatus(connectingStatus(account, i, chosen.length));
      return desktopApi.sync(account.id, (p: SyncProgress) => {
        setSyncStatus({ ...p, accountEmail: account.email, accountIndex: i + 1, accountCount: chosen.length });
        if (p.phase === 'saving') void reloadList();
      });
    });
    try {
      if (failures.length < chosen.length) noteSynced();
      await ensureNotificationPermission(notificationSettings.current);
      await reloadList();
      refreshStarredCount();
      void classify();
    } catch (e) {
      generic(e);
    }
    if (failures.length > 0) generic(failures.map((f) => `${f.account.email}: ${String(f.error)}`).join('\n'));
    setSyncStatus(null);
  };
  const latestSyncAll = useRef(syncAll);
  latestSyncAll.current = syncAll;
  const running = useRef<Promise<void> | null>(null);
  const syncNow = useCallback(() => runAlone(running, () => latestSyncAll.current()), []);

  return { status, rebuildFailures: Object.entries(rebuildFailures), parked: accountsWithParked(syncStates), syncNow, forgetRebuild };
}

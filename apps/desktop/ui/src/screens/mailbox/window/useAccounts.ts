import { useEffect, type Dispatch, type MutableRefObject, type SetStateAction } from 'react';
import type { MailConversation, MailSummary } from '../../../model/conversations';
import type { MailboxAccount } from '../../../model/mailboxView';
import { desktopApi } from '../../../shell/desktopApi';
import { onAccountConnected, onAccountRemoved, onAccountUpdated } from '../../../shell/events';
import { ensureNotificationPermission, type NotificationSettings } from '../../../shell/notifications';
import { isInsideShell } from '../../../shell/shell';
import type { MailboxList } from './useMailboxList';
import { NO_IDS, type MailboxState } from './useMailboxState';
import { useShellEvents } from './useShellEvents';

/** The account list: its first load (`onNoAccount` when there is none) and its changes. */
export function useAccounts(
  state: MailboxState,
  listing: MailboxList,
  setOutbox: Dispatch<SetStateAction<MailSummary[]>>,
  forgetRebuild: (accountId: string) => void,
  notificationSettings: MutableRefObject<NotificationSettings>,
  onNoAccount: () => void,
) {
  const { t, generic, accountsRef, accountsVersion, removedIds, setAccountList, selectedRef } = state;
  const { loader, reloadList, classify, requestRef, setList } = listing;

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
          onNoAccount();
        }
      },
      (e) => {
        setAccountList(accountsRef.current);
        setList((s) => ({ ...s, loading: false }));
        generic(e);
      },
    );
  }, [t, generic]); // eslint-disable-line react-hooks/exhaustive-deps

  useShellEvents(
    () => [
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
        state.setSelectedAccount((s) => (s === accountId ? null : s));
        const gone = (c: MailConversation) => c.latest.account_id === accountId;
        loader.update((s) => ({
          ...s,
          conversations: s.conversations.filter((c) => !gone(c)),
          sections: s.sections.map((x) => ({ ...x, threads: x.threads.filter((c) => !gone(c)) })),
        }));
        state.setActiveMessage((m) => (m?.account_id === accountId ? null : m));
        state.setActiveConversation((c) => (c && gone(c) ? null : c));
        state.setSelection(NO_IDS);
        setOutbox((o) => o.filter((m) => m.account_id !== accountId));
        forgetRebuild(accountId);
        // The list reloads through the changed scope.
      }),
    ],
    [loader, reloadList, classify],
  );
}

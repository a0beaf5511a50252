import { Button, Tooltip } from '@mantine/core';
import { IconInbox, IconMailPlus, IconPlus, IconRefresh, IconSettings, IconStar } from '@tabler/icons-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { LAST_SYNC_KEY, lastSyncedText, shownRebuild, syncAccountsEach, type RebuildProgress, type SyncProgressStatus } from '../model/syncStatus';
import { desktopApi, type SyncProgress } from '../shell/desktopApi';
import {
  onAccountConnected,
  onAccountRemoved,
  onMailArrived,
  onMailChanged,
  onMailHydrated,
  onMailIndexRebuilt,
  onMailRebuildFinished,
  onMailRebuildProgress,
  onMenuAction,
  onNotificationAction,
  onNotificationSettingsChanged,
} from '../shell/events';
import {
  ensureNotificationPermission,
  loadNotificationSettings,
  notificationClickTarget,
  notifyNewMail,
  type ArrivedMessage,
  type NotificationSettings,
} from '../shell/notifications';
import { invoke, isInsideShell, showMessage, type Unlisten } from '../shell/shell';
import { openAccountWindow, openComposeWindow, openReaderWindow, openSettingsWindow } from '../shell/windows';
import { EmptyState, WindowDragRegion } from './common';
import { SyncIndicator } from './mailbox/SyncIndicator';
import { MailboxUpdates } from './updates/MailboxUpdates';

interface AccountSummary {
  id: string;
  email: string;
  account_name?: string;
}

interface ConversationRow {
  id: string;
  accountId: string;
  threadId: string;
  unread: boolean;
  latest: { id: string; subject: string; from_name: string | null; from_address: string; received_at: string; snippet: string };
}

/** The mailbox window: accounts, the Inbox's newest conversations, and the back end's work on them. */
export function MailboxWindow() {
  const { t } = useTranslation();
  const [accounts, setAccounts] = useState<AccountSummary[] | null>(null);
  const [conversations, setConversations] = useState<ConversationRow[]>([]);
  const [syncStatus, setSyncStatus] = useState<SyncProgressStatus | null>(null);
  // A re-index is shown per account: one account finishing does not hide another's progress.
  const [rebuilds, setRebuilds] = useState<Record<string, RebuildProgress>>({});
  const [rebuildFailures, setRebuildFailures] = useState<Record<string, string>>({});
  const [classifying, setClassifying] = useState(false);
  const accountsRef = useRef<AccountSummary[]>([]);
  const lookedUp = useRef(new Set<string>());
  const notificationSettings = useRef<NotificationSettings>(loadNotificationSettings());
  const classification = useRef({ running: false, requested: false });
  const [lastSync, setLastSync] = useState(() => localStorage.getItem(LAST_SYNC_KEY));
  const generic = useCallback((e: unknown) => void showMessage(t('errors.generic'), String(e), 'error'), [t]);

  const noteSynced = () => {
    const now = new Date().toISOString();
    localStorage.setItem(LAST_SYNC_KEY, now);
    setLastSync(now);
  };

  const reloadList = useCallback(async () => {
    if (!isInsideShell()) return;
    const page = (await desktopApi.search({ text: '', mailbox: 'INBOX', limit: 100 })) as { conversations: ConversationRow[] };
    setConversations(page.conversations);
  }, []);

  const loadAccounts = useCallback(async () => {
    const list = (await desktopApi.accounts()) as AccountSummary[];
    accountsRef.current = list;
    setAccounts(list);
    return list;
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

  const onRebuildProgress = useCallback((p: RebuildProgress) => {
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
    if (p.phase === 'saving') void reloadList().catch(generic);
  }, [reloadList, loadAccounts, generic]);

  useEffect(() => {
    document.title = 'Pelso';
    if (!isInsideShell()) {
      setAccounts([]);
      return;
    }
    void desktopApi.configureTray(t('tray.open'), t('tray.quit')).catch((e) => console.error(e));
    loadAccounts().then(
      (list) => {
        if (list.length === 0) return;
        reloadList().then(() => void classify(), generic);
      },
      (e) => {
        setAccounts([]);
        generic(e);
      },
    );
    void desktopApi.startRealtimeSync().catch(generic);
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
      void reloadList().catch(generic);
    };
    const subs: Promise<Unlisten>[] = [
      onMenuAction((id) => {
        if (id === 'new-message') void openComposeWindow({});
        else if (id === 'settings') void openSettingsWindow();
        else if (id === 'add-account') void openAccountWindow();
      }),
      onAccountConnected(() => {
        void loadAccounts().then(() => reloadList()).then(() => classify()).catch(generic);
      }),
      onAccountRemoved(({ accountId }) => {
        endRebuild(accountId);
        void loadAccounts().catch(generic);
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
      onMailChanged(() => void reloadList().catch(generic)),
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
        await reloadList().catch(generic);
      }),
    ];
    return () => {
      for (const s of subs) void s.then((u) => u());
    };
  }, [t, loadAccounts, reloadList, classify, onRebuildProgress, generic]);

  const rebuildShown = shownRebuild(rebuilds, accounts ?? []);
  const status = syncStatus ?? rebuildShown;

  const syncNow = async () => {
    if (status) return;
    const list = accountsRef.current;
    const { failures } = await syncAccountsEach(list, (account, i) =>
      desktopApi.sync(account.id, (p: SyncProgress) => {
        setSyncStatus({ ...p, accountEmail: account.email, accountIndex: i + 1, accountCount: list.length });
        if (p.phase === 'saving') void reloadList().catch(() => {});
      }),
    );
    try {
      if (failures.length < list.length) noteSynced();
      await ensureNotificationPermission(notificationSettings.current);
      await reloadList();
      void classify();
    } catch (e) {
      generic(e);
    }
    if (failures.length > 0)
      generic(failures.map((f) => `${f.account.email}: ${String(f.error)}`).join('\n'));
    setSyncStatus(null);
  };

  const failures = Object.entries(rebuildFailures);

  return (
    <div className="app-shell" data-accounts={accounts === null ? 'loading' : String(accounts.length)}>
      <WindowDragRegion />
      <MailboxUpdates accounts={accounts} />
      <nav className="mailbox-nav" aria-label={t('app.name')}>
        <div className="mailbox-nav-scroll">
          <div className="nav-group-label">{t('nav.mailboxes')}</div>
          <button className="nav-link nav-link-primary" data-active="true">
            <IconInbox size={16} /> {t('nav.inbox')}
          </button>
          <button className="nav-link">
            <IconStar size={16} /> {t('nav.starred')}
          </button>
          <div className="nav-group-label">{t('nav.accounts')}</div>
          <div className="account-list">
            {(accounts ?? []).map((a, i) => (
              <button key={a.id} className="nav-link account-row" data-account-id={a.id} title={a.email}>
                <span className={`account-marker account-marker-${i % 5}`} /> {a.email}
              </button>
            ))}
          </div>
        </div>
        <div className="mailbox-nav-footer">
          <button className="nav-link" onClick={() => void openSettingsWindow()}>
            <IconSettings size={16} /> {t('settings.title')}
          </button>
        </div>
      </nav>
      <section className="mail-list-panel">
        <header className="list-header">
          <div className="list-title-row">
            <h1 className="list-title">{t('nav.inbox')}</h1>
            <div className="list-header-actions">
              <Tooltip label={lastSyncedText(t, lastSync)}>
                <Button size="xs" variant="default" className="header-sync" aria-label={t('actions.sync')} disabled={status !== null}
                  loading={status !== null} onClick={() => void syncNow()}>
                  <IconRefresh size={14} />
                </Button>
              </Tooltip>
              <Button size="xs" className="header-compose" leftSection={<IconMailPlus size={14} />} onClick={() => void openComposeWindow({})}>
                {t('actions.compose')}
              </Button>
            </div>
          </div>
          {status ? <SyncIndicator status={status} compact /> : null}
          {classifying ? <div className="classifying-note">{t('inbox.classifying')}</div> : null}
          {failures.map(([accountId, reason]) => (
            <div key={accountId} className="rebuild-failure" role="alert" data-account-id={accountId}>
              {t('settings.fullSyncError')} ({accounts?.find((a) => a.id === accountId)?.email ?? accountId}): {reason}
            </div>
          ))}
        </header>
        <div className="mail-scroll">
          {accounts !== null && accounts.length === 0 ? (
            <EmptyState title={t('empty.title')} body={t('empty.body')}>
              <Button className="empty-add-account" leftSection={<IconPlus size={14} />} onClick={() => void openAccountWindow()}>
                {t('empty.cta')}
              </Button>
            </EmptyState>
          ) : conversations.length > 0 ? (
            <div className="message-list" role="list">
              {conversations.map((c) => (
                <div key={c.id} role="listitem" className="message-row" data-unread={c.unread ? 'true' : 'false'} data-message-id={c.latest.id}>
                  <div className="message-row-sender">{c.latest.from_name || c.latest.from_address}</div>
                  <div className="message-row-subject">{c.latest.subject || t('inbox.noSubject')}</div>
                  <div className="message-row-snippet">{c.latest.snippet}</div>
                </div>
              ))}
            </div>
          ) : (
            <EmptyState title={accounts === null ? t('inbox.loading') : t('inbox.firstSyncTitle')}>
              {status ? <SyncIndicator status={status} /> : null}
            </EmptyState>
          )}
        </div>
      </section>
      <main className="reader">
        <div className="reader-toolbar" />
        <div className="reader-content">
          <EmptyState title={t('reader.emptyTitle')} body={t('reader.emptyBody')} />
        </div>
      </main>
    </div>
  );
}

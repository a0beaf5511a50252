import { Button } from '@mantine/core';
import { IconInbox, IconMailPlus, IconPlus, IconSettings, IconStar } from '@tabler/icons-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { desktopApi } from '../shell/desktopApi';
import { onMenuAction } from '../shell/events';
import { isInsideShell, showMessage } from '../shell/shell';
import { openAccountWindow, openComposeWindow, openSettingsWindow } from '../shell/windows';
import { EmptyState, WindowDragRegion } from './common';

interface AccountSummary {
  id: string;
  email: string;
  account_name?: string;
}

/** The mailbox window's frame: navigation, list and reading pane. */
export function MailboxWindow() {
  const { t } = useTranslation();
  const [accounts, setAccounts] = useState<AccountSummary[] | null>(null);

  useEffect(() => {
    document.title = 'Pelso';
    if (!isInsideShell()) {
      setAccounts([]);
      return;
    }
    void desktopApi.configureTray(t('tray.open'), t('tray.quit')).catch((e) => console.error(e));
    desktopApi
      .accounts()
      .then((list) => setAccounts(list as AccountSummary[]))
      .catch((e) => {
        setAccounts([]);
        void showMessage(t('errors.generic'), String(e), 'error');
      });
    const unlisten = onMenuAction((id) => {
      if (id === 'new-message') void openComposeWindow({});
      else if (id === 'settings') void openSettingsWindow();
      else if (id === 'add-account') void openAccountWindow();
    });
    return () => {
      void unlisten.then((u) => u());
    };
  }, [t]);

  return (
    <div className="app-shell" data-accounts={accounts === null ? 'loading' : String(accounts.length)}>
      <WindowDragRegion />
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
              <button key={a.id} className="nav-link account-row" data-account-id={a.id}>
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
              <Button size="xs" className="header-compose" leftSection={<IconMailPlus size={14} />} onClick={() => void openComposeWindow({})}>
                {t('actions.compose')}
              </Button>
            </div>
          </div>
        </header>
        <div className="mail-scroll">
          {accounts !== null && accounts.length === 0 ? (
            <EmptyState title={t('empty.title')} body={t('empty.body')}>
              <Button leftSection={<IconPlus size={14} />} onClick={() => void openAccountWindow()}>
                {t('empty.cta')}
              </Button>
            </EmptyState>
          ) : (
            <EmptyState title={accounts === null ? t('inbox.loading') : t('inbox.firstSyncTitle')} />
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

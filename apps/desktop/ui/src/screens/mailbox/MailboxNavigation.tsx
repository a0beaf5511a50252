import {
  IconAlertOctagon,
  IconArchive,
  IconChevronDown,
  IconFile,
  IconInbox,
  IconMail,
  IconMailOpened,
  IconMessage2,
  IconPlus,
  IconSend,
  IconSettings,
  IconStar,
  IconTrash,
  IconUpload,
} from '@tabler/icons-react';
import { memo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { FOLDER_ENTRIES, type MailboxAccount } from '../../model/mailboxView';
import { DeferredTooltip } from '../DeferredTooltip';

const FOLDER_ICONS: Record<string, typeof IconMail> = {
  '': IconMail,
  unread: IconMailOpened,
  starred: IconStar,
  Outbox: IconUpload,
  Sent: IconSend,
  Drafts: IconFile,
  Archive: IconArchive,
  Spam: IconAlertOctagon,
  Trash: IconTrash,
};

export interface MailboxNavigationProps {
  accounts: MailboxAccount[];
  selectedAccount: string | null;
  viewKey: string;
  outboxCount: number;
  starredCount: number;
  feedbackDisabled: boolean;
  onSelectAccount(id: string): void;
  onAccountContextMenu(id: string): void;
  onAddAccount(): void;
  onChooseMailbox(key: string): void;
  onSettings(): void;
  onFeedback?: () => void;
}

/** The navigation column: the Inbox with its accounts, then the folders, and below them feedback and settings. */
export function MailboxNavigation({ feedbackDisabled, onFeedback, onSettings, ...links }: MailboxNavigationProps) {
  const { t } = useTranslation();
  // The footer follows the list's loading; the links above it are not drawn again for that.
  return (
    <nav className="mailbox-nav" aria-label={t('app.name')}>
      <NavigationLinks {...links} />
      <div className="mailbox-nav-footer">
        {onFeedback ? (
          <button className="nav-link sidebar-feedback" disabled={feedbackDisabled} onClick={onFeedback}>
            <IconMessage2 size={16} /> {t('nav.feedback')}
          </button>
        ) : null}
        <button className="nav-link" onClick={onSettings}>
          <IconSettings size={16} /> {t('settings.title')}
        </button>
      </div>
    </nav>
  );
}

type NavigationLinksProps = Omit<MailboxNavigationProps, 'feedbackDisabled' | 'onFeedback' | 'onSettings'>;

const NavigationLinks = memo(function NavigationLinks(p: NavigationLinksProps) {
  const { t } = useTranslation();
  const [expanded, setExpanded] = useState(true);
  const inboxActive = p.viewKey === 'INBOX' && p.selectedAccount === null;
  const count = (key: string) =>
    key === 'Outbox' && p.outboxCount > 0
      ? { n: p.outboxCount, label: t('nav.outboxCount', { count: p.outboxCount }) }
      : key === 'starred' && p.starredCount > 0
        ? { n: p.starredCount, label: t('nav.starredCount', { count: p.starredCount }) }
        : null;
  return (
    <div className="mailbox-nav-scroll">
      <div className="nav-group-label">{t('nav.mailboxes')}</div>
      <div className="inbox-accordion-row" data-active={inboxActive ? 'true' : 'false'}>
        <button
          className="nav-link nav-link-primary inbox-nav-main"
          data-active={inboxActive ? 'true' : 'false'}
          aria-current={inboxActive ? 'page' : undefined}
          onClick={() => p.onChooseMailbox('INBOX')}
        >
          <IconInbox size={16} /> <span className="nav-link-text">{t('nav.inbox')}</span>
        </button>
        <button
          className="inbox-toggle"
          aria-expanded={expanded}
          aria-controls="inbox-account-list"
          aria-label={expanded ? t('actions.collapseAccounts') : t('actions.expandAccounts')}
          onClick={() => setExpanded((e) => !e)}
        >
          <IconChevronDown size={14} className="inbox-chevron" data-expanded={expanded ? 'true' : 'false'} />
        </button>
      </div>
      <div id="inbox-account-list" className="account-list" aria-label={t('nav.accounts')} role="group" hidden={!expanded}>
        {p.accounts.map((a, i) => {
          const active = p.selectedAccount === a.id;
          return (
            <DeferredTooltip key={a.id} label={a.email} position="right" openDelay={500}>
              <button
                className="nav-link account-row"
                data-account-id={a.id}
                data-active={active ? 'true' : 'false'}
                aria-current={active ? 'page' : undefined}
                onClick={() => p.onSelectAccount(a.id)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  p.onAccountContextMenu(a.id);
                }}
              >
                <span className={`account-marker account-marker-${i % 5}`} aria-hidden="true" />
                <span className="nav-link-text">{a.account_name || a.email}</span>
              </button>
            </DeferredTooltip>
          );
        })}
        <button className="nav-link account-add" onClick={p.onAddAccount}>
          <IconPlus size={14} /> <span className="nav-link-text">{t('actions.addAccount')}</span>
        </button>
      </div>
      <div className="nav-group-label nav-folders-label">{t('nav.folders')}</div>
      {FOLDER_ENTRIES.map(({ key, label }) => {
        const Icon = FOLDER_ICONS[key] ?? IconMail;
        const active = p.viewKey === key;
        const c = count(key);
        return (
          <button
            key={key || 'all'}
            className="nav-link"
            data-view-key={key}
            data-active={active ? 'true' : 'false'}
            aria-current={active ? 'page' : undefined}
            onClick={() => p.onChooseMailbox(key)}
          >
            <Icon size={16} /> <span className="nav-link-text">{t(label)}</span>
            {c ? (
              <span className="nav-count" aria-label={c.label}>
                {c.n}
              </span>
            ) : null}
          </button>
        );
      })}
    </div>
  );
});

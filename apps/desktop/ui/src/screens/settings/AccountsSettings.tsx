import { Button, PasswordInput, Progress, Select, Stack, TextInput } from '@mantine/core';
import { IconAt, IconMail, IconPlus } from '@tabler/icons-react';
import { useTranslation } from 'react-i18next';
import { GMAIL_APP_PASSWORD_HELP, parsePort, type TransportSecurity } from '../../model/accountForm';
import { type AccountEditForm, type AccountRebuild, type StoredAccount } from '../../model/accountSettings';
import { syncBar, syncStatusText } from '../../model/syncStatus';
import { desktopApi } from '../../shell/desktopApi';
import type { ParkedMessage } from '../../model/parkedMessages';
import { ParkedMessagesNotice } from '../ParkedMessagesNotice';

const SECURITY = [
  { value: 'tls', label: 'TLS' },
  { value: 'start_tls', label: 'STARTTLS' },
];

interface Props {
  accounts: StoredAccount[] | null;
  providerNames?: Record<string, string>;
  selected: StoredAccount | undefined;
  form: AccountEditForm | null;
  onFormChange: (patch: Partial<AccountEditForm>) => void;
  onSelect: (id: string) => void;
  valid: boolean;
  appPasswordNeeded: boolean;
  saving: boolean;
  removing: boolean;
  rebuild: AccountRebuild | undefined;
  /** What the selected account's syncs left out, from its sync status. */
  parked: ParkedMessage[] | undefined;
  onAdd: () => void;
  onSave: () => void;
  onRemove: () => void;
  onReindex: () => void;
}

/** The accounts section: the list, and the selected account's form. */
export function AccountsSettings(p: Props) {
  const { t } = useTranslation();
  if (p.accounts === null) {
    return (
      <div className="accounts-settings-loading" aria-label={t('settings.loadingAccounts')}>
        <div className="loading-bar" />
        <div className="loading-bar" />
        <div className="loading-bar" />
      </div>
    );
  }
  const a = p.selected;
  const f = p.form;
  const portError = (text: string) => (parsePort(text) === null ? t('account.portInvalid') : undefined);
  const progress = p.rebuild?.progress ?? null;
  const phaseText = progress && a ? syncStatusText(t, { ...progress, accountEmail: a.email }) : undefined;
  const bar = progress ? syncBar(progress) : null;
  const showCredentials = a && (a.auth?.type === 'password' || p.appPasswordNeeded);

  return (
    <div className="accounts-settings">
      <div className="accounts-settings-list" aria-label={t('settings.accounts')}>
        <div className="accounts-settings-list-heading">
          <span>{t('settings.mailAccounts')}</span>
          <button type="button" className="account-list-add" aria-label={t('actions.addAccount')} title={t('actions.addAccount')} onClick={p.onAdd}>
            <IconPlus size={14} />
          </button>
        </div>
        {p.accounts.map((acc) => (
          <button
            key={acc.id}
            type="button"
            className="accounts-settings-account"
            data-active={a?.id === acc.id ? 'true' : 'false'}
            data-account-id={acc.id}
            onClick={() => p.onSelect(acc.id)}
          >
            <IconMail size={16} className="account-provider-icon" aria-hidden="true" />
            <span className="account-text" title={acc.email}>
              <strong>{acc.account_name || acc.email}</strong>
              <span>{acc.email}</span>
            </span>
          </button>
        ))}
      </div>
      <div className="account-settings-detail">
        {!a || !f ? (
          <div className="account-settings-empty">
            <h2>{t('settings.noAccountsTitle')}</h2>
            <p>{t('settings.noAccountsBody')}</p>
            <Button onClick={p.onAdd}>{t('actions.addAccount')}</Button>
          </div>
        ) : (
          <form
            className="account-settings-form"
            onSubmit={(e) => {
              e.preventDefault();
              if (p.valid && !p.saving) p.onSave();
            }}
          >
            <Stack gap="md">
              <div className="account-detail-heading">
                <span className="account-detail-icon" aria-hidden="true">
                  <IconAt size={18} />
                </span>
                <div>
                  <h2 title={a.email}>{a.email}</h2>
                  <span>{t('settings.connectedWith', { provider: p.providerNames?.[a.provider_id] ?? a.provider_id })}</span>
                </div>
              </div>
              <section className="account-config-section">
                <h3 className="account-config-label">{t('settings.identity')}</h3>
                <TextInput label={t('settings.accountName')} description={t('settings.accountNameHint')} name="accountName"
                  value={f.accountName} onChange={(e) => p.onFormChange({ accountName: e.currentTarget.value })} />
                <TextInput label={t('account.name')} name="displayName" value={f.displayName}
                  onChange={(e) => p.onFormChange({ displayName: e.currentTarget.value })} />
                <TextInput label={t('account.email')} name="email" value={a.email} readOnly />
              </section>
              <section className="account-config-section">
                <h3 className="account-config-label">{t('settings.serverSettings')}</h3>
                <div className="account-server-grid">
                  <TextInput label={t('account.imapHost')} name="imapHost" value={f.imapHost} onChange={(e) => p.onFormChange({ imapHost: e.currentTarget.value })} />
                  <TextInput label={t('account.imapPort')} name="imapPort" inputMode="numeric" value={f.imapPort} error={portError(f.imapPort)}
                    onChange={(e) => p.onFormChange({ imapPort: e.currentTarget.value })} />
                  <Select label={t('account.imapSecurity')} name="imapSecurity" data={SECURITY} value={f.imapSecurity} allowDeselect={false}
                    onChange={(v) => v && p.onFormChange({ imapSecurity: v as TransportSecurity })} comboboxProps={{ withinPortal: true }} />
                  <TextInput label={t('account.smtpHost')} name="smtpHost" value={f.smtpHost} onChange={(e) => p.onFormChange({ smtpHost: e.currentTarget.value })} />
                  <TextInput label={t('account.smtpPort')} name="smtpPort" inputMode="numeric" value={f.smtpPort} error={portError(f.smtpPort)}
                    onChange={(e) => p.onFormChange({ smtpPort: e.currentTarget.value })} />
                  <Select label={t('account.smtpSecurity')} name="smtpSecurity" data={SECURITY} value={f.smtpSecurity} allowDeselect={false}
                    onChange={(v) => v && p.onFormChange({ smtpSecurity: v as TransportSecurity })} comboboxProps={{ withinPortal: true }} />
                </div>
              </section>
              <section className="account-config-section">
                <h3 className="account-config-label">{t('settings.folders')}</h3>
                <TextInput label={t('settings.archiveFolder')} name="archiveMailbox" value={f.archiveMailbox}
                  onChange={(e) => p.onFormChange({ archiveMailbox: e.currentTarget.value })} />
                <TextInput label={t('settings.spamFolder')} name="spamMailbox" value={f.spamMailbox}
                  onChange={(e) => p.onFormChange({ spamMailbox: e.currentTarget.value })} />
              </section>
              {showCredentials ? (
                <section className="account-config-section">
                  <h3 className="account-config-label">{t('settings.credentials')}</h3>
                  {p.appPasswordNeeded ? (
                    <div className="google-app-password-banner" role="alert">
                      <strong>{t('settings.googleAppPasswordRequired')}</strong>
                      <p>{t('settings.googleAppPasswordRequiredBody')}</p>
                      <button type="button" className="native-link" onClick={() => void desktopApi.openExternal(GMAIL_APP_PASSWORD_HELP).catch(() => {})}>
                        {t('settings.googleAppPasswordGuide')}
                      </button>
                      <p>{t('settings.googleAppPasswordUnavailable')}</p>
                    </div>
                  ) : null}
                  <PasswordInput
                    name="password"
                    label={p.appPasswordNeeded ? t('account.googleAppPassword') : t('settings.newPassword')}
                    description={p.appPasswordNeeded ? t('settings.googleAppPasswordWarning') : t('settings.passwordHint')}
                    value={f.password}
                    onChange={(e) => p.onFormChange({ password: e.currentTarget.value })}
                  />
                </section>
              ) : null}
              <section className="account-config-section">
                <h3 className="account-config-label">{t('settings.mailIndex')}</h3>
                <p>{t('settings.fullSyncBody')}</p>
                <Button variant="default" className="full-sync-button" loading={p.rebuild?.running ?? false} onClick={p.onReindex}>
                  {t('settings.fullSync')}
                </Button>
                {progress && bar ? (
                  <div className="sync-indicator" role="status" aria-live="polite">
                    <div className="sync-indicator-copy">{phaseText}</div>
                    <Progress value={bar.value} animated={bar.animated} striped={bar.animated} size="xs" aria-label={phaseText ?? ''} />
                  </div>
                ) : null}
                {p.rebuild?.failure ? (
                  <div className="rebuild-failure" role="alert">
                    {t('settings.fullSyncError')}: {p.rebuild.failure}
                  </div>
                ) : null}
                {a ? <ParkedMessagesNotice accountId={a.id} account={a.email} parked={p.parked} /> : null}
              </section>
              <div className="account-settings-actions">
                <Button color="red" variant="light" className="remove-account" loading={p.removing} onClick={p.onRemove}>
                  {t('settings.removeAccount')}
                </Button>
                <Button type="submit" className="save-account" disabled={!p.valid} loading={p.saving}>
                  {t('actions.save')}
                </Button>
              </div>
            </Stack>
          </form>
        )}
      </div>
    </div>
  );
}

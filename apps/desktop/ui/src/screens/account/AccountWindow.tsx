import { Button, Collapse, Group, PasswordInput, Select, Stack, TextInput, UnstyledButton } from '@mantine/core';
import { IconChevronDown, IconChevronRight } from '@tabler/icons-react';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  accountDraft,
  CUSTOM_PRESET,
  EMPTY_ACCOUNT_FORM,
  GMAIL_APP_PASSWORD_HELP,
  GMAIL_PRESET,
  isAccountFormComplete,
  parsePort,
  setupFailure,
  withEmail,
  withPreset,
  type AccountFormState,
  type ProviderPreset,
  type TransportSecurity,
} from '../../model/accountForm';
import { saveThenFollowUp } from '../../model/accountSettings';
import { desktopApi } from '../../shell/desktopApi';
import { announceAccountConnected } from '../../shell/events';
import { closeCurrentWindow, isInsideShell, showMessage } from '../../shell/shell';

function securityOptions(t: (k: string) => string) {
  return [
    { value: 'tls', label: t('account.tls') },
    { value: 'start_tls', label: t('account.startTls') },
  ];
}

interface FormProps {
  presets: ProviderPreset[];
  saving: boolean;
  /** Why the last attempt failed, shown in the form above the button. */
  failure?: { reason: 'credentials' | 'other'; detail: string } | null;
  onSave: (draft: Record<string, unknown>, password: string) => void;
}

/** The form of one new account; the window owns the presets and the saving state. */
export function AddAccountForm({ presets, saving, failure, onSave }: FormProps) {
  const { t } = useTranslation();
  const [form, setForm] = useState<AccountFormState>(EMPTY_ACCOUNT_FORM);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const preset = presets.find((p) => p.id === form.presetId);
  const isGmail = form.presetId === GMAIL_PRESET;
  const isCustom = form.presetId === CUSTOM_PRESET;
  const complete = isAccountFormComplete(form);
  const set = (patch: Partial<AccountFormState>) => setForm((f) => ({ ...f, ...patch }));
  const portError = (text: string) => (text.trim() !== '' && parsePort(text) === null ? t('account.portInvalid') : undefined);

  return (
    <form
      className="account-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (complete && !saving) onSave(accountDraft(form), form.password);
      }}
    >
      <Stack gap="sm">
        <TextInput
          label={t('account.email')}
          name="email"
          type="email"
          required
          data-autofocus
          autoFocus
          value={form.email}
          onChange={(e) => {
            const email = e.currentTarget.value;
            setForm((f) => withEmail(f, email, presets));
          }}
        />
        <TextInput label={t('account.name')} name="name" required value={form.name} onChange={(e) => set({ name: e.currentTarget.value })} />
        <Select
          label={t('account.provider')}
          name="provider"
          placeholder={t('account.providerHint')}
          required
          data={presets.map((p) => ({ value: p.id, label: p.name }))}
          value={form.presetId}
          onChange={(id) => setForm((f) => withPreset(f, id, presets))}
          allowDeselect={false}
          comboboxProps={{ withinPortal: true }}
        />
        {isGmail ? (
          <div className="gmail-app-password-guidance">
            <div className="guidance-title">{t('account.gmailAppPasswordTitle')}</div>
            <ol>
              <li>{t('account.gmailAppPasswordStepOne')}</li>
              <li>
                {t('account.gmailAppPasswordStepTwoBefore')}{' '}
                <button type="button" className="native-link" onClick={() => void desktopApi.openExternal(GMAIL_APP_PASSWORD_HELP).catch(() => {})}>
                  {t('account.gmailAppPasswordGuide')}
                </button>
                {t('account.gmailAppPasswordStepTwoAfter')}
              </li>
              <li>{t('account.gmailAppPasswordStepThree')}</li>
            </ol>
            <div role="alert" className="guidance-warning">{t('account.gmailAppPasswordWarning')}</div>
            <div className="guidance-note">{t('account.gmailAppPasswordUnavailable')}</div>
          </div>
        ) : null}
        <PasswordInput
          label={isGmail ? t('account.googleAppPassword') : t('account.password')}
          name="password"
          required
          value={form.password}
          onChange={(e) => set({ password: e.currentTarget.value })}
        />
        {preset && !isGmail && preset.app_password_help ? (
          <button
            type="button"
            className="native-link"
            onClick={() => void desktopApi.openExternal(preset.app_password_help as string).catch(() => {})}
          >
            {t('account.appPasswordHelp', { provider: preset.name })}
          </button>
        ) : null}
        <UnstyledButton className="advanced-toggle" aria-expanded={advancedOpen} onClick={() => setAdvancedOpen((o) => !o)}>
          {advancedOpen ? <IconChevronDown size={14} /> : <IconChevronRight size={14} />} {t('account.advanced')}
        </UnstyledButton>
        <Collapse in={advancedOpen}>
          <Stack gap="sm" className="advanced-settings">
            <TextInput label={t('account.username')} name="username" placeholder={form.email} value={form.username} onChange={(e) => set({ username: e.currentTarget.value })} />
            <TextInput
              label={t('account.imapHost')}
              name="imapHost"
              placeholder={preset?.imap_host}
              required={isCustom}
              value={form.imapHost}
              onChange={(e) => set({ imapHost: e.currentTarget.value })}
            />
            <Group grow>
              <TextInput
                label={t('account.imapPort')}
                name="imapPort"
                inputMode="numeric"
                placeholder={String(preset?.imap_port ?? 993)}
                value={form.imapPort}
                error={portError(form.imapPort)}
                onChange={(e) => set({ imapPort: e.currentTarget.value })}
              />
              <Select
                label={t('account.imapSecurity')}
                name="imapSecurity"
                data={securityOptions(t)}
                value={form.imapSecurity}
                onChange={(v) => set({ imapSecurity: (v ?? 'tls') as TransportSecurity })}
                comboboxProps={{ withinPortal: true }}
              />
            </Group>
            <TextInput
              label={t('account.smtpHost')}
              name="smtpHost"
              placeholder={preset?.smtp_host}
              required={isCustom}
              value={form.smtpHost}
              onChange={(e) => set({ smtpHost: e.currentTarget.value })}
            />
            <Group grow>
              <TextInput
                label={t('account.smtpPort')}
                name="smtpPort"
                inputMode="numeric"
                placeholder={String(preset?.smtp_port ?? 465)}
                value={form.smtpPort}
                error={portError(form.smtpPort)}
                onChange={(e) => set({ smtpPort: e.currentTarget.value })}
              />
              <Select
                label={t('account.smtpSecurity')}
                name="smtpSecurity"
                data={securityOptions(t)}
                value={form.smtpSecurity}
                onChange={(v) => set({ smtpSecurity: (v ?? 'tls') as TransportSecurity })}
                comboboxProps={{ withinPortal: true }}
              />
            </Group>
          </Stack>
        </Collapse>
        {failure ? (
          <div className="account-setup-error" role="alert">
            <strong>{t('account.setupError')}</strong>
            {failure.reason === 'credentials' ? <p>{t('account.credentialsRefused')}</p> : null}
            <p className="account-setup-error-detail">{failure.detail}</p>
          </div>
        ) : null}
        <Button type="submit" className="add-account-submit" disabled={!complete} loading={saving}>
          {t('actions.addAccount')}
        </Button>
      </Stack>
    </form>
  );
}

/** The window that connects one new account and closes once the back end has it. */
export function AccountWindow() {
  const { t } = useTranslation();
  const [presets, setPresets] = useState<ProviderPreset[]>([]);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<ReturnType<typeof setupFailure> | null>(null);

  useEffect(() => {
    document.title = t('account.title');
    if (!isInsideShell()) return;
    desktopApi
      .providers()
      .then((list) => setPresets(list as ProviderPreset[]))
      .catch((e) => void showMessage(t('errors.generic'), String(e), 'error'));
  }, [t]);

  const save = useMemo(
    () => async (draft: Record<string, unknown>, password: string) => {
      setSaving(true);
      setFailure(null);
      try {
        // The button stays busy until the window is gone.
        await saveThenFollowUp(() => desktopApi.addAccount(draft, password), [announceAccountConnected, () => closeCurrentWindow()]);
      } catch (e) {
        setSaving(false);
        // Said in the form, beside the fields to correct, every field keeping its value.
        setFailure(setupFailure(e));
      }
    },
    [t],
  );

  return (
    <main className="utility-window account-window">
      <header className="utility-header" data-pelso-drag-region="">
        <h1>{t('account.title')}</h1>
        <div>{t('account.intro')}</div>
      </header>
      <div className="utility-scroll">
        <AddAccountForm presets={presets} saving={saving} failure={failure} onSave={(d, p) => void save(d, p)} />
      </div>
    </main>
  );
}

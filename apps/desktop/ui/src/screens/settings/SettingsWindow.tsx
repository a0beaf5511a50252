import { Divider, SegmentedControl, Stack, Switch, Button, type MantineColorScheme, useMantineColorScheme } from '@mantine/core';
import { IconAt, IconBell, IconLanguage, IconPalette, IconShieldLock } from '@tabler/icons-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  formFromAccount,
  isEditFormValid,
  needsAppPassword,
  rebuildEnded,
  rebuildStarted,
  saveThenFollowUp,
  updateInput,
  withConnectedAccount,
  withStatus,
  type AccountEditForm,
  type RebuildByAccount,
  type RealtimeSyncStatus,
  type StoredAccount,
} from '../../model/accountSettings';
import { desktopApi, type SyncProgress } from '../../shell/desktopApi';
import {
  announceAccountUpdated,
  announceNotificationSettingsChanged,
  onAccountConnected,
  onMailIndexRebuilt,
  onMailRebuildFinished,
  onMailRebuildProgress,
  onMailSyncState,
  onSelectAccount,
} from '../../shell/events';
import {
  isNotificationPermissionGranted,
  loadNotificationSettings,
  saveNotificationSettings,
  sendTestNotification,
  type NotificationSettings,
} from '../../shell/notifications';
import { askConfirmation, invoke, isInsideShell, showMessage, type Unlisten } from '../../shell/shell';
import { openAccountWindow } from '../../shell/windows';
import { AccountsSettings } from './AccountsSettings';
import { onAnalyticsConsentChanged, readUsageConsent, setAnalyticsConsent, type ConsentState } from '../../shell/usage';
import { PrivacySettings } from './PrivacySettings';

import { TranslationSettings } from './TranslationSettings';

type Section = 'accounts' | 'appearance' | 'notifications' | 'privacy' | 'translation';

/** The settings window: accounts, appearance and notifications, each taking effect at once. */
export function SettingsWindow() {
  const { t } = useTranslation();
  const { colorScheme, setColorScheme } = useMantineColorScheme();
  const [section, setSection] = useState<Section>('accounts');
  const [accounts, setAccounts] = useState<StoredAccount[] | null>(null);
  const [statuses, setStatuses] = useState<RealtimeSyncStatus[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const requested = useRef<string | null>(new URLSearchParams(window.location.search).get('accountId'));
  const [form, setForm] = useState<AccountEditForm | null>(null);
  const [saving, setSaving] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [rebuilds, setRebuilds] = useState<RebuildByAccount>({});
  const [notifications, setNotifications] = useState<NotificationSettings>(() => loadNotificationSettings());
  const [permission, setPermission] = useState<boolean | null>(null);
  const [launchAtLogin, setLaunchAtLogin] = useState(false);
  const [consent, setConsent] = useState<ConsentState>(() => readUsageConsent());
  // The providers' names, so an account reads "Connected with Fastmail" and not with its preset's id.
  const [providerNames, setProviderNames] = useState<Record<string, string>>({});

  const selected = accounts?.find((a) => a.id === selectedId) ?? accounts?.[0];
  const appPasswordNeeded = needsAppPassword(selected, statuses);
  const error = useCallback((e: unknown) => void showMessage(t('errors.generic'), String(e), 'error'), [t]);

  useEffect(() => {
    document.title = t('settings.title');
    void isNotificationPermissionGranted().then(setPermission, () => setPermission(false));
    if (!isInsideShell()) {
      setAccounts([]);
      return;
    }
    invoke<boolean>('plugin:autostart|is_enabled').then((v) => setLaunchAtLogin(Boolean(v)), error);
    desktopApi.providers().then(
      (list) => setProviderNames(Object.fromEntries((list as { id?: unknown; name?: unknown }[]).filter((p) => typeof p.id === 'string' && typeof p.name === 'string').map((p) => [p.id, p.name]))),
      () => {},
    );
    desktopApi.accounts().then((list) => {
      const all = list as StoredAccount[];
      setAccounts(all);
      if (requested.current && all.some((a) => a.id === requested.current)) setSelectedId(requested.current);
    }, (e) => {
      setAccounts([]);
      error(e);
    });
    desktopApi.realtimeSyncStatus().then((list) => setStatuses(list as RealtimeSyncStatus[]), error);
    desktopApi.mailRebuildStatus().then((list) => {
      for (const p of list as { accountId: string; phase: string; completed: number; total: number | null }[])
        setRebuilds((m) => rebuildStarted(m, p.accountId, p));
    }, error);
    const subs: Promise<Unlisten>[] = [
      onAnalyticsConsentChanged(setConsent),
      onSelectAccount((id) => {
        requested.current = id;
        setSection('accounts');
        setAccounts((list) => {
          if (list?.some((a) => a.id === id)) setSelectedId(id);
          return list;
        });
      }),
      onAccountConnected((payload) => {
        const account = (payload as { account: StoredAccount }).account;
        setAccounts((list) => withConnectedAccount(list ?? [], account));
      }),
      onMailSyncState((s) => setStatuses((list) => withStatus(list, s as RealtimeSyncStatus))),
      onMailRebuildProgress((p) => {
        const progress = p as { accountId: string; phase: string; completed: number; total: number | null };
        setRebuilds((m) => rebuildStarted(m, progress.accountId, progress));
      }),
      onMailRebuildFinished((p) => {
        const finished = p as { accountId: string; outcome: string; error?: string };
        const failure = finished.outcome === 'failed' ? (finished.error ?? t('errors.generic')) : null;
        setRebuilds((m) => rebuildEnded(m, finished.accountId, failure));
      }),
      // A re-index that completed ends the running state as well, whichever of the two events comes first.
      onMailIndexRebuilt((accountId) => setRebuilds((m) => rebuildEnded(m, accountId, null))),
    ];
    return () => {
      for (const s of subs) void s.then((u) => u());
    };
  }, [t, error]);

  // A new account, or a new sign-in type, refills the form; other changes of the stored record do not.
  const formKey = selected ? `${selected.id}:${selected.auth?.type}` : '';
  useEffect(() => {
    setForm(selected ? formFromAccount(selected) : null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [formKey]);

  const save = async () => {
    if (!selected || !form) return;
    const input = updateInput(selected.id, form);
    const remembered = accounts ?? [];
    if (form.password !== '' && selected.auth?.type === 'o_auth2') {
      setAccounts(remembered.map((a) => (a.id === selected.id ? { ...a, auth: { type: 'password', username: a.auth?.username } } : a)));
    }
    setSaving(true);
    try {
      await saveThenFollowUp(async () => (await desktopApi.updateAccount(input)) as StoredAccount, [
        async (updated) => setAccounts(remembered.map((a) => (a.id === updated.id ? updated : a))),
        announceAccountUpdated,
        () => showMessage(t('settings.accountSaved'), t('settings.accountSavedBody'), 'info'),
      ]);
    } catch (e) {
      try {
        setAccounts((await desktopApi.accounts()) as StoredAccount[]);
      } catch {
        setAccounts(remembered);
      }
      await showMessage(t('settings.accountSaveError'), String(e), 'error');
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!selected) return;
    const ok = await askConfirmation(t('settings.removeAccount'), t('settings.removeAccountConfirm', { email: selected.email }), t('settings.removeAccount'));
    if (!ok) return;
    setRemoving(true);
    try {
      await desktopApi.removeAccount(selected.id);
      setAccounts((list) => (list ?? []).filter((a) => a.id !== selected.id));
    } catch (e) {
      await showMessage(t('settings.accountRemoveError'), String(e), 'error');
    } finally {
      setRemoving(false);
    }
  };

  const reindex = async () => {
    if (!selected) return;
    const account = selected;
    const ok = await askConfirmation(t('settings.fullSync'), t('settings.fullSyncConfirm', { email: account.email }), t('settings.fullSync'));
    if (!ok) return;
    setRebuilds((m) => rebuildStarted(m, account.id, { phase: 'connecting', completed: 0, total: null }));
    try {
      await desktopApi.sync(account.id, (p: SyncProgress) => setRebuilds((m) => rebuildStarted(m, account.id, p)), true);
      setRebuilds((m) => rebuildEnded(m, account.id, null));
      await showMessage(t('settings.fullSyncComplete'), t('settings.fullSyncCompleteBody', { email: account.email }), 'info');
    } catch (e) {
      setRebuilds((m) => rebuildEnded(m, account.id, String(e)));
      await showMessage(t('settings.fullSyncError'), String(e), 'error');
    }
  };

  const changeNotifications = (patch: Partial<NotificationSettings>) => {
    const next = { ...notifications, ...patch };
    setNotifications(next);
    saveNotificationSettings(next);
    void announceNotificationSettingsChanged(next).catch(error);
  };

  const testNotification = async () => {
    try {
      setPermission(await sendTestNotification(notifications, t('notifications.testTitle'), t('notifications.testBody')));
    } catch (e) {
      await showMessage(t('settings.notificationError'), String(e), 'error');
    }
  };

  const toggleLaunchAtLogin = async (on: boolean) => {
    try {
      await invoke(on ? 'plugin:autostart|enable' : 'plugin:autostart|disable');
      setLaunchAtLogin(on);
    } catch (e) {
      await showMessage(t('settings.launchAtLoginError'), String(e), 'error');
    }
  };

  const tabs: { id: Section; label: string; icon: React.ReactNode }[] = [
    { id: 'accounts', label: t('settings.accounts'), icon: <IconAt size={16} /> },
    { id: 'appearance', label: t('settings.appearance'), icon: <IconPalette size={16} /> },
    { id: 'notifications', label: t('settings.notifications'), icon: <IconBell size={16} /> },
    { id: 'translation', label: t('settings.translation'), icon: <IconLanguage size={16} /> },
    { id: 'privacy', label: t('settings.privacy'), icon: <IconShieldLock size={16} /> },
  ];

  return (
    <main className="utility-window settings-window">
      <header className="utility-header" data-pelso-drag-region="">
        <h1>{t('settings.title')}</h1>
      </header>
      <div className="settings-tabs">
        <div className="settings-tab-list" role="tablist">
          {tabs.map((tab) => (
            <button key={tab.id} type="button" role="tab" className="settings-tab" data-section={tab.id}
              aria-selected={section === tab.id} data-active={section === tab.id ? 'true' : 'false'} onClick={() => setSection(tab.id)}>
              {tab.icon} {tab.label}
            </button>
          ))}
        </div>
        <div className={section === 'accounts' ? 'settings-pane settings-accounts-pane' : 'settings-pane'} role="tabpanel">
          {section === 'accounts' ? (
            <AccountsSettings
              accounts={accounts}
              providerNames={providerNames}
              selected={selected}
              form={form}
              onFormChange={(patch) => setForm((f) => (f ? { ...f, ...patch } : f))}
              onSelect={setSelectedId}
              valid={isEditFormValid(form, appPasswordNeeded)}
              appPasswordNeeded={appPasswordNeeded}
              saving={saving}
              removing={removing}
              rebuild={selected ? rebuilds[selected.id] : undefined}
              parked={selected ? statuses.find((s) => s.accountId === selected.id)?.parkedMessages : undefined}
              onAdd={() => void openAccountWindow().catch(error)}
              onSave={() => void save()}
              onRemove={() => void remove()}
              onReindex={() => void reindex()}
            />
          ) : null}
          {section === 'appearance' ? (
            <Stack>
              <h2>{t('settings.appearance')}</h2>
              <SegmentedControl
                className="color-scheme-control"
                value={colorScheme}
                onChange={(v) => setColorScheme(v as MantineColorScheme)}
                data={[
                  { value: 'auto', label: t('settings.system') },
                  { value: 'light', label: t('settings.light') },
                  { value: 'dark', label: t('settings.dark') },
                ]}
              />
            </Stack>
          ) : null}
          {section === 'notifications' ? (
            <Stack gap="sm" className="notification-settings">
              <h2>{t('settings.notifications')}</h2>
              <p>{t('settings.notificationsBody')}</p>
              <Switch label={t('settings.enableNotifications')} name="notificationsEnabled" checked={notifications.enabled}
                onChange={(e) => changeNotifications({ enabled: e.currentTarget.checked })} />
              <Switch label={t('settings.notificationSound')} name="notificationSound" checked={notifications.soundEnabled}
                disabled={!notifications.enabled} onChange={(e) => changeNotifications({ soundEnabled: e.currentTarget.checked })} />
              <Switch label={t('settings.notificationPreview')} description={t('settings.notificationPreviewBody')} name="notificationPreview"
                checked={notifications.showPreview} disabled={!notifications.enabled}
                onChange={(e) => changeNotifications({ showPreview: e.currentTarget.checked })} />
              <Divider />
              <Switch label={t('settings.launchAtLogin')} description={t('settings.launchAtLoginBody')} name="launchAtLogin"
                checked={launchAtLogin} onChange={(e) => void toggleLaunchAtLogin(e.currentTarget.checked)} />
              <Divider />
              <div className="realtime-statuses">
                {statuses.map((s) => (
                  <div key={s.accountId} className="realtime-status" data-state={s.state} data-account-id={s.accountId}
                    style={{ color: s.state === 'paused' ? 'var(--mantine-color-red-7)' : 'var(--mantine-color-dimmed)' }}>
                    {t(`settings.realtime.${s.state}`, { account: accounts?.find((a) => a.id === s.accountId)?.email ?? s.accountId })}
                  </div>
                ))}
              </div>
              <Divider />
              <div className="notification-permission" data-granted={permission === null ? 'unknown' : String(permission)}
                style={permission === false ? { color: 'var(--mantine-color-red-7)' } : undefined}>
                {permission === null
                  ? t('settings.notificationPermissionChecking')
                  : permission
                    ? t('settings.notificationPermissionGranted')
                    : t('settings.notificationPermissionBlocked')}
              </div>
              <Button variant="default" className="test-notification" disabled={!notifications.enabled} onClick={() => void testNotification()}>
                {t('settings.testNotification')}
              </Button>
            </Stack>
          ) : null}
          {section === 'privacy' ? (
            <PrivacySettings accounts={accounts ?? []} consent={consent}
              onConsentChange={(on) => void setAnalyticsConsent(on).then((r) => setConsent(r.consent), error)} />
          ) : null}
          {section === 'translation' ? <TranslationSettings /> : null}
        </div>
      </div>
    </main>
  );
}

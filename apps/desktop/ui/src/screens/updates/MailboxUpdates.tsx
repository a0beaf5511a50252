import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { onMenuAction } from '../../shell/events';
import { isInsideShell, showMessage } from '../../shell/shell';
import { updater, type UpdateBannerState } from '../../shell/updates';
import {
  onAnalyticsConsentChanged,
  readUsageConsent,
  sendUsageReportIfDue,
  setAnalyticsConsent,
  type ConsentState,
  type UsageAccount,
} from '../../shell/usage';
import { UpdateBanner } from './UpdateBanner';
import { deferredModule, useDeferredModule } from '../deferred';

/** The usage-report consent as this window knows it, kept up to date from other windows, and the dialog's choice. */
export function useUsageConsent() {
  const [consent, setConsent] = useState<ConsentState>(() => readUsageConsent());
  useEffect(() => {
    if (!isInsideShell()) return;
    const sub = onAnalyticsConsentChanged(setConsent);
    return () => void sub.then((u) => u());
  }, []);
  const choose = useCallback(async (enabled: boolean) => {
    const record = await setAnalyticsConsent(enabled);
    setConsent(record.consent);
  }, []);
  return { consent, choose };
}

// The consent dialog is asked once; its module is fetched only while the choice is unknown.
const consentModule = deferredModule(() => import('./UsageConsent'));

/**
 * The mailbox window's updates and usage report: the daily and the menu's update check with the banner,
 * the consent dialog while the choice is unknown, and the weekly report while sharing is on.
 */
export function MailboxUpdates({ accounts, consent, onChoose }: {
  accounts: readonly unknown[] | null;
  consent: ConsentState;
  onChoose: (enabled: boolean) => Promise<void>;
}) {
  const { t } = useTranslation();
  const [banner, setBanner] = useState<UpdateBannerState | null>(null);
  const bannerRef = useRef<UpdateBannerState | null>(null);
  const manualCheck = useRef(false);

  const show = useCallback((next: UpdateBannerState | null) => {
    bannerRef.current = next;
    setBanner(next);
  }, []);

  useEffect(() => {
    if (!isInsideShell()) return;
    updater().checkForUpdate(false).then(
      (update) => {
        if (update) show({ phase: 'available', update });
      },
      (e) => console.warn('Automatic update check failed', e),
    );
    const subs = [
      onMenuAction((id) => {
        if (id !== 'check-for-updates') return;
        const phase = bannerRef.current?.phase;
        if (manualCheck.current || (phase !== undefined && phase !== 'available')) return;
        manualCheck.current = true;
        updater()
          .checkForUpdate(true)
          .then(
            async (update) => {
              if (update) show({ phase: 'available', update });
              else await showMessage(t('updates.upToDateTitle'), t('updates.upToDateBody'));
            },
            (e) => showMessage(t('updates.checkFailedTitle'), String(e), 'error'),
          )
          .finally(() => {
            manualCheck.current = false;
          });
      }),
    ];
    return () => {
      for (const s of subs) void s.then((u) => u());
    };
  }, [t, show]);

  // The report goes out once accounts are known, and again when they or the consent change.
  useEffect(() => {
    if (accounts === null || consent !== 'enabled' || !isInsideShell()) return;
    void sendUsageReportIfDue(accounts as UsageAccount[], new Date());
  }, [accounts, consent]);

  const download = async () => {
    const current = bannerRef.current;
    if (!current) return;
    const update = current.update;
    show({ phase: 'downloading', update, progress: { downloadedBytes: 0 } });
    try {
      await updater().downloadUpdate((progress) => show({ phase: 'downloading', update, progress }));
      show({ phase: 'ready', update });
    } catch (e) {
      show({ phase: 'error', update, operation: 'download', message: String(e) });
    }
  };

  const install = async () => {
    const current = bannerRef.current;
    if (!current) return;
    const update = current.update;
    show({ phase: 'installing', update });
    try {
      await updater().installUpdateAndRelaunch();
    } catch (e) {
      show({ phase: 'error', update, operation: 'install', message: String(e) });
    }
  };

  const asking = accounts !== null && consent === 'unknown';
  const dialog = useDeferredModule(consentModule, asking);
  // Mounted closed first, so it opens with its entrance as when it was always there.
  const [dialogMounted, setDialogMounted] = useState(false);
  useEffect(() => setDialogMounted(dialog !== undefined), [dialog]);

  return (
    <>
      {banner ? (
        <UpdateBanner state={banner} onDownload={() => void download()} onInstall={() => void install()} onDismiss={() => show(null)} />
      ) : null}
      {dialog ? (
        <dialog.UsageConsentDialog accounts={(accounts ?? []) as UsageAccount[]} opened={asking && dialogMounted} onChoose={(enabled) => void onChoose(enabled)} />
      ) : null}
    </>
  );
}

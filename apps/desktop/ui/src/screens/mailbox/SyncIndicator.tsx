import { Progress } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { syncBar, syncStatusText, type SyncProgressStatus } from '../../model/syncStatus';

/** The progress of a synchronisation or a re-index: its sentence, the account counter and a thin bar. */
export function SyncIndicator({ status, compact = false }: { status: SyncProgressStatus; compact?: boolean }) {
  const { t } = useTranslation();
  const text = syncStatusText(t, status);
  const bar = syncBar(status);
  return (
    <div className={compact ? 'sync-indicator is-compact' : 'sync-indicator'} role="status" aria-live="polite" data-phase={status.phase}>
      <div className="sync-indicator-copy">
        {text}
        {status.accountCount > 1 ? (
          <span className="sync-account-count">{t('inbox.syncAccountCount', { current: status.accountIndex, total: status.accountCount })}</span>
        ) : null}
      </div>
      <Progress value={bar.value} animated={bar.animated} striped={bar.animated} size="xs" aria-label={text ?? ''} />
    </div>
  );
}

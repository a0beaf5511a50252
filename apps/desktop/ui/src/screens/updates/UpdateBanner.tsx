import { Button } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { bannerNotesLine, type UpdateBannerState } from '../../shell/updates';

/** The mailbox window's update banner: the offered version, the phase's line and its actions. */
export function UpdateBanner({ state, onDownload, onInstall, onDismiss }: {
  state: UpdateBannerState;
  onDownload: () => void;
  onInstall: () => void;
  onDismiss: () => void;
}) {
  const { t } = useTranslation();
  const notes = bannerNotesLine(state, t);
  const downloadAction = state.phase === 'available' || (state.phase === 'error' && state.operation === 'download');
  const installAction = state.phase === 'ready' || (state.phase === 'error' && state.operation === 'install');
  const busy = state.phase === 'downloading' || state.phase === 'installing';
  return (
    <aside className="update-banner" aria-live="polite" data-phase={state.phase}>
      <div className="update-banner-copy">
        <strong>{t('updates.available', { version: state.update.version })}</strong>
        {notes !== null ? <div className="update-banner-notes">{notes}</div> : null}
        {state.phase === 'downloading' ? (
          state.progress.totalBytes !== undefined && state.progress.totalBytes > 0 ? (
            <progress aria-label={t('updates.downloadProgressLabel')} max={state.progress.totalBytes} value={state.progress.downloadedBytes} />
          ) : (
            <progress aria-label={t('updates.downloadProgressLabel')} />
          )
        ) : null}
      </div>
      <div className="update-banner-actions">
        {downloadAction ? (
          <Button size="xs" className="update-banner-primary" onClick={onDownload}>
            {state.phase === 'error' ? t('updates.retry') : t('updates.download')}
          </Button>
        ) : null}
        {installAction ? (
          <Button size="xs" className="update-banner-primary" onClick={onInstall}>
            {state.phase === 'error' ? t('updates.retry') : t('updates.installAndRestart')}
          </Button>
        ) : null}
        {!busy ? (
          <Button size="xs" variant="subtle" className="update-banner-secondary" onClick={onDismiss}>
            {t('updates.later')}
          </Button>
        ) : null}
      </div>
    </aside>
  );
}

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { readComposeSeed, readReaderSeed, takeStoredComposeSeed } from '../shell/windows';
import { EmptyState, WindowDragRegion } from './common';

export function ComposeWindow() {
  const { t } = useTranslation();
  const [seed, setSeed] = useState(() => readComposeSeed(window.location.search));
  useEffect(() => {
    document.title = t('composer.title');
  }, [t]);
  useEffect(() => {
    takeStoredComposeSeed(window.location.search)
      .then((stored) => { if (stored) setSeed(stored); })
      .catch((e) => console.error('Could not read compose seed', e));
  }, []);
  return (
    <div className="compose-window" data-seed-account={typeof seed.accountId === 'string' ? seed.accountId : ''}>
      <WindowDragRegion className="compose-titlebar" />
      <div className="compose-envelope">
        <div className="compose-field">{t('composer.to')}</div>
        <div className="compose-field">{t('composer.subject')}</div>
      </div>
      <div className="compose-editor" data-placeholder={t('composer.body')} aria-disabled="true" />
      <div className="compose-toolbar">{t('composer.attachmentLimit')}</div>
    </div>
  );
}

export function ReaderWindow() {
  const { t } = useTranslation();
  const seed = readReaderSeed(window.location.search);
  useEffect(() => {
    document.title = 'Pelso';
  }, []);
  return (
    <div className="reader-window" data-has-seed={seed ? 'true' : 'false'}>
      <WindowDragRegion className="reader-window-titlebar" />
      <div className="reader-window-loading">
        <EmptyState title={seed ? t('reader.loadingContent') : t('reader.emptyTitle')} />
      </div>
    </div>
  );
}

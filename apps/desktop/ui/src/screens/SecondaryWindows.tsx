import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { readReaderSeed } from '../shell/windows';
import { EmptyState, WindowDragRegion } from './common';

export { ComposeWindow } from './compose/ComposeWindow';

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

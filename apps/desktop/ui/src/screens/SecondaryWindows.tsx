import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { readComposeSeed, takeStoredComposeSeed } from '../shell/windows';
import { WindowDragRegion } from './common';

export { ReaderWindow } from './reader/ReaderWindow';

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

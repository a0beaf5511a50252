import { useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import { splitPlainTextHistory } from '../../mail-html/history';

/** A plain-text body with its quoted history folded away; every text goes in as text, never as markup. */
export function PlainTextMessage({ text }: { text: string }) {
  const { t } = useTranslation();
  const split = useMemo(() => splitPlainTextHistory(text), [text]);
  return (
    <div className="message-body" dir="auto">
      {split.visible}
      {split.history !== undefined ? (
        <details className="quoted-history">
          <summary>
            <span className="history-show">{t('reader.showHistory')}</span>
            <span className="history-hide">{t('reader.hideHistory')}</span>
          </summary>
          <div className="quoted-history-content" dir="auto">{split.history}</div>
        </details>
      ) : null}
    </div>
  );
}

import { useTranslation } from 'react-i18next';
import { parkedMessageLines, parkedSummary, type ParkedMessage } from '../model/parkedMessages';

/** What a sync left out of one account, and why: shown where that account's sync status is. */
export function ParkedMessagesNotice({ accountId, account, parked }: { accountId: string; account: string; parked: ParkedMessage[] | undefined }) {
  const { t } = useTranslation();
  const summary = parkedSummary(t, account, parked);
  if (!summary || !parked) return null;
  return (
    <div className="parked-messages" role="status" data-account-id={accountId}>
      <div className="parked-summary">{summary}</div>
      <ul className="parked-list">
        {parkedMessageLines(t, parked).map((line, i) => (
          <li key={`${parked[i].mailbox}:${parked[i].uid}`}>{line}</li>
        ))}
      </ul>
      <div className="parked-retry">{t('sync.parked.retry')}</div>
    </div>
  );
}

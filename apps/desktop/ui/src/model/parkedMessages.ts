// Messages a sync left out because they break one of the size limits (parked until the server's copy
// changes), as the account's sync status carries them, and the words that tell a person why.

type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface ParkedMessage {
  mailbox: string;
  uid: number;
  /** The limit's own text, as the back end recorded it. */
  reason: string;
}

export interface ParkedStatus {
  accountId: string;
  parkedMessages?: ParkedMessage[];
}

/** Which limit a recorded reason names. */
export function parkedReasonKind(reason: string): 'tooLarge' | 'headersTooLarge' | 'tooComplex' | 'otherLimit' {
  const r = reason.toLowerCase();
  if (r.includes('mime_raw_message_too_large')) return 'tooLarge';
  // "IMAP literal exceeds the 1 MiB per-message safety limit at UID 7"; earlier runs recorded it without the limit.
  if (r.includes('per-message safety limit') || r.includes('literals exceed')) return 'headersTooLarge';
  if (r.includes('line exceeds') || r.includes('too many lines') || r.includes('transcript') || r.includes('literal safety limit'))
    return 'tooComplex';
  return 'otherLimit';
}

/** The reason in words. */
export function parkedReasonText(t: Translate, reason: string): string {
  return t(`sync.parked.${parkedReasonKind(reason)}`);
}

/** The mailbox as a person knows it: "Archive::Old" is the server's "Old" folder. */
function mailboxName(t: Translate, mailbox: string): string {
  const at = mailbox.indexOf('::');
  if (at >= 0) return mailbox.slice(at + 2);
  return mailbox === 'INBOX' ? t('nav.inbox') : mailbox;
}

/** One line per parked message: where it is and why it was left out. */
export function parkedMessageLines(t: Translate, parked: ParkedMessage[]): string[] {
  return parked.map((p) => t('sync.parked.message', { mailbox: mailboxName(t, p.mailbox), uid: p.uid, reason: parkedReasonText(t, p.reason) }));
}

/** The heading of an account's parked messages, or none when nothing was left out. */
export function parkedSummary(t: Translate, account: string, parked: ParkedMessage[] | undefined): string | undefined {
  if (!parked || parked.length === 0) return undefined;
  return t('sync.parked.summary', { count: parked.length, account });
}

/** The statuses that carry parked messages, one per account, with what each has. */
export function accountsWithParked<S extends ParkedStatus>(statuses: S[]): Array<S & { parkedMessages: ParkedMessage[] }> {
  return statuses.filter((s): s is S & { parkedMessages: ParkedMessage[] } => Array.isArray(s.parkedMessages) && s.parkedMessages.length > 0);
}

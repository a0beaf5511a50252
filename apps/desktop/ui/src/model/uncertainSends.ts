// Sends of an earlier run that were cut off before the server answered: the start-up task kept each in
// Drafts without sending it again, and the mailbox window tells the person so, in words, once.
import { inertText } from './displayText';

type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface UncertainSend {
  accountId: string;
  subject: string;
}

/** The back end's answer, read: entries that are not a send are left out. */
export function readUncertainSends(answer: unknown): UncertainSend[] {
  if (!Array.isArray(answer)) return [];
  return answer.flatMap((item) => {
    const s = item as Partial<Record<keyof UncertainSend, unknown>> | null;
    return s && typeof s.accountId === 'string' && typeof s.subject === 'string' ? [{ accountId: s.accountId, subject: s.subject }] : [];
  });
}

/**
 * The dialog that tells which messages they are, that each may or may not have reached its recipients and
 * that its copy is in the Drafts folder of its account; none when there is nothing to tell.
 */
export function uncertainSendsNotice(t: Translate, sends: UncertainSend[], accountEmail: (accountId: string) => string | undefined):
  { title: string; body: string } | null {
  if (sends.length === 0) return null;
  const lines = sends.map((s) => {
    const subject = inertText(s.subject).trim();
    return t('composer.uncertainMessage', {
      subject: subject !== '' ? subject : t('composer.noSubject'),
      account: accountEmail(s.accountId) ?? s.accountId,
    });
  });
  return { title: t('composer.uncertainTitle', { count: sends.length }), body: [...lines, t('composer.uncertainAdvice')].join('\n\n') };
}

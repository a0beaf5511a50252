import { describe, expect, it } from 'vitest';
import { createI18n } from '../i18n/i18n';
import { readUncertainSends, uncertainSendsNotice } from './uncertainSends';

const t = createI18n('en', false).t as (key: string, o?: Record<string, unknown>) => string;
const emails: Record<string, string> = { a1: 'ann@example.org', a2: 'bob@example.net' };
const email = (id: string) => emails[id];

describe('sends whose delivery is unknown, told in the mailbox window', () => {
  it('names each message and its account, says it may or may not have arrived and that its copy is in Drafts', () => {
    expect(uncertainSendsNotice(t, [{ accountId: 'a1', subject: 'Quarterly report' }], email)).toEqual({
      title: 'A message may not have been delivered',
      body: '“Quarterly report” was being sent from ann@example.org when Pelso stopped, before the mail server answered: '
        + 'it may or may not have reached its recipients. Pelso did not send it again; the message is kept in the Drafts folder '
        + 'of ann@example.org.\n\nCheck with the recipients before you send it again.',
    });
  });

  it('tells several in one dialog, a subject as written or the no-subject text, and an account it cannot name by its id', () => {
    const notice = uncertainSendsNotice(t, [
      { accountId: 'a2', subject: '\u202Etroper\u202C \u200Fdue' },
      { accountId: 'a1', subject: '  ' },
      { accountId: 'gone', subject: 'Lunch' },
    ], email)!;
    expect(notice.title).toBe('3 messages may not have been delivered');
    const paragraphs = notice.body.split('\n\n');
    expect(paragraphs).toHaveLength(4);
    expect(paragraphs[0]).toMatch(/^“troper due” was being sent from bob@example\.net when .* Drafts folder of bob@example\.net\.$/);
    expect(paragraphs[1]).toMatch(/^“\(no subject\)” was being sent from ann@example\.org /);
    expect(paragraphs[2]).toMatch(/^“Lunch” was being sent from gone .* Drafts folder of gone\.$/);
    expect(paragraphs[3]).toBe('Check with the recipients before you send it again.');
  });

  it('has nothing to tell without sends, and reads only well-formed entries of the answer', () => {
    expect(uncertainSendsNotice(t, [], email)).toBeNull();
    expect(readUncertainSends(null)).toEqual([]);
    expect(readUncertainSends([{ accountId: 'a1', subject: 'x' }, { accountId: 1, subject: 'y' }, null, { subject: 'z' }]))
      .toEqual([{ accountId: 'a1', subject: 'x' }]);
  });
});

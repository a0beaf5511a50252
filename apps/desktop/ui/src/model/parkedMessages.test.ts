import { describe, expect, it } from 'vitest';
import { createI18n } from '../i18n/i18n';
import { accountsWithParked, parkedMessageLines, parkedReasonText, parkedSummary, type ParkedMessage } from './parkedMessages';

const t = createI18n('en', false).t as (key: string, o?: Record<string, unknown>) => string;

describe('parked messages in words', () => {
  it('names the limit each recorded reason stands for', () => {
    const cases: Array<[string, string]> = [
      ['mime_raw_message_too_large', 'it is larger than Pelso downloads.'],
      ['IMAP connection closed during command: IMAP literal exceeds per-message safety limit', 'its headers are larger than Pelso reads.'],
      ['IMAP response literals exceed the 1 MiB safety limit', 'its headers are larger than Pelso reads.'],
      ['IMAP literal exceeds the 1 MiB per-message safety limit at UID 7', 'its headers are larger than Pelso reads.'],
      ['IMAP response literals exceed the 1 MiB safety limit at UID 7', 'its headers are larger than Pelso reads.'],
      ['IMAP connection closed during command: IMAP response line exceeds MIME safety limit', 'its structure is too long or too complex for Pelso to read.'],
      ['IMAP response contains too many lines', 'its structure is too long or too complex for Pelso to read.'],
      ['IMAP response transcript exceeds MIME safety limit', 'its structure is too long or too complex for Pelso to read.'],
      ['IMAP response exceeds the 64 literal safety limit', 'its structure is too long or too complex for Pelso to read.'],
      ['something new', "it is beyond one of Pelso's size limits."],
    ];
    for (const [reason, words] of cases) expect(parkedReasonText(t, reason), reason).toBe(words);
  });

  it('says how many of an account were left out, and where each one is', () => {
    const parked: ParkedMessage[] = [
      { mailbox: 'INBOX', uid: 2, reason: 'IMAP literal exceeds per-message safety limit' },
      { mailbox: 'Archive::Old reports', uid: 917, reason: 'mime_raw_message_too_large' },
    ];
    expect(parkedSummary(t, 'ann@example.org', parked)).toBe('ann@example.org: 2 messages were not downloaded');
    expect(parkedSummary(t, 'ann@example.org', parked.slice(0, 1))).toBe('ann@example.org: 1 message was not downloaded');
    expect(parkedSummary(t, 'ann@example.org', [])).toBeUndefined();
    expect(parkedSummary(t, 'ann@example.org', undefined)).toBeUndefined();
    expect(parkedMessageLines(t, parked)).toEqual([
      'Inbox, message 2: its headers are larger than Pelso reads.',
      'Old reports, message 917: it is larger than Pelso downloads.',
    ]);
  });

  it('keeps only the statuses that carry parked messages', () => {
    const one = { accountId: 'a', parkedMessages: [{ mailbox: 'INBOX', uid: 1, reason: 'x' }] };
    expect(accountsWithParked([{ accountId: 'b' }, { accountId: 'c', parkedMessages: [] }, one])).toEqual([one]);
  });
});

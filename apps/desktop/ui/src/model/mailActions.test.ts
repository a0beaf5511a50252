import { describe, expect, it } from 'vitest';
import { createI18n } from '../i18n/i18n';
import type { MailSummary } from './conversations';
import {
  actionFeedbackText,
  activeAfterMove,
  actionTargets,
  cleanupFeedback,
  cleanupNeedsRestore,
  exitDelay,
  isPermanentDeleteKey,
  nextToast,
  readUnsubscribeOutcome,
  settleCalls,
  settleMove,
  unsubscribeFailureText,
  unsubscribeText,
} from './mailActions';

const i18n = createI18n('en', false);
const tr = (k: string, o?: Record<string, unknown>) => i18n.t(k, o as never) as string;

function copy(id: string, mailbox: string, messageId: string | null = `<${id}@x>`, account = 'a1'): MailSummary {
  return {
    id,
    account_id: account,
    mailbox,
    uid: Number(id.replace(/\D/g, '')) || 1,
    message_id: messageId,
    from_address: 'someone@example.com',
    received_at: '2026-01-01T00:00:00Z',
    is_read: false,
    has_attachments: false,
  };
}
const ok = (): PromiseSettledResult<unknown> => ({ status: 'fulfilled', value: null });
const no = (reason: unknown): PromiseSettledResult<unknown> => ({ status: 'rejected', reason });
const gone = 'Message is no longer available in this mailbox';

describe('move feedback texts', () => {
  it.each([
    ['archive', 1, 0, 'Conversation archived'],
    ['archive', 3, 0, '3 conversations archived'],
    ['archive', 2, 1, 'Archived 2; 1 could not be archived'],
    ['archive', 0, 1, 'Could not archive the conversation'],
    ['archive', 0, 4, 'Could not archive 4 conversations'],
    ['spam', 1, 0, 'Conversation moved to spam'],
    ['spam', 1, 2, 'Moved 1 to spam; 2 could not be moved'],
    ['not_spam', 2, 0, '2 conversations moved to Inbox'],
    ['not_spam', 0, 1, 'Could not move the conversation to Inbox'],
    ['trash', 1, 0, 'Conversation moved to Trash'],
    ['trash', 0, 2, 'Could not move 2 conversations to Trash'],
    ['trash', 5, 5, 'Moved 5 to Trash; 5 could not be moved'],
  ] as const)('%s with %i done and %i failed reads "%s"', (action, succeeded, failed, text) => {
    expect(actionFeedbackText(tr, action, succeeded, failed)).toBe(text);
  });
});

describe('settling the calls of a move', () => {
  it('fails a conversation when any of its copies failed, and keeps the first failure', () => {
    const a = [copy('m1', 'INBOX'), copy('m2', 'INBOX')];
    const b = [copy('m3', 'INBOX')];
    const c = [copy('m4', 'INBOX')];
    const outcome = settleMove(
      [
        { conversation: 'A', targets: a },
        { conversation: 'B', targets: b },
        { conversation: 'C', targets: c },
      ],
      [ok(), no('server said no'), ok(), no(gone)],
    );
    expect(outcome.succeeded).toEqual(['B']);
    expect(outcome.failed).toEqual(['A', 'C']);
    expect(outcome.firstFailure).toBe('server said no');
  });

  it('counts a second copy that is already gone as done when its twin moved', () => {
    // The same message in the Inbox and in the all-mail folder: moving the first removed the second.
    const targets = [copy('m1', 'INBOX', '<same@x>'), copy('m2', '[Gmail]/All Mail', '<SAME@x>')];
    expect(settleCalls(targets, [ok(), no(gone)])).toEqual({ done: [true, true], firstFailure: undefined });
    expect(settleCalls(targets, [no(gone), ok()]).done).toEqual([true, true]);
  });

  it.each([
    ['the only copy is gone', [copy('m1', 'INBOX')], [no(gone)], [false]],
    ['the twin failed too', [copy('m1', 'INBOX', '<s@x>'), copy('m2', 'All', '<s@x>')], [no('refused'), no(gone)], [false, false]],
    ['a different message moved', [copy('m1', 'INBOX', '<s@x>'), copy('m2', 'INBOX', '<t@x>')], [ok(), no(gone)], [true, false]],
    ['the twin is in another account', [copy('m1', 'INBOX', '<s@x>', 'a1'), copy('m2', 'INBOX', '<s@x>', 'a2')], [ok(), no(gone)], [true, false]],
    ['the failure is another kind', [copy('m1', 'INBOX', '<s@x>'), copy('m2', 'All', '<s@x>')], [ok(), no('connection reset')], [true, false]],
    ['copies without a Message-ID are not twins', [copy('m1', 'INBOX', null), copy('m2', 'All', null)], [ok(), no(gone)], [true, false]],
  ])('a copy counts as failed when %s', (_, targets, outcomes, done) => {
    expect(settleCalls(targets, outcomes).done).toEqual(done);
  });
});

describe('row exit and toasts', () => {
  it('staggers rows by 24 ms up to 144 ms, none with reduced motion', () => {
    expect([0, 1, 2, 6, 7, 8, 20].map((i) => exitDelay(i, false))).toEqual([0, 24, 48, 144, 144, 144, 144]);
    expect(exitDelay(5, true)).toBe(0);
  });

  it('numbers each toast after the one it replaces', () => {
    const first = nextToast(null, 'one');
    const second = nextToast(first, 'two', 'error');
    expect([first.id, second.id, second.tone, first.tone]).toEqual([1, 2, 'error', 'success']);
  });
});

describe('unsubscribe and sender clean-up feedback', () => {
  it.each([
    [{ matched: 0, moved: 0, failed: 0 }, 'No emails from this sender were found', 'success', true],
    [{ matched: 4, moved: 4, failed: 0 }, 'Moved 4 emails to Trash', 'success', false],
    [{ matched: 1, moved: 1, failed: 0 }, 'Moved 1 email to Trash', 'success', false],
    [{ matched: 5, moved: 3, failed: 2 }, 'Moved 3 of 5 emails to Trash; 2 could not be moved', 'error', true],
    [{ matched: 3, moved: 0, failed: 3 }, 'Could not move emails from this sender to Trash', 'error', true],
  ])('%o reads "%s" in the %s tone', (result, text, tone, restore) => {
    expect(cleanupFeedback(tr, result)).toEqual({ message: text, tone });
    expect(cleanupNeedsRestore(result)).toBe(restore);
  });

  it('reads the unsubscribe answer and its clean-up target defensively', () => {
    const web = readUnsubscribeOutcome({ kind: 'opened_web', cleanupTarget: { accountId: 'a', senderName: 'N', senderAddress: 'n@x' } });
    expect(unsubscribeText(tr, web)).toBe('Unsubscribe page opened.');
    expect(web.cleanupTarget).toEqual({ accountId: 'a', senderName: 'N', senderAddress: 'n@x' });
    const mail = readUnsubscribeOutcome({ kind: 'completed', cleanupTarget: { accountId: 'a' } });
    expect([unsubscribeText(tr, mail), mail.cleanupTarget]).toEqual(['Unsubscribe request sent.', null]);
    expect(unsubscribeFailureText(tr, 'No unsubscribe link')).toBe('No unsubscribe link');
    expect(unsubscribeFailureText(tr, { odd: true })).toBe('Could not unsubscribe');
  });
});

describe('the permanent-delete key', () => {
  it.each([
    [{ key: 'Delete', shiftKey: true, repeat: false }, 'Linux x86_64', true],
    [{ key: 'Delete', shiftKey: false, repeat: false }, 'Linux x86_64', false],
    [{ key: 'Delete', shiftKey: true, repeat: true }, 'Linux x86_64', false],
    [{ key: 'Backspace', shiftKey: true, repeat: false }, 'Linux x86_64', false],
    [{ key: 'Backspace', shiftKey: true, repeat: false }, 'MacIntel', true],
    [{ key: 'Backspace', shiftKey: true, repeat: false }, 'iPad', true],
  ])('%o on %s is %s', (event, platform, expected) => {
    expect(isPermanentDeleteKey(event, platform)).toBe(expected);
  });
});


describe('what a move acts on and what is read after it', () => {
  const list = ['a', 'b', 'c', 'd', 'e'].map((id) => ({ id }));
  it.each([
    ['the selection, in list order', ['d', 'b'], 'a', ['b', 'd']],
    ['only the selected conversations still shown', ['d', 'gone', 'b'], 'a', ['b', 'd']],
    ['the current conversation with nothing selected', [], 'c', ['c']],
    ['the current conversation when no selected one is shown any more', ['gone', 'hidden'], 'c', ['c']],
    ['nothing with neither', ['gone'], null, []],
  ])('acts on %s', (_name, selected, current, expected) => {
    const cur = current === null ? null : list.find((c) => c.id === current)!;
    expect(actionTargets(list, new Set(selected as string[]), cur).map((c) => c.id)).toEqual(expected);
  });
  it.each([
    ['b', ['b', 'c'], 'd'],
    ['e', ['e'], 'd'],
    ['c', ['c', 'd', 'e'], 'b'],
    ['a', ['a', 'b', 'c', 'd', 'e'], undefined],
    ['z', ['a'], undefined],
  ])('reading %s while %o move goes to %s', (current, moved, next) => {
    expect(activeAfterMove(list, current, new Set(moved))?.id).toBe(next);
  });
});

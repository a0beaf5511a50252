import { describe, expect, it } from 'vitest';
import {
  actionTargetMessages,
  compareMessages,
  conversationKey,
  groupConversations,
  isFromSender,
  mailboxFamily,
  mergeConversationPages,
  nextRemainingMessage,
  normalizeSenderAddress,
  participantsLine,
  receivedInstant,
  reinsertConversations,
  removeMessageCopy,
  restoreSenderMessages,
  withoutMessageCopy,
  withoutSenderMessages,
  withReadState,
  withRestoredReadState,
  type MailConversation,
  type MailSummary,
} from './conversations';

let uid = 0;
function msg(patch: Partial<MailSummary> & { id: string }): MailSummary {
  return {
    account_id: 'acc',
    mailbox: 'INBOX',
    uid: ++uid,
    message_id: `<${patch.id}@example.org>`,
    thread_id: 't1',
    from_name: 'Anna',
    from_address: 'anna@example.org',
    received_at: '2026-03-01T10:00:00Z',
    is_read: true,
    has_attachments: false,
    ...patch,
  };
}

const ids = (list: { id: string }[]) => list.map((x) => x.id);

describe('message order', () => {
  it.each([
    ['earlier time first', { received_at: '2026-03-01T09:00:00Z' }, { received_at: '2026-03-01T10:00:00Z' }, -1],
    ['offsets compare as instants', { received_at: '2026-03-01T11:30:00+02:00' }, { received_at: '2026-03-01T10:00:00Z' }, -1],
    ['fractions of a second count', { received_at: '2026-03-01T10:00:00.0001Z' }, { received_at: '2026-03-01T10:00:00Z' }, 1],
    ['undated before dated', { received_at: 'yesterday' }, { received_at: '1971-01-01T00:00:00Z' }, -1],
    ['impossible day is undated', { received_at: '2026-02-30T10:00:00Z' }, { received_at: '1971-01-01T00:00:00Z' }, -1],
    ['two undated tie on Message-ID', { received_at: '', message_id: '<a>' }, { received_at: 'x', message_id: '<b>' }, -1],
    ['Message-ID compared lower-cased', { message_id: '<B>' }, { message_id: '<a>' }, 1],
    ['absent Message-ID is empty text', { message_id: null }, { message_id: '<a>' }, -1],
    ['then id in code-unit order', { id: 'Z', message_id: '<same>' }, { id: 'a', message_id: '<same>' }, -1],
  ] as const)('%s', (_, a, b, sign) => {
    const x = msg({ id: 'x', ...a });
    const y = msg({ id: 'y', ...b });
    expect(Math.sign(compareMessages(x, y))).toBe(sign);
    expect(Math.sign(compareMessages(y, x))).toBe(-sign);
  });

  it('reads RFC 3339 times and nothing looser', () => {
    expect(receivedInstant('2024-02-29T23:59:60.5-00:30')).toBe(Date.parse('2024-03-01T00:30:00.500Z'));
    for (const bad of ['2026-03-01', '2026-03-01T10:00:00', '03/01/2026 10:00', '2023-02-29T10:00:00Z', '2026-03-01T24:00:00Z', null, undefined]) {
      expect(receivedInstant(bad)).toBe(-Infinity);
    }
  });
});

describe('grouping into conversations', () => {
  it('folds copies of one message, keeping the greatest copy and every source copy', () => {
    const inbox = msg({ id: 'acc:INBOX:5', message_id: '<One@x>' });
    const archive = msg({ id: 'acc:Archive:9', mailbox: 'Archive', message_id: '<one@X>' });
    const [c] = groupConversations([inbox, archive]);
    expect(ids(c.messages)).toEqual(['acc:INBOX:5']); // greater id: "I" > "A"
    expect(ids(c.sourceMessages!)).toEqual(['acc:Archive:9', 'acc:INBOX:5']);
    expect(ids(actionTargetMessages(c, 'INBOX', 'archive'))).toEqual(['acc:INBOX:5']);
  });

  it('never merges messages without a Message-ID', () => {
    const [c] = groupConversations([msg({ id: 'a', message_id: null }), msg({ id: 'b', message_id: '' })]);
    expect(ids(c.messages)).toEqual(['a', 'b']);
  });

  it('keys by thread, or by the message itself when it has none', () => {
    const list = groupConversations([msg({ id: 'm1', thread_id: '' }), msg({ id: 'm2', thread_id: null }), msg({ id: 'm3' })]);
    expect(ids(list).sort()).toEqual(['acc:m1', 'acc:m2', 'acc:t1']);
    expect(conversationKey(msg({ id: 'm4', account_id: 'b', thread_id: 't9' }))).toBe('b:t9');
  });

  it('orders conversations newest first, undated last, equal latest by id', () => {
    const list = groupConversations([
      msg({ id: 'u', thread_id: 'undated', received_at: 'not a date' }),
      msg({ id: 'old', thread_id: 'z', received_at: '2026-01-01T00:00:00Z' }),
      msg({ id: 'same', thread_id: 'b', message_id: '<s>' }),
      msg({ id: 'same', thread_id: 'a', message_id: '<s>' }),
      msg({ id: 'new', thread_id: 'n', received_at: '2026-05-01T00:00:00Z' }),
    ]);
    expect(ids(list)).toEqual(['acc:n', 'acc:a', 'acc:b', 'acc:z', 'acc:undated']);
  });

  it('derives latest, flags and participants from every copy', () => {
    const [c] = groupConversations([
      msg({ id: 'b', received_at: '2026-03-02T00:00:00Z', from_name: 'bob', from_address: 'bob@x', has_attachments: true }),
      msg({ id: 'a', from_name: '', from_address: 'Carol@x', is_read: false }),
      msg({ id: 'c', from_name: 'Bob', from_address: 'bob@x' }),
      msg({ id: 'd', from_name: 'bob', from_address: 'other@x' }),
    ]);
    expect(c.latest.id).toBe('b');
    expect([c.unread, c.hasAttachments]).toEqual([true, true]);
    expect(c.participants).toEqual(['Bob', 'Carol@x', 'bob']);
  });

  it('joins the senders without the empty name of a message that has no From', () => {
    const [c] = groupConversations([
      msg({ id: 'a', from_name: null, from_address: '' }),
      msg({ id: 'b', from_name: 'Ann', from_address: 'ann@x' }),
      msg({ id: 'c', from_name: '  ', from_address: 'blank@x' }),
    ]);
    expect(participantsLine(c.participants)).toBe('Ann');
    expect(participantsLine(['', 'Ann', 'bob@x'])).toBe('Ann, bob@x');
    expect(participantsLine([''])).toBe('');
  });

  it('leaves its input alone', () => {
    const input = [msg({ id: 'b', received_at: '2026-03-02T00:00:00Z' }), msg({ id: 'a' })];
    const copy = structuredClone(input);
    groupConversations(input);
    expect(input).toEqual(copy);
  });
});

describe('move targets', () => {
  const c = groupConversations([
    msg({ id: 'i', mailbox: 'INBOX::Lists' }),
    msg({ id: 's', mailbox: 'Sent' }),
    msg({ id: 'd', mailbox: 'Drafts' }),
    msg({ id: 'a', mailbox: 'Archive' }),
    msg({ id: 'p', mailbox: 'Spam::Junk' }),
    msg({ id: 't', mailbox: 'Trash' }),
  ])[0];
  it.each([
    ['archive', 'Archive', ['i']],
    ['not_spam', 'Spam', ['p']],
    ['trash', '', ['a', 'i', 'p', 's']],
    ['spam', 'INBOX', ['i']],
    ['spam', 'Archive', ['a']],
    ['spam', 'Sent', []],
    ['spam', 'Drafts', []],
    ['spam', '', ['a', 'i']],
    ['spam', 'unread', ['a', 'i']],
    ['spam', 'starred', ['a', 'i']],
  ] as const)('%s from view "%s"', (action, view, expected) => {
    expect(ids(actionTargetMessages(c, view, action)).sort()).toEqual(expected);
  });

  it('tells the family of a further folder', () => {
    expect([mailboxFamily('Spam::Junk::Old'), mailboxFamily('INBOX'), mailboxFamily('')]).toEqual(['Spam', 'INBOX', '']);
  });
});

describe('removing a stored copy', () => {
  const inbox = msg({ id: 'in', message_id: '<m>', is_read: false, has_attachments: true });
  const archive = msg({ id: 'ar', mailbox: 'Archive', message_id: '<m>' });
  const backEnd = { ...groupConversations([inbox, archive])[0], threadId: 't1' };

  it('recomputes the conversation from what remains and keeps fields grouping does not make', () => {
    const left = withoutMessageCopy(backEnd, inbox)!;
    expect(ids(left.sourceMessages!)).toEqual(['ar']);
    expect([left.latest.id, left.unread, left.hasAttachments, left.threadId]).toEqual(['ar', false, false, 't1']);
  });

  it('matches by account, mailbox and uid, and drops a conversation left empty', () => {
    expect(withoutMessageCopy(backEnd, { ...inbox, uid: 999 })).toBe(backEnd);
    const single = groupConversations([archive]);
    expect(removeMessageCopy([...single, backEnd], { ...archive, id: 'whatever' })).toHaveLength(1);
  });
});

describe('the message shown after a removal', () => {
  const list = ['a', 'b', 'c', 'd'].map((id) => msg({ id }));
  it.each([
    ['not removed', 'b', [], 'b'],
    ['next one left', 'b', ['b', 'c'], 'd'],
    ['nearest before when none after', 'c', ['c', 'd'], 'b'],
    ['nothing when all are gone', 'a', ['a', 'b', 'c', 'd'], undefined],
    ['nothing when the current is not listed', 'x', ['x'], undefined],
  ] as const)('%s', (_, current, removed, expected) => {
    expect(nextRemainingMessage(list, msg({ id: current }), new Set(removed))?.id).toBe(expected);
  });
});

describe('putting conversations back', () => {
  const conv = (id: string, time = '2026-03-01T10:00:00Z') => ({ ...groupConversations([msg({ id, thread_id: id, received_at: time })])[0], id });
  const [a, b, c, d] = ['a', 'b', 'c', 'd'].map((id) => conv(id));
  it.each([
    ['before its successor', [a, d], ['b'], ['a', 'b', 'd']],
    ['after its predecessor when no successor is left', [a, b], ['c', 'd'], ['a', 'b', 'c', 'd']],
    ['at the end when every neighbour is gone', [conv('x')], ['b'], ['x', 'b']],
    ['in place when still listed', [b, a], ['a'], ['b', 'a']],
  ] as const)('%s', (_, current, back, expected) => {
    expect(ids(reinsertConversations([...current], [a, b, c, d], new Set(back)))).toEqual(expected);
  });
  it('replaces a listed one by its earlier form', () => {
    const changed = { ...a, unread: true };
    expect(reinsertConversations([changed], [a], new Set(['a']))[0]).toBe(a);
  });
});

describe('merging pages', () => {
  const conv = (id: string, time: string) => groupConversations([msg({ id, thread_id: id, received_at: time })])[0];
  it('replaces by id, adds the rest, sorts newest first and keeps equal times in order', () => {
    const first = [conv('a', '2026-03-03T00:00:00Z'), conv('b', '2026-03-01T00:00:00Z'), conv('c', '2026-03-01T00:00:00Z')];
    const second = [conv('d', '2026-03-02T00:00:00Z'), { ...conv('b', '2026-03-04T00:00:00Z') }, conv('e', '2026-03-01T00:00:00Z')];
    expect(ids(mergeConversationPages(first, second))).toEqual(['acc:b', 'acc:a', 'acc:d', 'acc:c', 'acc:e']);
  });

  it('sorts an undated conversation as the oldest instead of leaving the list unsorted', () => {
    const list = mergeConversationPages(
      [conv('x', '2026-03-01T00:00:00Z'), conv('bad', 'garbled'), conv('y', '2026-03-05T00:00:00Z')],
      [conv('z', '2026-03-03T00:00:00Z')],
    );
    expect(ids(list)).toEqual(['acc:y', 'acc:z', 'acc:x', 'acc:bad']);
  });
});

describe('read flags', () => {
  const base = groupConversations([
    msg({ id: 'a', message_id: '<m>', is_read: false }),
    msg({ id: 'b', message_id: '<m>', mailbox: 'Archive', is_read: false }),
    msg({ id: 'c', received_at: '2026-03-01T09:00:00Z' }),
  ])[0];

  it('updates the listed copies and reads unread from every copy', () => {
    const partly = withReadState(base, new Set(['b']), true);
    expect(partly.latest.is_read).toBe(true);
    expect(partly.unread).toBe(true); // the INBOX copy of the same message is still unread
    const all = withReadState(base, new Set(['a', 'b']), true);
    expect(all.unread).toBe(false);
    expect(base.unread).toBe(true);
  });

  it('restores earlier flags, keeping the current one where none was noted', () => {
    const read = withReadState(base, new Set(['a', 'b', 'c']), true);
    const back = withRestoredReadState(read, new Set(['a', 'b', 'c']), new Map([['a', false], ['b', false]]));
    expect(back.sourceMessages!.map((m) => [m.id, m.is_read])).toEqual([['c', true], ['a', false], ['b', false]]);
    expect(back.unread).toBe(true);
  });
});

describe('sender clean-up', () => {
  const target = { accountId: 'acc', senderAddress: '  News@Shop.example ' };
  it.each([
    ['news@shop.example', 'acc', true],
    ['NEWS@SHOP.EXAMPLE', 'acc', true],
    ['news@shop.example', 'other', false],
    ['news@shöp.example', 'acc', false],
  ] as const)('%s in %s', (address, account, matches) => {
    expect(isFromSender(msg({ id: 'x', from_address: address, account_id: account }), target)).toBe(matches);
  });

  it('lower-cases only A to Z', () => {
    expect(normalizeSenderAddress(' ÉMILE@Example.ORG\t')).toBe('Émile@example.org');
    expect(normalizeSenderAddress('Émile@x')).not.toBe(normalizeSenderAddress('émile@x'));
  });

  it('takes the sender out, regroups what is left, and puts it back in grouping order', () => {
    const news = msg({ id: 'n', thread_id: 'mixed', from_address: 'news@shop.example', received_at: '2026-03-09T00:00:00Z' });
    const reply = msg({ id: 'r', thread_id: 'mixed', from_address: 'me@x' });
    const onlyNews = msg({ id: 'o', thread_id: 'solo', from_address: 'NEWS@shop.example', received_at: '2026-03-08T00:00:00Z' });
    const other = msg({ id: 'p', thread_id: 'keep', received_at: '2026-03-02T00:00:00Z' });
    const earlier: MailConversation[] = groupConversations([news, reply, onlyNews, other]);
    const cleaned = withoutSenderMessages(earlier, target);
    expect(ids(cleaned)).toEqual(['acc:mixed', 'acc:keep']); // replaced in place, not re-sorted
    expect(cleaned.find((c) => c.id === 'acc:keep')).toBe(earlier.find((c) => c.id === 'acc:keep'));
    expect(ids(cleaned[0].messages)).toEqual(['r']);
    const restored = restoreSenderMessages(cleaned, earlier, target);
    expect(ids(restored)).toEqual(['acc:mixed', 'acc:solo', 'acc:keep']);
    expect(ids(restored[0].messages)).toEqual(['r', 'n']);
  });
});

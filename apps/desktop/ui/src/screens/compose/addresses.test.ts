import { describe, expect, it } from 'vitest';
import type { MailSummary } from '../../model/conversations';
import {
  formatAddress,
  invalidAddressItems,
  isValidAddress,
  messageParticipants,
  parseAddress,
  parseAddressList,
  replyRecipients,
  splitAddressList,
} from './addresses';

const message = (patch: Partial<MailSummary> & Record<string, unknown>): MailSummary => ({
  id: 'acc:INBOX:1',
  account_id: 'acc',
  mailbox: 'INBOX',
  uid: 1,
  from_address: 'b@example.org',
  from_name: null,
  received_at: '2024-01-01T10:00:00Z',
  is_read: true,
  has_attachments: false,
  to_addresses: '',
  cc_addresses: '',
  bcc_addresses: '',
  reply_to_addresses: '',
  ...patch,
});

describe('splitAddressList', () => {
  it.each([
    ['"Doe, Jane" <jane@example.org>, bob@example.org', ['"Doe, Jane" <jane@example.org>', 'bob@example.org']],
    ['<odd,one@example.org>; two@example.org', ['<odd,one@example.org>', 'two@example.org']],
    ['a@example.org (Smith, A), b@example.org', ['a@example.org (Smith, A)', 'b@example.org']],
    ['Team: a@example.org, b@example.org', ['a@example.org', 'b@example.org']],
    ['weird@host:1, x@example.org', ['weird@host:1', 'x@example.org']],
    ['"say \\"hi, there\\"" <q@example.org>', ['"say \\"hi, there\\"" <q@example.org>']],
    [' , ;  ', []],
  ])('%s', (text, items) => {
    expect(splitAddressList(text)).toEqual(items);
  });
});

describe('parseAddress and isValidAddress', () => {
  it.each([
    ['bob@example.org', { address: 'bob@example.org' }],
    ['  Bob Smith <bob@example.org>  ', { name: 'Bob Smith', address: 'bob@example.org' }],
    ['bob@example.org (Bob Smith)', { name: 'Bob Smith', address: 'bob@example.org' }],
    ['"Say \\"hi\\"" <q@example.org>', { name: 'Say "hi"', address: 'q@example.org' }],
    ['Jane (work) <jane@example.org>', { name: 'Jane', address: 'jane@example.org' }],
    ['"" <x@example.org>', { address: 'x@example.org' }],
    ['user@[192.168.0.1]', { address: 'user@[192.168.0.1]' }],
  ])('%s parses', (item, address) => {
    expect(parseAddress(item)).toEqual(address);
  });

  it.each(['bob', 'bob@', '@example.org', 'bob@localhost', 'bob@.org', 'bob@example.', 'a@b@example.org', 'bo b@example.org', 'Bob <bob>', 'user@[]'])(
    '%s is refused',
    (item) => {
      expect(parseAddress(item)).toBeUndefined();
    },
  );

  it('refuses blanks and angle brackets in either part', () => {
    expect(isValidAddress('a<b@example.org')).toBe(false);
    expect(isValidAddress('ab@exa mple.org')).toBe(false);
    expect(isValidAddress(' ab@example.org ')).toBe(true);
  });

  it('lists the items of a field that are not addresses, as typed', () => {
    expect(invalidAddressItems('ok@example.org, not-an-address; Bob <bob@>')).toEqual(['not-an-address', 'Bob <bob@>']);
    expect(parseAddressList('ok@example.org, nope, Ann <ann@example.org>')).toEqual([
      { address: 'ok@example.org' },
      { name: 'Ann', address: 'ann@example.org' },
    ]);
  });
});

describe('formatAddress', () => {
  it.each([
    [{ name: 'Doe, Jane', address: 'jane@example.org' }, '"Doe, Jane" <jane@example.org>'],
    [{ name: 'Say "hi"', address: 'q@example.org' }, '"Say \\"hi\\"" <q@example.org>'],
    [{ name: '  Ann ', address: ' ann@example.org ' }, 'Ann <ann@example.org>'],
    [{ name: '  ', address: 'x@example.org' }, 'x@example.org'],
  ])('%j', (address, text) => {
    expect(formatAddress(address)).toBe(text);
  });

  it('a formatted name with a comma survives a split and a parse unchanged', () => {
    const a = { name: 'Doe; Jane, Jr.', address: 'jane@example.org' };
    expect(parseAddressList(`${formatAddress(a)}, b@example.org`)).toEqual([a, { address: 'b@example.org' }]);
  });
});

describe('messageParticipants', () => {
  it('takes the stored sender name over the one in the address text', () => {
    const p = messageParticipants(message({ from_address: 'Other <b@example.org>', from_name: 'Bea', to_addresses: 'x@example.org, bad' }));
    expect(p.from).toEqual([{ name: 'Bea', address: 'b@example.org' }]);
    expect(p.to).toEqual([{ address: 'x@example.org' }]);
  });
});

describe('replyRecipients', () => {
  const me = 'me@example.org';
  const m = message({
    from_address: 'b@example.org',
    from_name: 'Bea',
    to_addresses: 'Me <ME@example.org>, c@example.org',
    cc_addresses: 'b@example.org, d@example.org, C@example.org',
    bcc_addresses: 'secret@example.org',
  });

  it('reply all goes to the sender and the other recipients, never to the user or the Bcc', () => {
    expect(replyRecipients(m, me, true)).toEqual({ to: 'Bea <b@example.org>, c@example.org', cc: 'd@example.org' });
  });

  it('a plain reply goes to the sender only', () => {
    expect(replyRecipients(m, me)).toEqual({ to: 'Bea <b@example.org>', cc: '' });
  });

  it('Reply-To wins over From and is kept even when it names the user', () => {
    const r = message({ from_address: 'list@example.org', reply_to_addresses: 'me@example.org', to_addresses: 'x@example.org' });
    expect(replyRecipients(r, me, true)).toEqual({ to: 'me@example.org, x@example.org', cc: '' });
  });

  it('a message without a valid Reply-To or From gives nothing to answer', () => {
    expect(replyRecipients(message({ from_address: 'undisclosed' }), me)).toBeUndefined();
  });
});

import { describe, expect, it } from 'vitest';
import { messageParticipants, parseAddress, parseAddressList, showsRawList, splitAddressList } from './addresses';

describe('address lists', () => {
  it('splits only at separators outside quotes, angle brackets and comments, and drops group labels', () => {
    expect(splitAddressList('"Doe, Jane" <jane@example.org>; bob@example.org (Bob, the builder), ')).toEqual([
      '"Doe, Jane" <jane@example.org>',
      'bob@example.org (Bob, the builder)',
    ]);
    expect(splitAddressList('Team: ann@example.org, "Quote \\" ,inside" <q@example.org>')).toEqual([
      'ann@example.org',
      '"Quote \\" ,inside" <q@example.org>',
    ]);
    expect(splitAddressList('  ,  ; ')).toEqual([]);
  });

  it.each([
    ['Ann Lee <ann@example.org>', { address: 'ann@example.org', name: 'Ann Lee' }],
    ['"Lee, Ann" <ann@example.org>', { address: 'ann@example.org', name: 'Lee, Ann' }],
    ['"Say \\"hi\\"" <ann@example.org>', { address: 'ann@example.org', name: 'Say "hi"' }],
    ['Ann (work) <ann@example.org>', { address: 'ann@example.org', name: 'Ann' }],
    ['ann@example.org (Ann Lee)', { address: 'ann@example.org', name: 'Ann Lee' }],
    ['<ann@example.org>', { address: 'ann@example.org' }],
    ['ann@[192.0.2.1]', { address: 'ann@[192.0.2.1]' }],
    ['""  <ann@example.org>', { address: 'ann@example.org' }],
  ])('parses %s', (item, parsed) => {
    expect(parseAddress(item)).toEqual(parsed);
  });

  it.each(['undisclosed-recipients', 'ann@localhost', 'ann@.org', 'ann@example.', 'a b@example.org', 'a@b@example.org', '@example.org'])(
    'refuses %s',
    (item) => {
      expect(parseAddress(item)).toBeUndefined();
    },
  );

  it('shows a header raw when one of its entries does not parse, so no recipient is hidden', () => {
    const raw = 'ann@example.org, undisclosed-recipients';
    const parsed = parseAddressList(raw);
    expect(parsed).toEqual([{ address: 'ann@example.org' }]);
    expect(showsRawList(raw, parsed)).toBe(true);
    expect(showsRawList('ann@example.org, Bob <bob@example.org>', parseAddressList('ann@example.org, Bob <bob@example.org>'))).toBe(false);
    expect(showsRawList('  ', [])).toBe(false);
  });

  it('names the sender with the stored name and takes only the first sender address', () => {
    const p = messageParticipants({ from_address: 'ann@example.org, eve@example.org', from_name: 'Ann', to_addresses: 'b@example.org', cc_addresses: null });
    expect(p.from).toEqual({ address: 'ann@example.org', name: 'Ann' });
    expect(p.to).toEqual([{ address: 'b@example.org' }]);
    expect(p.cc).toEqual([]);
  });

  it('shows received addresses on a host\'s own name as names and addresses, not as header text', () => {
    const p = messageParticipants({ from_address: 'test@localhost', to_addresses: '"Alice Smith" <alice@mailhost>, Test User <test@localhost>' });
    expect(p.from).toEqual({ address: 'test@localhost' });
    expect(p.to).toEqual([{ name: 'Alice Smith', address: 'alice@mailhost' }, { name: 'Test User', address: 'test@localhost' }]);
    // Composing still asks for a dotted domain.
    expect(parseAddressList('Test User <test@localhost>')).toEqual([]);
  });
});

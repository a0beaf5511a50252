// Address headers as the reader shows them, parsed as the compose window parses typed lists: split where a
// comma or semicolon stands outside quotes, angle brackets and comments, each entry on its own, so that one
// bad entry shows as what it is instead of taking the others with it.

import { parseAddressList, splitAddressList, type Address } from '../compose/addresses';

export { parseAddress, parseAddressList, splitAddressList } from '../compose/addresses';

export type ParsedAddress = Address;

/** A header is shown raw when some entry of it did not parse: the reader never hides an entry. */
export function showsRawList(raw: string | null | undefined, parsed: ParsedAddress[]): boolean {
  return !!raw && raw.trim() !== '' && splitAddressList(raw).length !== parsed.length;
}

export interface MessageParticipants {
  from?: ParsedAddress;
  to: ParsedAddress[];
  cc: ParsedAddress[];
  bcc: ParsedAddress[];
  replyTo: ParsedAddress[];
}

const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

export function messageParticipants(message: Record<string, unknown>): MessageParticipants {
  const first = parseAddressList(text(message.from_address), true)[0];
  const fromName = text(message.from_name);
  const from = first && fromName ? { ...first, name: fromName } : first;
  return {
    from,
    to: parseAddressList(text(message.to_addresses), true),
    cc: parseAddressList(text(message.cc_addresses), true),
    bcc: parseAddressList(text(message.bcc_addresses), true),
    replyTo: parseAddressList(text(message.reply_to_addresses), true),
  };
}

// Address lists as people type them and as messages store them: splitting, parsing, formatting, and who
// a reply goes to. Pure text work; nothing here talks to the back end.
import type { MailSummary } from '../../model/conversations';

export interface Address {
  name?: string;
  address: string;
}

export interface Participants {
  from: Address[];
  to: Address[];
  cc: Address[];
  bcc: Address[];
  replyTo: Address[];
}

/** A group label ("Team: a@x, b@y") is dropped; an item whose colon follows an "@" stays whole. */
function withoutGroupLabel(item: string): string {
  const colon = item.indexOf(':');
  if (colon >= 0 && !item.slice(0, colon).includes('@')) return item.slice(colon + 1).trim();
  return item.trim();
}

/** Splits at commas and semicolons outside quotes, angle brackets and parentheses. */
export function splitAddressList(text: string): string[] {
  const items: string[] = [];
  let buffer = '';
  let inQuotes = false;
  let escaped = false;
  let angle = 0;
  let paren = 0;
  const flush = () => {
    if (buffer.trim() !== '') items.push(withoutGroupLabel(buffer));
    buffer = '';
  };
  for (const ch of text) {
    if (escaped) {
      buffer += ch;
      escaped = false;
      continue;
    }
    if (ch === '\\' && inQuotes) {
      buffer += ch;
      escaped = true;
      continue;
    }
    if (ch === '"') {
      inQuotes = !inQuotes;
      buffer += ch;
      continue;
    }
    if (!inQuotes) {
      if (ch === '<') angle += 1;
      else if (ch === '>') angle = Math.max(0, angle - 1);
      else if (ch === '(') paren += 1;
      else if (ch === ')') paren = Math.max(0, paren - 1);
      else if ((ch === ',' || ch === ';') && angle === 0 && paren === 0) {
        flush();
        continue;
      }
    }
    buffer += ch;
  }
  flush();
  return items;
}

/**
 * An address a message can be sent to. `received` relaxes the dotted-domain rule for addresses shown from
 * received mail, where a host's own name (user@localhost) is a real sender or recipient.
 */
export function isValidAddress(text: string, received = false): boolean {
  const value = text.trim();
  const at = value.indexOf('@');
  if (at <= 0 || value.indexOf('@', at + 1) >= 0) return false;
  const local = value.slice(0, at);
  const domain = value.slice(at + 1);
  if (/[\s<>]/.test(local)) return false;
  if (domain.startsWith('[')) return /^\[[^\]\s]+\]$/.test(domain);
  if (domain === '' || /[\s<>]/.test(domain)) return false;
  if (received) return true;
  const dot = domain.indexOf('.', 1);
  return dot > 0 && dot < domain.length - 1;
}

const NAME_AND_BRACKETS = /^([^<]*?)<([^<>]*)>\s*$/;
const BARE_WITH_COMMENT = /^\s*([^\s<>(),;]+@[^\s<>(),;]+)(?:\s*\(([^()]*)\))?\s*$/;

export function parseAddress(item: string, received = false): Address | undefined {
  let address: string;
  let name: string | undefined;
  const bracketed = NAME_AND_BRACKETS.exec(item);
  const bare = bracketed ? null : BARE_WITH_COMMENT.exec(item);
  if (bracketed) {
    address = bracketed[2].trim();
    name = bracketed[1].trim().replace(/\s*\([^()]*\)$/, '').trim();
  } else if (bare) {
    address = bare[1];
    name = bare[2]?.trim();
  } else {
    address = item.trim();
  }
  if (!isValidAddress(address, received)) return undefined;
  if (name && name.length >= 2 && name.startsWith('"') && name.endsWith('"')) {
    name = name.slice(1, -1).replace(/\\"/g, '"');
  }
  return name ? { name, address } : { address };
}

export function parseAddressList(text: string | null | undefined, received = false): Address[] {
  if (!text || text.trim() === '') return [];
  return splitAddressList(text).flatMap((item) => {
    const a = parseAddress(item, received);
    return a ? [a] : [];
  });
}

/** The items of a field that are not addresses, as typed: what a refused send points at. */
export function invalidAddressItems(text: string): string[] {
  return splitAddressList(text).filter((item) => parseAddress(item) === undefined);
}

export function formatAddress(a: Address): string {
  const name = a.name?.trim() ?? '';
  const address = a.address.trim();
  if (name === '') return address;
  const shown = /[",;]/.test(name) ? `"${name.replace(/"/g, '\\"')}"` : name;
  return `${shown} <${address}>`;
}

export function messageParticipants(message: MailSummary): Participants {
  const text = (key: string) => (typeof message[key] === 'string' ? (message[key] as string) : '');
  const first = parseAddressList(message.from_address)[0];
  const from: Address[] = [];
  if (first) from.push(message.from_name ? { name: message.from_name, address: first.address } : first);
  return {
    from,
    to: parseAddressList(text('to_addresses')),
    cc: parseAddressList(text('cc_addresses')),
    bcc: parseAddressList(text('bcc_addresses')),
    replyTo: parseAddressList(text('reply_to_addresses')),
  };
}

const normalised = (address: string) => address.trim().toLocaleLowerCase();

/** Who a reply (or reply-all) to the message goes to; nothing when it offers no address to answer. */
export function replyRecipients(
  message: MailSummary,
  ownAddress: string,
  replyAll = false,
): { to: string; cc: string } | undefined {
  const p = messageParticipants(message);
  const primary = p.replyTo.length > 0 ? p.replyTo : p.from;
  if (primary.length === 0) return undefined;
  const join = (list: Address[]) => list.map(formatAddress).join(', ');
  if (!replyAll) return { to: join(primary), cc: '' };
  const excluded = new Set<string>();
  for (const a of [ownAddress, ...primary.map((x) => x.address)]) {
    const n = normalised(a);
    if (n !== '') excluded.add(n);
  }
  const keep = (list: Address[]) =>
    list.filter((a) => {
      const n = normalised(a.address);
      if (n === '' || excluded.has(n)) return false;
      excluded.add(n);
      return true;
    });
  const to = keep(p.to);
  const cc = keep(p.cc);
  return { to: join([...primary, ...to]), cc: join(cc) };
}

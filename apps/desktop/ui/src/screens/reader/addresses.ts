// Address headers as the reader shows them: a list is split where a comma or semicolon stands outside
// quotes, angle brackets and comments, and each entry is parsed on its own, so that one bad entry shows
// as what it is instead of taking the others with it.

export interface ParsedAddress {
  address: string;
  name?: string;
}

function groupLabelDropped(item: string): string {
  const colon = item.indexOf(':');
  if (colon >= 0 && !item.slice(0, colon).includes('@')) return item.slice(colon + 1).trim();
  return item.trim();
}

export function splitAddressList(text: string): string[] {
  const items: string[] = [];
  let buffer = '';
  let quoted = false;
  let escaped = false;
  let angle = 0;
  let paren = 0;
  const flush = () => {
    if (buffer.trim() !== '') items.push(groupLabelDropped(buffer));
    buffer = '';
  };
  for (const ch of text) {
    if (escaped) {
      buffer += ch;
      escaped = false;
      continue;
    }
    if (quoted && ch === '\\') {
      buffer += ch;
      escaped = true;
      continue;
    }
    if (ch === '"') {
      quoted = !quoted;
      buffer += ch;
      continue;
    }
    if (!quoted) {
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

export function isValidAddress(text: string): boolean {
  const value = text.trim();
  const at = value.indexOf('@');
  if (at <= 0 || value.indexOf('@', at + 1) >= 0) return false;
  const local = value.slice(0, at);
  const domain = value.slice(at + 1);
  if (/[\s<>]/.test(local)) return false;
  if (/^\[[^\]\s]+\]$/.test(domain)) return true;
  if (domain === '' || /[\s@<>]/.test(domain)) return false;
  for (let i = 1; i < domain.length - 1; i += 1) if (domain[i] === '.') return true;
  return false;
}

function unquotedName(name: string | undefined): string | undefined {
  if (name === undefined) return undefined;
  let n = name.trim();
  if (n.length >= 2 && n.startsWith('"') && n.endsWith('"')) n = n.slice(1, -1).replace(/\\"/g, '"');
  return n === '' ? undefined : n;
}

export function parseAddress(item: string): ParsedAddress | undefined {
  let address: string;
  let name: string | undefined;
  const angled = /^([^<]*?)<([^<>]*)>\s*$/.exec(item);
  const bare = /^\s*([^\s<>(),;]+@[^\s<>(),;]+)(?:\s*\(([^()]*)\))?\s*$/.exec(item);
  if (angled) {
    address = angled[2].trim();
    name = angled[1].trim().replace(/\s*\([^()]*\)$/, '').trim();
  } else if (bare) {
    address = bare[1];
    name = bare[2]?.trim();
  } else {
    address = item.trim();
  }
  if (!isValidAddress(address)) return undefined;
  const shown = unquotedName(name);
  return shown === undefined ? { address } : { address, name: shown };
}

export function parseAddressList(text: string | null | undefined): ParsedAddress[] {
  if (!text) return [];
  return splitAddressList(text)
    .map(parseAddress)
    .filter((a): a is ParsedAddress => a !== undefined);
}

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
  const first = parseAddressList(text(message.from_address))[0];
  const fromName = text(message.from_name);
  const from = first && fromName ? { ...first, name: fromName } : first;
  return {
    from,
    to: parseAddressList(text(message.to_addresses)),
    cc: parseAddressList(text(message.cc_addresses)),
    bcc: parseAddressList(text(message.bcc_addresses)),
    replyTo: parseAddressList(text(message.reply_to_addresses)),
  };
}

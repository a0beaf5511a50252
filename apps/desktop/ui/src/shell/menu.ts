export interface MenuComposeTarget {
  kind: 'compose';
  accountId: string;
  address: string;
}

const PREFIX = 'compose-email-address:';

function hasWhitespaceOrControl(text: string): boolean {
  return /[\s\p{Cc}]/u.test(text);
}

/** Decodes "compose-email-address:<account id>:<base64url address>"; null when anything is off. */
export function decodeMenuComposeTarget(id: string): MenuComposeTarget | null {
  if (!id.startsWith(PREFIX)) return null;
  const rest = id.slice(PREFIX.length);
  const colon = rest.indexOf(':');
  if (colon <= 0) return null;
  const accountId = rest.slice(0, colon);
  const encoded = rest.slice(colon + 1);
  if (encoded.length === 0 || !/^[A-Za-z0-9_-]+$/.test(encoded) || encoded.length % 4 === 1) return null;
  let b64 = encoded.replace(/-/g, '+').replace(/_/g, '/');
  while (b64.length % 4 !== 0) b64 += '=';
  let address: string;
  try {
    const binary = atob(b64);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    address = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
  if (address.length === 0 || new TextEncoder().encode(address).length > 320) return null;
  if (address.split('@').length !== 2 || hasWhitespaceOrControl(address)) return null;
  return { kind: 'compose', accountId, address };
}

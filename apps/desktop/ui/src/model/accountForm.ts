// The add-account form's rules: which provider an address belongs to, when the form is complete, and
// the draft the back end receives.

export type TransportSecurity = 'tls' | 'start_tls';

export interface ProviderPreset {
  id: string;
  name: string;
  domains: string[];
  imap_host: string;
  imap_port: number;
  imap_security: TransportSecurity;
  smtp_host: string;
  smtp_port: number;
  smtp_security: TransportSecurity;
  app_password_help?: string | null;
}

export interface AccountFormState {
  email: string;
  name: string;
  password: string;
  presetId: string | null;
  username: string;
  imapHost: string;
  imapPort: string;
  imapSecurity: TransportSecurity;
  smtpHost: string;
  smtpPort: string;
  smtpSecurity: TransportSecurity;
}

export const EMPTY_ACCOUNT_FORM: AccountFormState = {
  email: '',
  name: '',
  password: '',
  presetId: null,
  username: '',
  imapHost: '',
  imapPort: '',
  imapSecurity: 'tls',
  smtpHost: '',
  smtpPort: '',
  smtpSecurity: 'tls',
};

export const GMAIL_PRESET = 'gmail';
export const CUSTOM_PRESET = 'custom';
// The provider's own page on app passwords, shared with the settings window's banner.
export const GMAIL_APP_PASSWORD_HELP = 'https://support.google.com/accounts/answer/185833';

/** The first preset, in list order, one of whose domains the address (lower-cased) ends with after an "@". */
export function detectPreset(email: string, presets: ProviderPreset[]): ProviderPreset | undefined {
  const address = email.toLowerCase();
  return presets.find((p) => p.domains.some((d) => address.endsWith(`@${d.toLowerCase()}`)));
}

/** The form after the user typed an address: a preset is detected only while none is chosen. */
export function withEmail(form: AccountFormState, email: string, presets: ProviderPreset[]): AccountFormState {
  const next = { ...form, email };
  if (next.presetId !== null) return next;
  const detected = detectPreset(email, presets);
  return detected ? withPreset(next, detected.id, presets) : next;
}

/** Choosing a preset takes its transport security for both servers. */
export function withPreset(form: AccountFormState, presetId: string | null, presets: ProviderPreset[]): AccountFormState {
  const preset = presets.find((p) => p.id === presetId);
  return {
    ...form,
    presetId,
    imapSecurity: preset?.imap_security ?? 'tls',
    smtpSecurity: preset?.smtp_security ?? 'tls',
  };
}

const hasText = (s: string) => s.trim().length > 0;

/** A port as the user typed it: a whole number from 1 to 65535, else none. */
export function parsePort(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

/** An empty port field is fine (the preset's port applies); a typed one must be a valid port. */
function portAcceptable(text: string): boolean {
  return text.trim() === '' || parsePort(text) !== null;
}

export function isAccountFormComplete(form: AccountFormState): boolean {
  if (!form.email.includes('@') || !hasText(form.name) || form.presetId === null || !hasText(form.password)) return false;
  if (!portAcceptable(form.imapPort) || !portAcceptable(form.smtpPort)) return false;
  if (form.presetId === CUSTOM_PRESET && (form.imapHost === '' || form.smtpHost === '')) return false;
  return true;
}

/** The draft `add_account` receives (empty overrides travel as null, so the preset's values apply). */
export function accountDraft(form: AccountFormState): Record<string, unknown> {
  const orNull = (s: string) => (s === '' ? null : s);
  return {
    email: form.email,
    display_name: form.name,
    provider_id: form.presetId,
    username: orNull(form.username),
    imap_host: orNull(form.imapHost),
    imap_port: parsePort(form.imapPort),
    imap_security: form.imapSecurity,
    smtp_host: orNull(form.smtpHost),
    smtp_port: parsePort(form.smtpPort),
    smtp_security: form.smtpSecurity,
    archive_mailbox: null,
    spam_mailbox: null,
  };
}

/**
 * Why connecting failed, for the form: a plain sentence where the cause is known, and the server's own
 * reason without the protocol's wrapping (command tags, "IMAP command failed:") as the detail.
 */
export function setupFailure(error: unknown): { reason: 'credentials' | 'other'; detail: string } {
  const text = String(error instanceof Error ? error.message : error).trim();
  // The wrapping can stand after the back end's own context ("IMAP authentication rejected: ...").
  const detail = text
    .replace(/^Error:\s*/i, '')
    .replace(/(?:IMAP|SMTP) command failed:\s*/gi, '')
    .replace(/(^|:\s+)(?:[A-Z]\d+\s+)?(?:NO|BAD)\s+/g, '$1')
    .trim();
  const credentials = /AUTHENTICATIONFAILED|AUTHORIZATIONFAILED|authentication failed|invalid credentials|535[ -]/i.test(text);
  return { reason: credentials ? 'credentials' : 'other', detail: detail || text };
}

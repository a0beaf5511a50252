// The accounts section of the settings window: the edit form, its validity, what is saved, and the
// re-index progress kept per account.
import { parsePort, type TransportSecurity } from './accountForm';
import type { ParkedMessage } from './parkedMessages';

export interface AccountAuth {
  type: 'password' | 'o_auth2' | string;
  username?: string;
  [key: string]: unknown;
}

export interface StoredAccount {
  id: string;
  email: string;
  account_name: string;
  display_name: string;
  provider_id: string;
  auth: AccountAuth;
  imap_host: string;
  imap_port: number;
  imap_security: TransportSecurity;
  smtp_host: string;
  smtp_port: number;
  smtp_security: TransportSecurity;
  archive_mailbox: string;
  spam_mailbox: string;
  enabled?: boolean;
}

export interface RealtimeSyncStatus {
  accountId: string;
  state: 'connecting' | 'idle' | 'polling' | 'retrying' | 'paused' | string;
  retryAt: string | null;
  errorKind: string | null;
  /** What the account's syncs left out for breaking a size limit. */
  parkedMessages?: ParkedMessage[];
}

export interface AccountEditForm {
  accountName: string;
  displayName: string;
  imapHost: string;
  imapPort: string;
  imapSecurity: TransportSecurity;
  smtpHost: string;
  smtpPort: string;
  smtpSecurity: TransportSecurity;
  archiveMailbox: string;
  spamMailbox: string;
  password: string;
}

export function formFromAccount(a: StoredAccount): AccountEditForm {
  return {
    accountName: a.account_name ?? '',
    displayName: a.display_name ?? '',
    imapHost: a.imap_host ?? '',
    imapPort: String(a.imap_port ?? ''),
    imapSecurity: a.imap_security ?? 'tls',
    smtpHost: a.smtp_host ?? '',
    smtpPort: String(a.smtp_port ?? ''),
    smtpSecurity: a.smtp_security ?? 'tls',
    archiveMailbox: a.archive_mailbox ?? '',
    spamMailbox: a.spam_mailbox ?? '',
    password: '',
  };
}

/** A Gmail account still signing in with OAuth whose watcher stopped on an authentication refusal. */
export function needsAppPassword(account: StoredAccount | undefined, statuses: RealtimeSyncStatus[]): boolean {
  if (!account || account.provider_id !== 'gmail' || account.auth?.type !== 'o_auth2') return false;
  const status = statuses.find((s) => s.accountId === account.id);
  return status?.state === 'paused' && status.errorKind === 'authentication';
}

const hasText = (s: string) => s.trim().length > 0;

export function isEditFormValid(form: AccountEditForm | null, appPasswordNeeded: boolean): boolean {
  if (!form) return false;
  if (!hasText(form.accountName) || !hasText(form.displayName)) return false;
  if (!hasText(form.imapHost) || !hasText(form.smtpHost)) return false;
  if (parsePort(form.imapPort) === null || parsePort(form.smtpPort) === null) return false;
  if (appPasswordNeeded && !hasText(form.password)) return false;
  return true;
}

export function updateInput(id: string, form: AccountEditForm): Record<string, unknown> {
  return {
    id,
    accountName: form.accountName,
    displayName: form.displayName,
    imapHost: form.imapHost,
    imapPort: parsePort(form.imapPort),
    imapSecurity: form.imapSecurity,
    smtpHost: form.smtpHost,
    smtpPort: parsePort(form.smtpPort),
    smtpSecurity: form.smtpSecurity,
    archiveMailbox: form.archiveMailbox,
    spamMailbox: form.spamMailbox,
    password: form.password,
  };
}

/** The list after a connected account: any entry with its id goes, the account comes last. */
export function withConnectedAccount(list: StoredAccount[], account: StoredAccount): StoredAccount[] {
  return [...list.filter((a) => a.id !== account.id), account];
}

/** The status list after a watcher's new state. */
export function withStatus(list: RealtimeSyncStatus[], status: RealtimeSyncStatus): RealtimeSyncStatus[] {
  return [...list.filter((s) => s.accountId !== status.accountId), status];
}

export interface RebuildProgress {
  phase: string;
  completed: number;
  total: number | null;
}

/** One account's re-index as the section shows it: running with its progress, or failed with a reason. */
export interface AccountRebuild {
  running: boolean;
  progress: RebuildProgress | null;
  failure: string | null;
}

export type RebuildByAccount = Record<string, AccountRebuild>;

export function rebuildStarted(map: RebuildByAccount, accountId: string, progress: RebuildProgress): RebuildByAccount {
  return { ...map, [accountId]: { running: true, progress, failure: null } };
}

/** A finished re-index leaves nothing behind, unless it failed: then its reason stays until the next one. */
export function rebuildEnded(map: RebuildByAccount, accountId: string, failure: string | null): RebuildByAccount {
  const next = { ...map };
  if (failure === null) delete next[accountId];
  else next[accountId] = { running: false, progress: null, failure };
  return next;
}

/**
 * Saves, then takes the steps that follow (telling the other windows, closing this one). Only the save's
 * failure fails the whole: once the back end holds the account, a failed later step is logged, not shown as
 * "could not save" (the person would add the account a second time).
 */
export async function saveThenFollowUp<T>(
  save: () => Promise<T>,
  followUps: ((saved: T) => Promise<unknown>)[],
  warn: (message: string, error: unknown) => void = (message, error) => console.warn(message, error),
): Promise<T> {
  const saved = await save();
  for (const step of followUps) {
    try {
      await step(saved);
    } catch (e) {
      warn('A step after saving the account failed', e);
    }
  }
  return saved;
}

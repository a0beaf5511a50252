// The progress of a synchronisation or a re-index as the windows show it.
import { format } from 'date-fns';

type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface SyncProgressStatus {
  phase: string;
  completed: number;
  total: number | null;
  accountEmail: string;
  accountIndex: number;
  accountCount: number;
}

/** The sentence for a phase, or none for a phase the windows do not know. */
export function syncStatusText(t: Translate, status: Pick<SyncProgressStatus, 'phase' | 'completed' | 'total' | 'accountEmail'>): string | undefined {
  switch (status.phase) {
    case 'connecting':
      return t('inbox.syncConnecting', { account: status.accountEmail });
    case 'authenticating':
      return t('inbox.syncAuthenticating', { account: status.accountEmail });
    case 'finding':
      return t('inbox.syncFinding');
    case 'downloading':
      return status.total !== null && status.total !== 0
        ? t('inbox.syncDownloading', { completed: status.completed, total: status.total })
        : t('inbox.syncPreparing');
    case 'saving':
      return t('inbox.syncSaving');
    case 'complete':
      return t('inbox.syncFinishing');
    default:
      return undefined;
  }
}

/** The bar: determinate when there is a total above 0; it keeps moving until a determinate "complete". */
export function syncBar(status: Pick<SyncProgressStatus, 'phase' | 'completed' | 'total'>): { value: number; animated: boolean } {
  const determinate = status.total !== null && status.total > 0;
  const value = determinate ? Math.min(100, (status.completed / (status.total as number)) * 100) : 100;
  return { value, animated: !(determinate && status.phase === 'complete') };
}

export const LAST_SYNC_KEY = 'pelso.last-sync-at';

/** The sync button's tooltip. */
export function lastSyncedText(t: Translate, stored: string | null, now: Date = new Date()): string {
  if (!stored) return t('inbox.neverSynced');
  const when = new Date(stored);
  if (Number.isNaN(when.getTime())) return t('inbox.neverSynced');
  const sameDay = when.toDateString() === now.toDateString();
  return t('inbox.lastSynced', { date: format(when, sameDay ? "'today at' HH:mm" : "EEE d MMM 'at' HH:mm") });
}

export interface RebuildProgress {
  accountId: string;
  phase: string;
  completed: number;
  total: number | null;
}

/**
 * The re-index the mailbox window shows: the first one of an account in its list, named by its address.
 * A new account's first index starts before the window has the account; it shows once the list has it,
 * never under the account's internal id.
 */
export function shownRebuild(rebuilds: Record<string, RebuildProgress>, accounts: { id: string; email: string }[]): SyncProgressStatus | null {
  for (const progress of Object.values(rebuilds)) {
    const account = accounts.find((a) => a.id === progress.accountId);
    if (!account) continue;
    return {
      phase: progress.phase,
      completed: progress.completed,
      total: progress.total,
      accountEmail: account.email,
      accountIndex: 1,
      accountCount: 1,
    };
  }
  return null;
}

/** Syncs every account in turn, even after one fails, and reports the failures together at the end. */
export async function syncAccountsEach<A extends { id: string; email: string }, R>(
  accounts: A[],
  syncOne: (account: A, index: number) => Promise<R>,
): Promise<{ results: R[]; failures: { account: A; error: unknown }[] }> {
  const results: R[] = [];
  const failures: { account: A; error: unknown }[] = [];
  for (let i = 0; i < accounts.length; i++) {
    try {
      results.push(await syncOne(accounts[i], i));
    } catch (error) {
      failures.push({ account: accounts[i], error });
    }
  }
  return { results, failures };
}

/** The accounts a manual synchronisation takes: the loaded accounts in view, in the account list's order. */
export function accountsInView<A extends { id: string }>(accounts: A[], scope: readonly string[]): A[] {
  return accounts.filter((a) => scope.includes(a.id));
}

/** The status shown before an account's first progress message arrives. */
export function connectingStatus(account: { email: string }, index: number, count: number): SyncProgressStatus {
  return { phase: 'connecting', completed: 0, total: null, accountEmail: account.email, accountIndex: index + 1, accountCount: count };
}

/**
 * A re-index finding its messages anew: that account's rows leave the list at once (the smart sections keep
 * theirs until the next reload), so nothing stale can be opened or acted on meanwhile.
 */
export function withoutAccountRows<S extends { conversations: { latest: { account_id: string } }[] }>(list: S, accountId: string): S {
  const conversations = list.conversations.filter((c) => c.latest.account_id !== accountId);
  return conversations.length === list.conversations.length ? list : { ...list, conversations };
}

/**
 * One run at a time: a call while `slot` holds a run gets that run instead of starting another (two
 * presses of Get New Mail before the first progress report arrived started two synchronisations).
 */
export function runAlone(slot: { current: Promise<void> | null }, work: () => Promise<void>): Promise<void> {
  if (slot.current) return slot.current;
  const run = (async () => {
    try {
      await work();
    } finally {
      slot.current = null;
    }
  })();
  slot.current = run;
  return run;
}

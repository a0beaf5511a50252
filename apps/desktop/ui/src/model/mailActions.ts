// What acting on mail decides without touching the page, shared by the mailbox and reader windows:
// which calls of a move count as done, the toast texts of every outcome, and how rows leave.
import type { MailSummary, MoveAction } from './conversations';
import { isMacPlatform } from './keys';

export type Translate = (key: string, options?: Record<string, unknown>) => string;
export type ToastTone = 'success' | 'error';

export interface ToastAction {
  label: string;
  onAction: () => void;
  disabled?: boolean;
}

export interface ActionStatusMessage {
  id: number;
  message: string;
  tone: ToastTone;
  action?: ToastAction;
}

/** A toast without an action leaves after this long; one with an action stays until dismissed. */
export const TOAST_MS = 2500;
/** How long a failed row takes to come back before the list is reloaded. */
export const RESTORE_MS = 260;

export function nextToast(previous: ActionStatusMessage | null, message: string, tone: ToastTone = 'success', action?: ToastAction): ActionStatusMessage {
  return { id: (previous?.id ?? 0) + 1, message, tone, action };
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return JSON.stringify(e);
}

const FEEDBACK_BASE: Record<MoveAction, string> = { archive: 'archive', spam: 'spam', not_spam: 'notSpam', trash: 'trash' };

/** The toast text of a move, counted in conversations. */
export function actionFeedbackText(t: Translate, action: MoveAction, succeeded: number, failed: number): string {
  const base = `feedback.${FEEDBACK_BASE[action]}`;
  if (failed === 0) return t(`${base}Success`, { count: succeeded });
  if (succeeded === 0) return t(`${base}Failed`, { count: failed });
  return t(`${base}Partial`, { succeeded, failed });
}

/** The back end's refusal for a copy that no longer exists where the view thought it was. */
export function isAlreadyGone(reason: unknown): boolean {
  const text = typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : '';
  return /no longer available|message not found/i.test(text);
}

function messageIdentity(m: MailSummary): string {
  return `${m.account_id}\n${typeof m.message_id === 'string' && m.message_id !== '' ? m.message_id.toLowerCase() : `#${m.id}`}`;
}

/**
 * Which calls of one action count as done. A provider that files one message in two mailboxes
 * (an Inbox copy and an all-mail copy) removes the second when the first moves: a copy that is
 * already gone counts as done when another copy of the same message in the same batch succeeded.
 */
export function settleCalls(targets: MailSummary[], outcomes: PromiseSettledResult<unknown>[]): { done: boolean[]; firstFailure?: unknown } {
  const succeeded = new Set(targets.filter((_, i) => outcomes[i]?.status === 'fulfilled').map(messageIdentity));
  let firstFailure: unknown;
  let failedOnce = false;
  const done = targets.map((m, i) => {
    const outcome = outcomes[i];
    if (!outcome || outcome.status === 'fulfilled') return true;
    if (isAlreadyGone(outcome.reason) && succeeded.has(messageIdentity(m))) return true;
    if (!failedOnce) {
      failedOnce = true;
      firstFailure = outcome.reason;
    }
    return false;
  });
  return { done, firstFailure };
}

export interface MoveBatch<C> {
  conversation: C;
  targets: MailSummary[];
}

/** A conversation fails as a whole when any of its calls failed. */
export function settleMove<C>(batches: MoveBatch<C>[], outcomes: PromiseSettledResult<unknown>[]): { succeeded: C[]; failed: C[]; firstFailure?: unknown } {
  const targets = batches.flatMap((b) => b.targets);
  const { done, firstFailure } = settleCalls(targets, outcomes);
  const succeeded: C[] = [];
  const failed: C[] = [];
  let at = 0;
  for (const batch of batches) {
    const mine = done.slice(at, at + batch.targets.length);
    at += batch.targets.length;
    (mine.every(Boolean) ? succeeded : failed).push(batch.conversation);
  }
  return { succeeded, failed, firstFailure };
}

/** Rows leave one after another, the eighth and every later one after 144 ms; all at once with reduced motion. */
export function exitDelay(index: number, reducedMotion: boolean): number {
  return reducedMotion ? 0 : Math.min(index * 24, 144);
}

export interface CleanupResult {
  matched: number;
  moved: number;
  failed: number;
}

export function readCleanupResult(value: unknown): CleanupResult {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  return { matched: n(v.matched), moved: n(v.moved), failed: n(v.failed) };
}

/** Something of the sender's mail stayed where it was: the view shows it again until the reload. */
export function cleanupNeedsRestore(r: CleanupResult): boolean {
  return r.failed > 0 || r.moved === 0 || r.moved !== r.matched;
}

export function cleanupFeedback(t: Translate, r: CleanupResult): { message: string; tone: ToastTone } {
  const tone: ToastTone = r.failed > 0 || r.moved !== r.matched ? 'error' : 'success';
  if (r.matched === 0) return { message: t('feedback.unsubscribeCleanupNone'), tone };
  if (r.moved === r.matched && r.failed === 0) return { message: t('feedback.unsubscribeCleanupSuccess', { count: r.moved }), tone };
  if (r.moved > 0) return { message: t('feedback.unsubscribeCleanupPartial', { moved: r.moved, matched: r.matched, failed: r.failed }), tone };
  return { message: t('feedback.unsubscribeCleanupFailed'), tone };
}

export interface UnsubscribeOutcome {
  kind: string;
  cleanupTarget: { accountId: string; senderName?: string; senderAddress: string } | null;
}

export function readUnsubscribeOutcome(value: unknown): UnsubscribeOutcome {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const target = v.cleanupTarget as Record<string, unknown> | null | undefined;
  const valid = !!target && typeof target.accountId === 'string' && typeof target.senderAddress === 'string';
  return {
    kind: typeof v.kind === 'string' ? v.kind : '',
    cleanupTarget: valid ? { accountId: target.accountId as string, senderName: typeof target.senderName === 'string' ? target.senderName : undefined, senderAddress: target.senderAddress as string } : null,
  };
}

export function unsubscribeText(t: Translate, outcome: UnsubscribeOutcome): string {
  return t(outcome.kind === 'opened_web' ? 'feedback.unsubscribeWeb' : 'feedback.unsubscribeSuccess');
}

/** The refusal as the user reads it: the back end's text when there is one, else the generic failure. */
export function unsubscribeFailureText(t: Translate, e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return t('feedback.unsubscribeFailed');
}

/** Whether the keyboard event is a permanent delete: Shift+Delete, and Shift+Backspace on Apple platforms. */
export function isPermanentDeleteKey(e: Pick<KeyboardEvent, 'key' | 'shiftKey' | 'repeat'>, platform: string): boolean {
  if (!e.shiftKey || e.repeat) return false;
  if (e.key === 'Delete') return true;
  return e.key === 'Backspace' && isMacPlatform(platform);
}

/** The conversation to read once the current one moves away: the next one staying below it, else the nearest above. */
export function activeAfterMove<C extends { id: string }>(visible: C[], currentId: string, movedIds: ReadonlySet<string>): C | undefined {
  const at = visible.findIndex((c) => c.id === currentId);
  if (at < 0) return undefined;
  return visible.slice(at + 1).find((c) => !movedIds.has(c.id)) ?? visible.slice(0, at).reverse().find((c) => !movedIds.has(c.id));
}

/**
 * What a move acts on: the selected conversations shown, in list order, else the current one. A selection
 * none of whose conversations is shown any more (the watcher took them away, a search left them out) is
 * no reason to ignore the conversation being read.
 */
export function actionTargets<C extends { id: string }>(visible: C[], selection: ReadonlySet<string>, current: C | null): C[] {
  const selected = selection.size > 0 ? visible.filter((c) => selection.has(c.id)) : [];
  if (selected.length > 0) return selected;
  return current ? [current] : [];
}

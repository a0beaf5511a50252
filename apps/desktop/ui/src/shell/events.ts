import { closeCurrentWindow, emitTo, isInsideShell, listen, type Unlisten } from './shell';
import { isValidTarget, READER_ACTIVE_SEED, type ReaderSeed } from './windows';

function on<T>(event: string) {
  return (handler: (payload: T) => void): Promise<Unlisten> => {
    if (!isInsideShell()) return Promise.resolve(() => {});
    return listen<T>(event, handler);
  };
}

export const onMenuAction = on<string>('menu-action');
/** A mailto: link the desktop handed the application (a launch argument or a link clicked elsewhere). */
export const onMailtoRequested = on<string>('mailto-requested');
export const onNotificationAction = on<Record<string, unknown>>('notification-action');
export const onMailArrived = on<{ eventId: string; accountId: string; messages: unknown[]; detectedAt: string }>('mail-arrived');
export const onMailHydrated = on<{ accountId: string; messageId: string }>('mail-hydrated');
export const onMailRebuildProgress = on<unknown>('mail-rebuild-progress');
export const onMailRebuildFinished = on<{ accountId: string; outcome: string }>('mail-rebuild-finished');
export const onMailSyncState = on<unknown>('mail-sync-state');
export const onAccountRemoved = on<{ accountId: string }>('account-removed');
export const onAccountConnected = on<unknown>('account-connected');
export const onAccountUpdated = on<unknown>('account-updated');
export const onSelectAccount = on<string>('select-account');
export const onNotificationSettingsChanged = on<unknown>('notification-settings-changed');
export const onOutboxChanged = on<unknown>('outbox-changed');
export const onComposeSent = on<unknown>('compose-sent');
/** Sends of an earlier run whose delivery is unknown were kept in Drafts: they wait to be taken and told. */
export const onUncertainSendsKept = on<unknown>('uncertain-sends-kept');
export const onReaderWindowMutated = on<unknown>('reader-window-mutated');
export const onReaderWindowFailed = on<{ accountId: string }>('reader-window-failed');
export const onDroppedFileReceipt = on<string>('pelso://dropped-file-receipt');
export const onDroppedFileError = on<string>('pelso://dropped-file-error');

/** A newer seed for this reader window: kept as the window's active seed (a reload reopens it), then handled. */
export function onReaderTarget(handler: (seed: ReaderSeed) => void): Promise<Unlisten> {
  return on<unknown>('reader-target')((payload) => {
    const p = payload as Record<string, unknown> | null;
    if (!p || typeof p !== 'object' || !isValidTarget(p.target)) return;
    const seed: ReaderSeed = { target: p.target };
    if (typeof p.focusedMessageId === 'string') seed.focusedMessageId = p.focusedMessageId;
    try {
      sessionStorage.setItem(READER_ACTIVE_SEED, JSON.stringify(seed));
    } catch (e) {
      console.warn('Could not keep the reader seed', e);
    }
    handler(seed);
  });
}

export function onMailChanged(handler: (accountId: string) => void): Promise<Unlisten> {
  return on<{ accountId: string }>('mail-changed')((p) => handler(p.accountId));
}
export function onMailIndexRebuilt(handler: (accountId: string) => void): Promise<Unlisten> {
  return on<{ accountId: string }>('mail-index-rebuilt')((p) => handler(p.accountId));
}

function send(target: string, event: string) {
  return async (payload?: unknown): Promise<void> => {
    if (!isInsideShell()) return;
    await emitTo(target, event, payload);
  };
}

export async function announceAccountConnected(result: unknown): Promise<void> {
  if (!isInsideShell()) return;
  await Promise.allSettled([emitTo('main', 'account-connected', result), emitTo('settings', 'account-connected', result)]);
}
export const announceAccountUpdated = send('main', 'account-updated');
export const announceNotificationSettingsChanged = send('main', 'notification-settings-changed');
export const announceReaderFailure = send('main', 'reader-window-failed');
export async function announceOutboxChange(change: unknown): Promise<void> {
  try {
    await send('main', 'outbox-changed')(change);
  } catch (e) {
    console.warn('Could not update the Outbox', e);
  }
}
export async function announceReaderMutation(mutation: unknown): Promise<void> {
  try {
    await send('main', 'reader-window-mutated')(mutation);
  } catch (e) {
    console.warn('Could not refresh the main mailbox window', e);
  }
}

/** Ends a compose window: after a send, "compose-sent" goes to the mailbox window first. */
export async function finishComposeWindow(sent: boolean): Promise<void> {
  if (!isInsideShell()) {
    window.close();
    return;
  }
  if (sent) await emitTo('main', 'compose-sent');
  await closeCurrentWindow();
}

export type WindowDragKind = 'enter' | 'over' | 'leave' | 'drop';

/**
 * The shell's drag-and-drop events of this window's own webview: the page itself sees no drag events
 * while the shell takes dropped files (they reach the page as a receipt instead).
 */
export async function onWindowDrag(handler: (kind: WindowDragKind) => void): Promise<Unlisten> {
  if (!isInsideShell()) return () => {};
  const kinds: WindowDragKind[] = ['enter', 'over', 'leave', 'drop'];
  const settled = await Promise.allSettled(kinds.map((k) => listen<unknown>(`pelso://drag-${k}`, () => handler(k))));
  const unlistens = settled.flatMap((s) => (s.status === 'fulfilled' ? [s.value] : []));
  const failed = settled.find((s): s is PromiseRejectedResult => s.status === 'rejected');
  if (failed) {
    for (const u of unlistens) u();
    throw failed.reason;
  }
  return () => {
    for (const u of unlistens) u();
  };
}

import { useCallback } from 'react';
import { readUncertainSends, uncertainSendsNotice } from '../../../model/uncertainSends';
import { desktopApi } from '../../../shell/desktopApi';
import { onUncertainSendsKept } from '../../../shell/events';
import { isInsideShell, showMessage } from '../../../shell/shell';
import type { MailboxAccount } from '../../../model/mailboxView';
import type { MailboxState } from './useMailboxState';
import { useShellEvents } from './useShellEvents';

/** Resolves once the window is shown: a window started hidden tells nothing until the person opens it. */
function whenVisible(): Promise<void> {
  if (document.visibilityState === 'visible') return Promise.resolve();
  return new Promise((resolve) => {
    const shown = () => {
      if (document.visibilityState !== 'visible') return;
      document.removeEventListener('visibilitychange', shown);
      resolve();
    };
    document.addEventListener('visibilitychange', shown);
  });
}

/**
 * Tells the person about the sends of an earlier run whose delivery is unknown, kept in Drafts at start-up:
 * those waiting when the window opens and those settled later. The back end hands each over once.
 */
export function useUncertainSends(state: MailboxState) {
  const { t, accountsRef, generic } = state;
  const tell = useCallback(async () => {
    if (!isInsideShell()) return;
    await whenVisible();
    const sends = readUncertainSends(await desktopApi.takeUncertainSends());
    if (sends.length === 0) return;
    let accounts: MailboxAccount[] = accountsRef.current;
    if (!sends.every((s) => accounts.some((a) => a.id === s.accountId))) accounts = (await desktopApi.accounts()) as MailboxAccount[];
    const notice = uncertainSendsNotice(t, sends, (id) => accounts.find((a) => a.id === id)?.email);
    if (notice) await showMessage(notice.title, notice.body, 'warning');
  }, [t]); // eslint-disable-line react-hooks/exhaustive-deps
  useShellEvents(() => [onUncertainSendsKept(() => void tell().catch(generic))], [tell], () => tell().catch(generic));
}

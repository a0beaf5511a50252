import { useCallback, useEffect, useState } from 'react';
import { firstStartStep } from '../../../model/mailboxView';
import type { ConsentState } from '../../../shell/usage';
import { openAccountWindow } from '../../../shell/windows';

/**
 * The first start with no account: the account window opens once the usage-consent dialog of this window
 * has been answered (at once when the consent is already known). Returns what the account loading calls
 * when the first list is empty.
 */
export function useFirstStart(accounts: readonly unknown[] | null, consent: ConsentState, generic: (e: unknown) => void) {
  const [waiting, setWaiting] = useState(false);
  useEffect(() => {
    const step = firstStartStep(waiting, accounts === null ? null : accounts.length, consent);
    if (step === 'done' || step === 'open-account-window') setWaiting(false);
    if (step === 'open-account-window') void openAccountWindow().catch(generic);
  }, [waiting, accounts, consent, generic]);
  return useCallback(() => setWaiting(true), []);
}

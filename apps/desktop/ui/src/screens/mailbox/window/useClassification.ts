import { useCallback, useRef, useState } from 'react';
import { desktopApi } from '../../../shell/desktopApi';
import { onMailHydrated } from '../../../shell/events';
import { useShellEvents } from './useShellEvents';

/** How often the list is reloaded while a classification pass runs. */
export const CLASSIFYING_REFRESH_MS = 1500;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** One classification run at a time; a request made during a run starts another once it ends. */
export function useClassification(reloadList: () => Promise<void>, generic: (e: unknown) => void) {
  const [classifying, setClassifying] = useState(false);
  const classification = useRef({ running: false, requested: false });

  const classify = useCallback(async () => {
    const c = classification.current;
    c.requested = true;
    if (c.running) return;
    c.running = true;
    setClassifying(true);
    try {
      while (c.requested) {
        c.requested = false;
        // The pass writes batch after batch: the sections fill in as it goes, not only at its end.
        const pass = desktopApi.classifyPending();
        let settled = false;
        void pass.then(() => (settled = true), () => (settled = true));
        while (!settled) {
          await Promise.race([pass.catch(() => {}), sleep(CLASSIFYING_REFRESH_MS)]);
          if (!settled) await reloadList();
        }
        await pass;
        await reloadList();
      }
    } catch (e) {
      generic(e);
    } finally {
      c.running = false;
      setClassifying(false);
    }
    if (c.requested) void classify();
  }, [reloadList, generic]);

  // A message whose body has arrived can be classified now.
  useShellEvents(() => [onMailHydrated(() => void classify())], [classify]);

  return { classifying, classify };
}

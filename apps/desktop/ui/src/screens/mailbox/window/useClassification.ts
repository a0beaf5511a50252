import { useCallback, useRef, useState } from 'react';
import { desktopApi } from '../../../shell/desktopApi';
import { onMailHydrated } from '../../../shell/events';
import { useShellEvents } from './useShellEvents';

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
        await desktopApi.classifyPending();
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

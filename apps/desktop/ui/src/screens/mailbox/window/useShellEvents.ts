import { useEffect, type DependencyList } from 'react';
import type { Unlisten } from '../../../shell/shell';

/** Subscribes to the back end's events while mounted (again when `deps` change); `then` runs once all are in place. */
export function useShellEvents(subscribe: () => Promise<Unlisten>[], deps: DependencyList, then?: () => Promise<unknown>) {
  useEffect(() => {
    const subs = subscribe();
    if (then) void Promise.all(subs).then(then);
    return () => {
      for (const s of subs) void s.then((u) => u());
    };
  }, deps); // eslint-disable-line react-hooks/exhaustive-deps
}

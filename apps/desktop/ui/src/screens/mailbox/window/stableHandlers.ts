import { useRef } from 'react';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Handlers = Record<string, (...args: any[]) => any>;

/**
 * The handlers as functions that never change, each calling the latest one given: a memoised child
 * given them renders again only when its data changes, not whenever the window renders.
 */
export function useStableHandlers<T extends Handlers>(latest: T): T {
  const current = useRef(latest);
  current.current = latest;
  const stable = useRef<T | null>(null);
  stable.current ??= Object.fromEntries(
    Object.keys(latest).map((name) => [name, (...args: unknown[]) => current.current[name](...args)]),
  ) as T;
  return stable.current;
}

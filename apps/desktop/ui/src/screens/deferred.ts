import { useEffect, useState } from 'react';

/**
 * A module the window does not parse before its first paint: fetched once, when first wanted or when
 * `afterFirstPaint` asks for it, and kept.
 */
export interface DeferredModule<T> {
  load(): Promise<T>;
  /** The module once it has arrived. */
  loaded(): T | undefined;
}

export function deferredModule<T>(importer: () => Promise<T>): DeferredModule<T> {
  let module: T | undefined;
  let loading: Promise<T> | undefined;
  return {
    load: () => (loading ??= importer().then((m) => (module = m))),
    loaded: () => module,
  };
}

/** Calls `then` once the next frame has been painted (two frames on); the function returned cancels it. */
export function afterNextPaint(then: () => void): () => void {
  let frame = requestAnimationFrame(() => {
    frame = requestAnimationFrame(then);
  });
  return () => cancelAnimationFrame(frame);
}

/** The longest wait for a painted frame: a hidden window paints none, and what waits for one must still run. */
export const PAINT_WAIT_LIMIT_MS = 100;

/**
 * Calls `then` once, as soon as the frame that shows the latest changes has been painted (the task after that
 * frame's animation callbacks), or after PAINT_WAIT_LIMIT_MS when no frame comes.
 */
export function afterPaint(then: () => void): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    clearTimeout(limit);
    cancelAnimationFrame(frame);
    then();
  };
  const limit = setTimeout(run, PAINT_WAIT_LIMIT_MS);
  const frame = requestAnimationFrame(() => setTimeout(run));
}

/** Fetches the modules once the frame after the next has been painted, so they are ready when first wanted. */
export function afterFirstPaint(...modules: DeferredModule<unknown>[]): void {
  afterNextPaint(() =>
    setTimeout(() => {
      for (const m of modules) void m.load().catch((e: unknown) => console.error(e));
    }),
  );
}

/** The module while `wanted` (fetching it then if it has not come yet); undefined until it has arrived. */
export function useDeferredModule<T>(module: DeferredModule<T>, wanted: boolean): T | undefined {
  const [, arrived] = useState(0);
  const present = module.loaded();
  useEffect(() => {
    if (!wanted || present !== undefined) return;
    let live = true;
    module.load().then(
      () => live && arrived((n) => n + 1),
      (e: unknown) => console.error(e),
    );
    return () => {
      live = false;
    };
  }, [module, wanted, present]);
  return present;
}

import { useCallback, useLayoutEffect, useRef } from 'react';

/**
 * Keeps the conversation under the person's pointer where it is when the list changes beneath it (a
 * classification pass moves threads between the smart sections while they read): after each change the
 * list is scrolled by however far that row moved. WebKit has no scroll anchoring of its own.
 */
export function usePointerAnchor(layoutKey: string) {
  const scroller = useRef<HTMLDivElement | null>(null);
  const pointer = useRef<{ x: number; y: number } | null>(null);
  const anchor = useRef<{ id: string; top: number } | null>(null);

  // A row's place within the list's viewport: what moves under the pointer when the list changes, not
  // when something above the list (the selection bar) comes or goes.
  const offsetIn = (row: HTMLElement) => row.getBoundingClientRect().top - (scroller.current?.getBoundingClientRect().top ?? 0);
  const rowAt = (x: number, y: number): HTMLElement | null => {
    const hit = document.elementFromPoint(x, y);
    const row = hit instanceof Element ? hit.closest<HTMLElement>('.mail-item') : null;
    return row && scroller.current?.contains(row) ? row : null;
  };
  const remember = useCallback(() => {
    const at = pointer.current;
    const row = at ? rowAt(at.x, at.y) : null;
    const id = row?.dataset.conversationId;
    anchor.current = row && id ? { id, top: offsetIn(row) } : null;
  }, []);

  useLayoutEffect(() => {
    const list = scroller.current;
    const held = anchor.current;
    if (list && held && pointer.current) {
      const row = list.querySelector<HTMLElement>(`.mail-item[data-conversation-id="${CSS.escape(held.id)}"]`);
      const moved = row ? offsetIn(row) - held.top : 0;
      if (moved !== 0) list.scrollTop += moved;
    }
    remember();
  }, [layoutKey, remember]);

  const onPointerMove = useCallback((e: React.PointerEvent<HTMLDivElement>) => {
    pointer.current = { x: e.clientX, y: e.clientY };
    remember();
  }, [remember]);
  const onPointerLeave = useCallback(() => {
    pointer.current = null;
    anchor.current = null;
  }, []);

  return { scroller, onPointerMove, onPointerLeave, onScrolled: remember };
}

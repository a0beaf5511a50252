// @vitest-environment jsdom
import { createElement as h, memo } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { describe, expect, it } from 'vitest';
import { useStableHandlers } from './stableHandlers';

describe('useStableHandlers', () => {
  it('hands a memoised child the same functions on every render, each calling the latest handler given', () => {
    const seen: Array<{ onPick: (n: number) => string; onClear: () => string }> = [];
    let childRenders = 0;
    const Child = memo(function Child(p: { label: string; onPick: (n: number) => string; onClear: () => string }) {
      childRenders++;
      seen.push({ onPick: p.onPick, onClear: p.onClear });
      return h('span', null, p.label);
    });
    function Host({ label, version }: { label: string; version: number }) {
      const handlers = useStableHandlers({ onPick: (n: number) => `picked ${n} in ${version}`, onClear: () => `cleared in ${version}` });
      return h(Child, { label, ...handlers });
    }
    const root = createRoot(document.body.appendChild(document.createElement('div')));
    flushSync(() => root.render(h(Host, { label: 'a', version: 1 })));
    flushSync(() => root.render(h(Host, { label: 'a', version: 2 })));
    // Only the handlers changed: the child was not rendered again, yet calls reach version 2.
    expect(childRenders).toBe(1);
    expect(seen[0].onPick(7)).toBe('picked 7 in 2');
    expect(seen[0].onClear()).toBe('cleared in 2');
    flushSync(() => root.render(h(Host, { label: 'b', version: 3 })));
    expect(childRenders).toBe(2);
    expect(seen[1].onPick).toBe(seen[0].onPick);
    expect(seen[1].onClear).toBe(seen[0].onClear);
    expect(seen[0].onPick(1)).toBe('picked 1 in 3');
    root.unmount();
  });
});

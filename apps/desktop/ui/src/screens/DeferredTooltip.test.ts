// @vitest-environment jsdom
import { MantineProvider } from '@mantine/core';
import { createElement as h } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DeferredTooltip } from './DeferredTooltip';

// Mantine's transitions ask whether the person prefers reduced motion.
window.matchMedia ??= ((query: string) => ({
  matches: false, media: query, onchange: null, addListener() {}, removeListener() {},
  addEventListener() {}, removeEventListener() {}, dispatchEvent: () => false,
})) as unknown as typeof window.matchMedia;


describe('DeferredTooltip', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  it('keeps its element when it arms, then shows the label on hover and describes the element while shown', async () => {
    const host = document.body.appendChild(document.createElement('div'));
    const root = createRoot(host);
    const clicks = vi.fn();
    root.render(
      h(MantineProvider, null,
        h(DeferredTooltip, { label: 'Last synced a minute ago', children: h('button', { className: 'target', onClick: clicks }, 'Sync') })),
    );
    await vi.waitFor(() => expect(document.querySelector('.target')).not.toBeNull());
    const before = document.querySelector('.target')!;
    // Armed after the frames that follow the first render, once the tooltip's module has arrived.
    expect(document.querySelector('[data-mantine-shared-portal-node]')).toBeNull();
    await vi.waitFor(() => expect(document.querySelector('[data-mantine-shared-portal-node]')).not.toBeNull());
    const target = document.querySelector('.target')!;
    expect(target).toBe(before);
    expect(document.querySelector('[role="tooltip"]')).toBeNull();
    expect(target.hasAttribute('aria-describedby')).toBe(false);

    target.dispatchEvent(new MouseEvent('mouseenter', { bubbles: false }));
    await vi.waitFor(() => expect(document.querySelector('[role="tooltip"]')?.textContent).toBe('Last synced a minute ago'));
    const tooltip = document.querySelector('[role="tooltip"]')!;
    expect(tooltip.id).not.toBe('');
    expect(target.getAttribute('aria-describedby')).toBe(tooltip.id);

    // The element's own handlers still run.
    (target as HTMLButtonElement).click();
    expect(clicks).toHaveBeenCalledTimes(1);

    target.dispatchEvent(new MouseEvent('mouseleave', { bubbles: false }));
    await vi.waitFor(() => expect(document.querySelector('[role="tooltip"]')).toBeNull());
    expect(target.hasAttribute('aria-describedby')).toBe(false);
    root.unmount();
  });
});

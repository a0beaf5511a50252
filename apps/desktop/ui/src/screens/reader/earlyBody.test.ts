import { describe, expect, it, vi } from 'vitest';
import { loadBodyEarly, withEarlyBody } from './earlyBody';

describe('a body asked for with the click', () => {
  it('is handed once to the first load of its message within a few seconds, and loaded anew otherwise', async () => {
    const early = vi.fn(async (id: string) => `early ${id}`);
    const later = vi.fn(async (id: string) => `later ${id}`);
    let now = 1000;
    const load = withEarlyBody(later, () => now);

    loadBodyEarly('m1', early, now);
    expect(await load('m2')).toBe('later m2');
    expect(await load('m1')).toBe('early m1');
    // Taken once: the next load of the same message asks again.
    expect(await load('m1')).toBe('later m1');

    // One held at a time: a second click's body replaces the first.
    loadBodyEarly('m3', early, now);
    loadBodyEarly('m4', early, now);
    expect(await load('m3')).toBe('later m3');

    // Held too long, it is let go: the card loads the body as it is now.
    loadBodyEarly('m5', early, now);
    now += 3001;
    expect(await load('m5')).toBe('later m5');
    expect(early.mock.calls.map(([id]) => id)).toEqual(['m1', 'm3', 'm4', 'm5']);
  });

  it('keeps a failed early load from going unhandled and lets the card see the failure', async () => {
    const failing = () => Promise.reject(new Error('offline'));
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    loadBodyEarly('m1', failing);
    await new Promise((r) => setTimeout(r, 0));
    expect(unhandled).not.toHaveBeenCalled();
    process.off('unhandledRejection', unhandled);
    await expect(withEarlyBody(async () => 'never')('m1')).rejects.toThrow('offline');
  });
});

import { describe, expect, it } from 'vitest';
import { runAlone } from './syncStatus';

describe('runAlone', () => {
  it('joins calls made while a run is going and starts again once it has ended, also after a failure', async () => {
    const slot: { current: Promise<void> | null } = { current: null };
    let started = 0;
    let finish: () => void = () => {};
    const work = () => {
      started += 1;
      return new Promise<void>((resolve) => (finish = resolve));
    };
    const first = runAlone(slot, work);
    const second = runAlone(slot, work);
    expect(second).toBe(first);
    expect(started).toBe(1);
    finish();
    await first;
    expect(slot.current).toBeNull();

    const failing = runAlone(slot, async () => {
      started += 1;
      throw new Error('offline');
    });
    await expect(failing).rejects.toThrow('offline');
    const third = runAlone(slot, work);
    expect(started).toBe(3);
    finish();
    await third;
  });
});

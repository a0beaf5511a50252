import { describe, expect, it } from 'vitest';
import { firstFrameRows, keptLeadingRows, MARGIN_ROWS, MIN_LEFT_OUT, reachBelowKept, ROW_COUNTED_PX, ROW_MIN_PX, rowRuns, rowsWithin } from './rowDrawing';

const ids = (n: number, prefix = 'c') => Array.from({ length: n }, (_, i) => `${prefix}${i}`);
const drawnIndices = (shown: boolean[] | null, n: number) =>
  shown === null ? 'all' : Array.from({ length: n }, (_, i) => i).filter((i) => shown[i]);

describe('rowsWithin', () => {
  it.each([
    ['an empty view reaches only the margin', 0, MARGIN_ROWS],
    ['a view of exactly ten shortest rows', 10 * ROW_MIN_PX, 10 + MARGIN_ROWS],
    ['a part of a row counts as a row', 10 * ROW_MIN_PX + 1, 11 + MARGIN_ROWS],
    ['a window 900 pixels tall', 900, 15 + MARGIN_ROWS],
    ['an unmeasured view', Number.NaN, MARGIN_ROWS],
    ['a negative bottom', -5, MARGIN_ROWS],
  ])('%s', (_name, bottom, expected) => {
    expect(rowsWithin(bottom)).toBe(expected);
  });

  it('never counts fewer rows than the tallest view of shortest rows could show', () => {
    for (let bottom = 0; bottom < 3000; bottom += 37) expect(rowsWithin(bottom) * ROW_MIN_PX).toBeGreaterThanOrEqual(bottom);
  });
});

describe('keptLeadingRows', () => {
  it.each([
    ['a page added below keeps every row', ids(100), [...ids(100), ...ids(100, 'n')], 100],
    ['the same list keeps every row', ids(30), ids(30), 30],
    ['a row added on top keeps none', ids(30), ['new', ...ids(30)], 0],
    ['a row gone from the middle keeps those above it', ids(30), ids(30).filter((id) => id !== 'c12'), 12],
    ['a shorter list keeps its rows that stayed', ids(30), ids(10), 10],
    ['another list keeps none', ids(30), ids(30, 'x'), 0],
    ['nothing before keeps none', [], ids(30), 0],
  ])('%s', (_name, before, after, expected) => {
    expect(keptLeadingRows(before, after)).toBe(expected);
  });
});

describe('reachBelowKept', () => {
  it.each([
    ['the view ends at the last kept row: only the margin below it', 100, 0, 100 + MARGIN_ROWS],
    ['the view ends above the last kept row', 100, -400, 100 + MARGIN_ROWS],
    ['the view reaches three shortest rows below', 100, 3 * ROW_MIN_PX, 103 + MARGIN_ROWS],
    ['nothing kept: as from the list top', 0, 900, rowsWithin(900)],
  ])('%s', (_name, kept, below, expected) => {
    expect(reachBelowKept(kept, below)).toBe(expected);
  });

  it('a page scrolled in at the bottom of a long list draws a few of its rows first, not every row the list top would reach', () => {
    const before = ids(300);
    const after = [...before, ...ids(100, 'n')];
    // Scrolled to the bottom: the view ends at the loader, a little below the last row.
    const viewBottom = 300 * ROW_COUNTED_PX + 40;
    const fromTop = firstFrameRows(after, new Set(before), rowsWithin(viewBottom));
    const fromKept = firstFrameRows(after, new Set(before), reachBelowKept(keptLeadingRows(before, after), 40));
    expect(fromTop).toBeNull();
    expect(drawnIndices(fromKept, 400)).toEqual(Array.from({ length: 301 + MARGIN_ROWS }, (_, i) => i));
  });
});

describe('firstFrameRows', () => {
  it('a list shown for the first time draws the rows within reach first', () => {
    expect(drawnIndices(firstFrameRows(ids(100), new Set(), 20), 100)).toEqual(ids(20).map((_, i) => i));
  });

  it('rows drawn before stay drawn wherever they now are, so their elements and focus are kept', () => {
    const before = new Set(['c50', 'c99', 'gone']);
    const shown = firstFrameRows(ids(100), before, 10);
    expect(drawnIndices(shown, 100)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 50, 99]);
  });

  it('a page added below the drawn rows draws the drawn rows and the new ones within reach', () => {
    const first = ids(100);
    const shown = firstFrameRows([...first, ...ids(100, 'n')], new Set(first), 130);
    expect(drawnIndices(shown, 200)).toEqual(Array.from({ length: 130 }, (_, i) => i));
  });

  it.each([
    ['the same list again', ids(100), new Set(ids(100)), 20],
    ['a short list', ids(MIN_LEFT_OUT + 5), new Set<string>(), 6],
    ['one row more on top', ['new', ...ids(100)], new Set(ids(100)), 20],
    ['a list within reach', ids(30), new Set<string>(), 30],
    ['an empty list', [], new Set<string>(), 20],
  ])('draws every row at once when few would be left out: %s', (_name, list, before, reach) => {
    expect(firstFrameRows(list, before, reach)).toBeNull();
  });

  it('leaves rows out only from MIN_LEFT_OUT on', () => {
    expect(firstFrameRows(ids(10 + MIN_LEFT_OUT - 1), new Set(), 10)).toBeNull();
    expect(firstFrameRows(ids(10 + MIN_LEFT_OUT), new Set(), 10)).not.toBeNull();
  });
});

describe('rowRuns', () => {
  it.each([
    ['no rows', 0, null, []],
    ['every row drawn', 3, null, [{ drawn: true, from: 0, to: 3 }]],
    ['a head drawn, a tail left out', 5, [true, true, false, false, false],
      [{ drawn: true, from: 0, to: 2 }, { drawn: false, from: 2, to: 5 }]],
    ['a drawn row among left-out ones', 6, [true, false, false, true, false, false],
      [{ drawn: true, from: 0, to: 1 }, { drawn: false, from: 1, to: 3 }, { drawn: true, from: 3, to: 4 }, { drawn: false, from: 4, to: 6 }]],
  ])('%s', (_name, count, shown, expected) => {
    expect(rowRuns(count, shown)).toEqual(expected);
  });

  it('covers every row once, in order', () => {
    const shown = Array.from({ length: 57 }, (_, i) => i % 7 < 3);
    const runs = rowRuns(57, shown);
    expect(runs[0].from).toBe(0);
    expect(runs[runs.length - 1].to).toBe(57);
    runs.forEach((r, k) => {
      if (k > 0) expect(r.from).toBe(runs[k - 1].to);
      for (let i = r.from; i < r.to; i++) expect(shown[i]).toBe(r.drawn);
    });
  });
});

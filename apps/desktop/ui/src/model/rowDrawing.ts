// Which rows of a changed list are drawn in the frame that first shows it. A hundred new rows take a
// frame several times longer than the few that can be in view, so a list that changed by many rows
// draws the rows up to the bottom of the view (and a margin) at once, and the others in the next frame;
// until then each left-out row's place is held at the height an off-screen row counts, so the scroll bar
// and what is in view stay as they will be.

/** The least a row can be tall (no preview line): dividing by it never counts too few rows into view. */
export const ROW_MIN_PX = 60;
/** What an off-screen row counts, its rule included, as the list's style lays it out. */
export const ROW_COUNTED_PX = 76;
/** Rows drawn beyond the bottom of the view in the first frame. */
export const MARGIN_ROWS = 5;
/** Leaving out fewer rows than this is not worth a second frame. */
export const MIN_LEFT_OUT = 20;

/** How many leading rows may reach into the list's view, down to `bottomPx` below the list's top, with the margin. */
export function rowsWithin(bottomPx: number): number {
  if (!Number.isFinite(bottomPx) || bottomPx < 0) return MARGIN_ROWS;
  return Math.ceil(bottomPx / ROW_MIN_PX) + MARGIN_ROWS;
}

/** How many leading rows of `ids` are the leading rows of `before`, in the same places (a page added below keeps them all). */
export function keptLeadingRows(before: readonly string[], ids: readonly string[]): number {
  const n = Math.min(before.length, ids.length);
  let i = 0;
  while (i < n && before[i] === ids[i]) i++;
  return i;
}

/**
 * The leading rows within reach when the first `kept` rows are laid out already and the view reaches
 * `belowPx` below the last of them: those rows, the rows that fit below, and the margin. Counting the
 * laid-out rows as they are, not at the shortest height, keeps a page scrolled in at the bottom from
 * drawing rows far below the view in the first frame.
 */
export function reachBelowKept(kept: number, belowPx: number): number {
  return kept + rowsWithin(belowPx);
}

/**
 * Per row, whether the first frame draws it: every row drawn before stays drawn (its element, focus and
 * place are kept), and of the others those among the first `reach`. Null when every row is drawn at once.
 */
export function firstFrameRows(ids: readonly string[], drawn: ReadonlySet<string>, reach: number): boolean[] | null {
  const shown = ids.map((id, i) => i < reach || drawn.has(id));
  const leftOut = shown.reduce((n, s) => (s ? n : n + 1), 0);
  return leftOut < MIN_LEFT_OUT ? null : shown;
}

/** The list as drawn: runs of drawn rows (indices from, to excluded) and runs of rows left out. */
export interface RowRun {
  drawn: boolean;
  from: number;
  to: number;
}

export function rowRuns(count: number, shown: readonly boolean[] | null): RowRun[] {
  if (count === 0) return [];
  if (!shown) return [{ drawn: true, from: 0, to: count }];
  const runs: RowRun[] = [];
  for (let i = 0; i < count; ) {
    const drawn = shown[i] !== false;
    let j = i + 1;
    while (j < count && (shown[j] !== false) === drawn) j++;
    runs.push({ drawn, from: i, to: j });
    i = j;
  }
  return runs;
}

// Keyboard movement between the settings tabs and the search filter over rows.

// The tab to focus after `key` on tab `index` of `count`, or null for other keys.
export function nextTabIndex(index: number, key: string, count: number): number | null {
  if (count <= 0) return null;
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (index + 1) % count;
    case 'ArrowLeft':
    case 'ArrowUp':
      return (index - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

export interface SearchRow {
  panel: string;
  text: string;
}

// Indexes of rows whose panel title or row text contains every word of the query.
export function matchingRows(rows: readonly SearchRow[], query: string): number[] {
  const words = query.trim().toLocaleLowerCase().split(/\s+/).filter(Boolean);
  return rows
    .map((row, i) => ({ i, hay: `${row.panel} ${row.text}`.toLocaleLowerCase() }))
    .filter(({ hay }) => words.every((w) => hay.includes(w)))
    .map(({ i }) => i);
}

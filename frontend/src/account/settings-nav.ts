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

const UPDATE_WORDS = [
  'checking',
  'current',
  'not-published',
  'check-error',
  'preparing',
  'downloading',
  'download-error',
  'installing',
  'install-error',
  'deferred',
  'error',
];
const BUSY_WORDS = new Set(['checking', 'preparing', 'downloading', 'installing']);

// The text key for an "app:update-status" word: none for "idle", the check-error text for words
// this page does not know.
export function updateStatusKey(word: unknown): string | null {
  if (word === 'idle') return null;
  const known = typeof word === 'string' && UPDATE_WORDS.includes(word) ? word : 'check-error';
  return `update_status_${known.replace(/-/g, '_')}`;
}

export function updateStatusBusy(word: unknown): boolean {
  return typeof word === 'string' && BUSY_WORDS.has(word);
}

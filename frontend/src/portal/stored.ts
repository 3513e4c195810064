// Reads and writes of the page's key-value storage that never throw: storage can be full, disabled
// or refused by the engine, and none of that may break the university access.
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// The stored value, or null when there is none or the storage refuses the read.
export function readStored(storage: KeyValueStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

// Stores the value; a refusal is logged, naming `what` was stored ("the university selection").
export function writeStored(storage: KeyValueStorage, key: string, value: string, what: string): void {
  try {
    storage.setItem(key, value);
  } catch (err) {
    console.warn(`storing ${what} failed`, err);
  }
}

export function removeStored(storage: KeyValueStorage, key: string): void {
  try {
    storage.removeItem(key);
  } catch {
    // nothing stored to remove
  }
}

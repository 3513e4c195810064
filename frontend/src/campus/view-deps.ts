// What the grade, ECTS and exam views need from the rest of the page, handed in by the caller.
import type { Language } from '../i18n';
import type { StudyStore } from '../study/store';

export type CampusStore = Pick<StudyStore, 'owner' | 'read' | 'token' | 'write' | 'subscribe'>;

export interface CampusViewDeps {
  store: CampusStore;
  language: () => Language;
  // Account id and university id of the moment; a dialog stops saving once this changes.
  context: () => string;
  now?: () => number;
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

// The confirmation page after a successful plan. The native side delivers an HTML document; the
// page reads a few named values from it (never showing its markup) and writes a page of its own
// into the sandboxed frame.
import { textIn, type Language } from '../i18n';

export interface ResultPayload {
  waitlisted: boolean;
  // Course numbers of confirmed waiting-list entries (none, one or two).
  waitlistedLvs: string[];
  course: string | null;
  started: string | null;
  confirmedAt: string | null;
}

const MAX_WAITLIST_TEXT = 64;

// The waiting-list numbers of the body attribute: a JSON list of at most two numbers of 1 to 10
// digits (duplicates removed). Anything else counts as none.
export function readWaitlistedLvs(value: string | null): string[] {
  if (!value || value.length > MAX_WAITLIST_TEXT) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed) || parsed.length > 2) return [];
  const out: string[] = [];
  for (const item of parsed) {
    const s = typeof item === 'number' && Number.isSafeInteger(item) && item >= 0 ? String(item) : item;
    if (typeof s !== 'string' || !/^\d{1,10}$/.test(s)) return [];
    if (!out.includes(s)) out.push(s);
  }
  return out;
}

const LABELS: ReadonlyArray<[keyof Pick<ResultPayload, 'course' | 'started' | 'confirmedAt'>, readonly string[]]> = [
  ['course', ['kurs', 'course']],
  ['started', ['anmeldung gestartet']],
  ['confirmedAt', ['bestätigung erhalten', 'zeitstempel', 'timestamp']],
];

const clean = (s: string | null | undefined) => (s ?? '').replace(/\s+/g, ' ').trim();

// Reads the named values of the native result document.
export function readResultPayload(payload: unknown): ResultPayload {
  const result: ResultPayload = { waitlisted: false, waitlistedLvs: [], course: null, started: null, confirmedAt: null };
  if (typeof payload !== 'string' || payload === '') return result;
  const doc = new DOMParser().parseFromString(payload, 'text/html');
  const body = doc.body;
  if (!body) return result;
  result.waitlisted = body.getAttribute('data-enrollment-outcome') === 'waitlisted';
  result.waitlistedLvs = readWaitlistedLvs(body.getAttribute('data-waitlisted-lvs'));
  for (const row of Array.from(doc.querySelectorAll('.row'))) {
    const label = clean(row.querySelector('.label')?.textContent)
      .replace(/:$/, '')
      .toLocaleLowerCase('de');
    const value = clean(row.querySelector('.value')?.textContent);
    if (!label || !value) continue;
    for (const [field, names] of LABELS) {
      if (names.includes(label) && result[field] === null) result[field] = value;
    }
  }
  return result;
}

export function escapeHtml(value: string): string {
  return value.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

// The frame's document allows nothing but inline styles.
export const CONFIRMATION_CSP = "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";

const STYLE = `
body{margin:0;padding:20px;font:15px/1.5 system-ui,sans-serif;color:#1d2330;background:#f7f8fb}
h1{font-size:20px;margin:0 0 4px} p{margin:0 0 14px}
h1::before{content:'\\2713  ';color:#1f8a4c}
.waitlist h1::before{content:'';display:inline-block;width:10px;height:10px;margin-right:10px;border-radius:50%;background:#d48a00;vertical-align:middle}
h2{font-size:15px;margin:18px 0 6px} dl{margin:0;display:grid;grid-template-columns:max-content 1fr;gap:4px 16px}
dt{color:#5a6275} dd{margin:0;font-weight:600} .note{margin-top:16px;font-size:13px;color:#5a6275}`;

// The confirmation page in one language, from the values read out of the payload.
export function buildConfirmationPage(result: ResultPayload, lang: Language): string {
  const t = (key: string) => escapeHtml(textIn(lang, key) ?? key);
  const both = result.waitlisted && result.waitlistedLvs.length === 2;
  const [title, text] = !result.waitlisted
    ? ['plan_success_title', 'plan_success_text']
    : both
      ? ['plan_waitlists_title', 'plan_waitlists_text']
      : ['plan_waitlist_title', 'plan_waitlist_text'];
  const course = result.waitlisted && result.waitlistedLvs.length > 0 ? result.waitlistedLvs.join(', ') : result.course;
  const rows: string[] = [];
  if (course) rows.push(`<dt>${t(both ? 'plan_row_courses' : 'plan_row_course')}</dt><dd>${escapeHtml(course)}</dd>`);
  if (result.started) rows.push(`<dt>${t('plan_row_started')}</dt><dd>${escapeHtml(result.started)}</dd>`);
  rows.push(
    `<dt>${t('plan_row_confirmed')}</dt><dd>${result.confirmedAt ? escapeHtml(result.confirmedAt) : t('plan_details_elsewhere')}</dd>`,
  );
  return [
    '<!DOCTYPE html>',
    `<html lang="${lang}"><head><meta charset="utf-8">`,
    `<meta http-equiv="Content-Security-Policy" content="${CONFIRMATION_CSP}">`,
    `<style>${STYLE}</style></head>`,
    `<body class="${result.waitlisted ? 'waitlist' : 'success'}">`,
    `<h1>${t(title)}</h1><p>${t(text)}</p>`,
    `<h2>${t('plan_details')}</h2><dl>${rows.join('')}</dl>`,
    `<p class="note">${t('plan_confirm_note')}</p>`,
    '</body></html>',
  ].join('');
}

// Shows the page in the frame: no scripts, no forms, nothing from the payload but text.
export function showConfirmationPage(frame: HTMLIFrameElement, html: string): void {
  frame.setAttribute('sandbox', '');
  frame.removeAttribute('src');
  frame.srcdoc = html;
}

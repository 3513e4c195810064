// The activity log (status-log): one line per message with time, type label and text.
import { onNativeEvent } from './bridge';
import { currentLanguage, onLanguageChange, translate, type TextParams } from './i18n';

export type LogType = 'info' | 'success' | 'warning' | 'error';
export type LogMessage = string | { code: string; params?: TextParams };

const TYPES: readonly LogType[] = ['info', 'success', 'warning', 'error'];

const TECHNICAL: readonly RegExp[] = [
  /failed to fetch/i,
  /fetch failed/i,
  /networkerror/i,
  /network request failed/i,
  /load failed/i,
  /timeout/i,
  /timed out/i,
  /aborterror/i,
  /aborted/i,
  /PGRST\d+/i,
  /SQLSTATE/i,
  /HTTP\s+\d{3}/i,
  /unexpected token/i,
  /JSON\s*(parse|parsing|error)/i,
  /TypeError/i,
  /cannot read propert/i,
  /connection refused/i,
  /ECONN/i,
  /ENOTFOUND/i,
];

// True for texts a student should not see as they are (empty, or naming a technical failure).
export function looksTechnical(text: string): boolean {
  if (text.trim() === '') return true;
  return TECHNICAL.some((re) => re.test(text));
}

export function normaliseType(type: unknown): LogType {
  return TYPES.includes(type as LogType) ? (type as LogType) : 'info';
}

export function typeLabel(type: LogType): string {
  return translate(`log_type_${type}`);
}

// Maps a native message text to a message code; feature modules install their table.
type TextMapper = (text: string) => { code: string; params?: TextParams } | null;
let textMapper: TextMapper | null = null;
export function setLogTextMapper(mapper: TextMapper | null): void {
  textMapper = mapper;
}

// The text a line shows for `message` in the current language.
export function renderMessage(message: LogMessage): string {
  let text: string;
  if (typeof message === 'string') {
    const mapped = textMapper?.(message) ?? null;
    text = mapped ? translate(mapped.code, mapped.params) : message;
  } else {
    text = translate(message.code, message.params);
  }
  return looksTechnical(text) ? translate('log_generic_connection') : text;
}

// The message code a line shows (its own, or the one its text maps to), or null.
export function messageCode(message: LogMessage): string | null {
  if (typeof message !== 'string') return message.code;
  return textMapper?.(message)?.code ?? null;
}

interface Line {
  element: HTMLLIElement;
  message: LogMessage;
  type: LogType;
  at: Date;
}
const lines: Line[] = [];

function list(): HTMLElement | null {
  return document.getElementById('status-log');
}

function fill(line: Line): void {
  const locale = currentLanguage() === 'de' ? 'de-DE' : 'en-GB';
  const time = document.createElement('time');
  time.className = 'log-time';
  time.dateTime = line.at.toISOString();
  time.textContent = line.at.toLocaleTimeString(locale);
  const label = document.createElement('span');
  label.className = 'log-label';
  label.textContent = typeLabel(line.type);
  const text = document.createElement('span');
  text.className = 'log-text';
  text.textContent = renderMessage(line.message);
  line.element.replaceChildren(time, label, text);
  const code = messageCode(line.message);
  if (code) line.element.dataset.code = code;
  else delete line.element.dataset.code;
}

function syncEmptyState(): void {
  const host = list();
  if (host) host.classList.toggle('is-empty', lines.length === 0);
}

// Appends a line to the activity log.
export function logActivity(message: LogMessage, type: LogType = 'info'): void {
  const host = list();
  if (!host) return;
  const t = normaliseType(type);
  const element = document.createElement('li');
  element.className = `log-line log-${t} is-entering`;
  const line: Line = { element, message, type: t, at: new Date() };
  fill(line);
  lines.push(line);
  host.appendChild(element);
  syncEmptyState();
  host.scrollTop = host.scrollHeight;
  requestAnimationFrame(() => element.classList.remove('is-entering'));
}

// Fades all lines out, 35 ms apart, and removes them.
export function clearActivityLog(): Promise<void> {
  const current = lines.splice(0, lines.length);
  const done = current.map(
    (line, i) =>
      new Promise<void>((resolve) => {
        setTimeout(() => {
          line.element.classList.add('is-leaving');
          setTimeout(() => {
            line.element.remove();
            resolve();
          }, 160);
        }, i * 35);
      }),
  );
  return Promise.all(done).then(syncEmptyState);
}

function fromNative(payload: unknown): void {
  if (!payload || typeof payload !== 'object') return;
  const p = payload as { message?: unknown; type?: unknown };
  const message = typeof p.message === 'string' ? p.message : '';
  logActivity(message, normaliseType(p.type));
}

let started = false;
export function initActivityLog(): void {
  if (started) return;
  started = true;
  onNativeEvent('log', fromNative);
  onLanguageChange(() => lines.forEach(fill));
  document.getElementById('btn-clear-log')?.addEventListener('click', () => {
    void clearActivityLog();
  });
  syncEmptyState();
}

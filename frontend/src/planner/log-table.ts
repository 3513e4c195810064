// Maps the native side's English log lines to message codes, so the activity log can show them in
// the student's language. The rules are tried in order; the first match wins.
import type { LogType } from '../activity-log';
import type { LogCode } from './texts';

export interface LogCodeMatch {
  code: LogCode;
  params?: Record<string, string>;
}

type Rule = (line: string, lower: string) => LogCodeMatch | null | false;

// True when every fragment occurs in order (each after the end of the previous one).
function inOrder(lower: string, ...fragments: string[]): boolean {
  let from = 0;
  for (const fragment of fragments) {
    const at = lower.indexOf(fragment, from);
    if (at < 0) return false;
    from = at + fragment.length;
  }
  return true;
}

const any = (lower: string, fragments: readonly string[]) => fragments.some((f) => lower.includes(f));
const when = (test: boolean, code: LogCode): LogCodeMatch | null => (test ? { code } : null);

// The course named in a scheduling line, in English or German.
function scheduledCourse(line: string): string | null {
  const patterns = [
    /task created \(course:\s*([^)\s,]+)/i,
    /auftrag erstellt \((?:kurs|lv):\s*([^)\s,]+)/i,
    /enrollment for\s+(\S+?)\s+(?:is\s+)?scheduled/i,
    /anmeldung für\s+(\S+?)\s+(?:ist\s+)?geplant/i,
  ];
  for (const re of patterns) {
    const m = re.exec(line);
    if (m) return m[1];
  }
  return null;
}

const RULES: readonly Rule[] = [
  (line) =>
    when(line === 'Enrollment clock synchronized: ptb.' || line === 'Enrollment clock synchronized: paris.', 'clockAtomic'),
  (line) => when(line === 'Enrollment clock unavailable: using local system time.', 'clockLocal'),
  (_, l) => when(inOrder(l, 'could not refresh the selected course:', 'university login required'), 'loginExpired'),
  (_, l) => when(any(l, ['refresh the course list before starting', 'could not refresh the selected course']), 'catalogChanged'),
  (_, l) => when(l.includes('registration for this course is closed'), 'registrationClosed'),
  (line, l) =>
    when(line === '' || line === '__app_ready__' || any(l, ['bento dashboard initialized', 'all systems go']), 'ready'),
  (_, l) => when(/^(welcome|willkommen)[,.]/.test(l), 'accountReady'),
  (_, l) =>
    when(
      any(l, ['account and local data', 'account and local traces', 'konto und lokale daten', 'konto und lokale spuren']),
      'accountDeleted',
    ),
  (_, l) => when(any(l, ['wait cancelled', 'abgebrochen']), 'cancelled'),
  (_, l) => when(l.includes('error while cancelling') || inOrder(l, 'cancel', 'failed'), 'cancelFailed'),
  (_, l) => when(any(l, ['not logged in', 'could not verify your account']), 'signedOut'),
  (line) => {
    const course = scheduledCourse(line);
    return course ? { code: 'scheduled', params: { course } } : null;
  },
  (_, l) => when(l.includes('system error'), 'startFailed'),
  (_, l) => when(inOrder(l, 'connection test:', 'ping') || l.includes('connection to your university works'), 'connectionOk'),
  (_, l) =>
    when(
      any(l, [
        'connection reachable',
        'session not yet active',
        'connect to the university portal first',
        'sign in to your university first',
        'master key',
        'no cookies found in database',
      ]),
      'connectionMissing',
    ),
  (_, l) =>
    when(
      any(l, ['connection failed', 'error during connection test', 'university is currently unavailable', 'heartbeat failed']),
      'connectionFailed',
    ),
  (_, l) =>
    when(
      any(l, [
        'target url or university portal',
        'portal url',
        'invalid url',
        'server validation failed',
        'invalid target',
        'failed to parse',
        'could not read the page',
        'following the register link failed',
        'internal error building form hint',
      ]),
      'pageReadFailed',
    ),
  (_, l) =>
    when(
      any(l, ['header parity', 'user-agent set', 'extracting native', 'session-cookies', 'successfully extracted and decrypted']),
      'loginPreparing',
    ),
  (_, l) => when(l.includes('waiting for successful login'), 'loginWaiting'),
  (_, l) => when(l.includes('login timed out'), 'loginTimedOut'),
  (_, l) => when(any(l, ['session found', 'cookies successfully injected']), 'loginReady'),
  (_, l) => when(l.includes('navigating to uni-portal'), 'openingUniversity'),
  (_, l) => when(l.includes('navigating to target page'), 'openingTarget'),
  (_, l) => when(inOrder(l, 'heartbeat:', 'success') || l.includes('connection remains active'), 'connectionKept'),
  (_, l) => when(any(l, ['rate limit', 'wait a moment before the next']), 'waitMoment'),
  (_, l) =>
    when(
      any(l, ['server: starting request', 'starting registration bot', 'reading your current registration list']),
      'preparingEnrollment',
    ),
  (_, l) => when(l.includes('course id is required'), 'lvRequired'),
  (_, l) => when(l.includes('course id not found on the target page'), 'lvNotFound'),
  (_, l) => when(l.includes('could not reach the target page'), 'targetUnreachable'),
  (_, l) => when(l.includes('could not parse start time'), 'missingPlan'),
  (_, l) => when(l.includes('please log in to the university portal now'), 'preflightLoginNeeded'),
  (_, l) => when(l.includes('please finish logging in'), 'midRunLoginWait'),
  (_, l) => when(l.includes('university login confirmed'), 'preflightLoginConfirmed'),
  (_, l) =>
    when(
      inOrder(l, 'armed.', 'keeping the university session ready') ||
        inOrder(l, 'armed.', 'waiting for scheduled enrollment opening') ||
        inOrder(l, 'waiting', 'polling for the registration') ||
        l.includes('waiting for the university page'),
      'waitingForStart',
    ),
  (_, l) =>
    when(
      any(l, [
        'could not read your registration list before the attempt',
        'could not reliably read your registration list',
        'could not establish a baseline registration list',
      ]),
      'baselineUnavailable',
    ),
  (_, l) => when(l.includes('polling for the registration'), 'watchingCourse'),
  (_, l) => when(l.includes('university session has expired'), 'loginExpired'),
  (_, l) => when(any(l, ['connection error', 'connection to the university page failed']), 'universityUnavailable'),
  (line) => {
    const m = /\bLV\s+(\d+)\s+capacity:\s*(\d+)\s*\/\s*(\d+)\s+free/i.exec(line);
    return m ? { code: 'capacity', params: { course: m[1], free: m[2], total: m[3] } } : null;
  },
  (_, l) => when(inOrder(l, 'registration form found', 'submitting'), 'submitting'),
  (_, l) => when(l.includes('registration confirmed by the university portal'), 'confirmed'),
  (_, l) =>
    when(
      any(l, ['no retry will be sent', 'stopping to avoid a duplicate registration']) || inOrder(l, 'result', 'unclear'),
      'uncertain',
    ),
  (_, l) => when(l.includes('submitting the registration failed'), 'submissionFailed'),
  (_, l) => when(l.includes('full or waitlisted'), 'courseFull'),
  (line) => {
    const m = /switch to prio-2 fallback lv \(\s*([^)\s]+)\s*\)/i.exec(line);
    return m ? { code: 'fallback', params: { course: m[1] } } : null;
  },
  (_, l) => when(inOrder(l, 'request sent', 'registration submitted'), 'submitted'),
  (_, l) => when(any(l, ['no registration form found', 'no registration confirmed']), 'notConfirmed'),
];

// The message code of a native log line, or null when no rule matches.
export function logCodeFor(text: string): LogCodeMatch | null {
  const line = typeof text === 'string' ? text.trim() : '';
  const lower = line.toLowerCase();
  for (const rule of RULES) {
    const match = rule(line, lower);
    if (match) return match;
  }
  return null;
}

const GENERIC: Record<LogType, LogCode> = {
  info: 'genericInfo',
  success: 'genericSuccess',
  warning: 'genericWarning',
  error: 'genericError',
};

// Like logCodeFor, with the generic code of the line's type for a line no rule knows.
export function logCodeOrGeneric(text: string, type: LogType): LogCodeMatch {
  return logCodeFor(text) ?? { code: GENERIC[type] ?? 'genericInfo' };
}

import { describe, expect, it } from 'vitest';
import { logCodeFor, logCodeOrGeneric } from './log-table';
import { LOG_CODE_TEXTS_DE, LOG_CODE_TEXTS_EN } from './texts';

describe('logCodeFor', () => {
  // Lines as the native side writes them, with the code each must show.
  it.each([
    ['Enrollment clock synchronized: ptb.', 'clockAtomic'],
    ['Enrollment clock synchronized: paris.', 'clockAtomic'],
    ['Enrollment clock unavailable: using local system time.', 'clockLocal'],
    ['Could not refresh the selected course: University login required', 'loginExpired'],
    ['Could not refresh the selected course: [x] Connection error: reset', 'catalogChanged'],
    ['Refresh the course list before starting.', 'catalogChanged'],
    ['Registration for this course is closed. Refresh the course list.', 'registrationClosed'],
    ['', 'ready'],
    ['__app_ready__', 'ready'],
    ['Bento dashboard initialized', 'ready'],
    ['Welcome, Anna.', 'accountReady'],
    ['Willkommen. Schön, dass du da bist', 'accountReady'],
    ['Your account and local data were deleted.', 'accountDeleted'],
    ['Wait cancelled.', 'cancelled'],
    ['Warten abgebrochen', 'cancelled'],
    ['Error while cancelling the plan', 'cancelFailed'],
    ['Cancel request failed', 'cancelFailed'],
    ['Could not verify your account. Please log in again.', 'signedOut'],
    ['System error while starting', 'startFailed'],
    ['Connection test: ping 42 ms', 'connectionOk'],
    ['No cookies found in database! (2 row(s) failed to scan/decrypt - possibly a master key mismatch)', 'connectionMissing'],
    ['Heartbeat failed!', 'connectionFailed'],
    ['Server validation failed: Invalid target URL.', 'pageReadFailed'],
    ['[Prio-1] Following the register link failed: bad href', 'pageReadFailed'],
    ['Header parity synchronized: User-Agent set.', 'loginPreparing'],
    ['Extracting native HttpOnly Session-Cookies...', 'loginPreparing'],
    ['Successfully extracted and decrypted 12 cookies.', 'loginPreparing'],
    ['Waiting for successful login...', 'loginWaiting'],
    ['Login timed out', 'loginTimedOut'],
    ['Session found', 'loginReady'],
    ['Navigating to uni-portal', 'openingUniversity'],
    ['Navigating to target page', 'openingTarget'],
    ['Heartbeat: Session kept alive successfully.', 'connectionKept'],
    ['Please wait a moment before the next request (Rate Limit).', 'waitMoment'],
    ['Server: Starting Request...', 'preparingEnrollment'],
    ['Starting registration bot for target time 2026-09-01 14:00:00', 'preparingEnrollment'],
    ['Course ID is required', 'lvRequired'],
    ['Course ID not found on the target page.', 'lvNotFound'],
    ['Could not reach the target page: timeout', 'targetUnreachable'],
    ['Could not parse start time', 'missingPlan'],
    ['Please log in to the university portal now - you have time before registration opens.', 'preflightLoginNeeded'],
    ['Please finish logging in - Tukko is waiting before trying again.', 'midRunLoginWait'],
    ['University login confirmed.', 'preflightLoginConfirmed'],
    ['Armed. Waiting for scheduled enrollment opening in 1m59s.', 'waitingForStart'],
    ['Armed. Keeping the university session ready.', 'waitingForStart'],
    ['Still waiting: polling for the registration to open', 'waitingForStart'],
    ['Could not establish a baseline registration list', 'baselineUnavailable'],
    ['Polling for the registration to open...', 'watchingCourse'],
    ['Your university session has expired - please log in again before starting.', 'loginExpired'],
    ['[Prio-1] Connection error: connection reset', 'universityUnavailable'],
    ['[Prio-1] Connection to the university page failed while refreshing.', 'universityUnavailable'],
    ['[Prio-1] Registration form found. Submitting...', 'submitting'],
    ['[Prio-1] Registration confirmed by the university portal.', 'confirmed'],
    ['[Prio-1] Registration was sent, but LPIS did not return a recognizable confirmation. No retry will be sent.', 'uncertain'],
    ['[Prio-1] The portal did not return a verifiable result after submit. Stopping to avoid a duplicate registration.', 'uncertain'],
    ['Result unclear – please check the portal', 'uncertain'],
    ['Submitting the registration failed', 'submissionFailed'],
    ['[Prio-1] Course appears FULL or WAITLISTED. Checking Prio-2 fallback...', 'courseFull'],
    ['Request sent, registration submitted', 'submitted'],
    ['No registration form found even after multiple attempts. Is registration open?', 'notConfirmed'],
    ['No confirmation before the 2m0s retry deadline (9 attempts).', null],
    ['Planning was cancelled by user.', null],
  ])('%j -> %s', (line, code) => {
    expect(logCodeFor(line)?.code ?? null).toBe(code);
  });

  it.each([
    ['Task created (Course: 5141)', 'scheduled', { course: '5141' }],
    ['Enrollment for 5141 scheduled.', 'scheduled', { course: '5141' }],
    ['Anmeldung für 5142 geplant.', 'scheduled', { course: '5142' }],
    ['[Prio-1] LV 5141 capacity: 0/30 free.', 'capacity', { course: '5141', free: '0', total: '30' }],
    ['Executing instant switch to Prio-2 Fallback LV (5142)...', 'fallback', { course: '5142' }],
  ])('%j carries its values', (line, code, params) => {
    expect(logCodeFor(line)).toEqual({ code, params });
  });

  it('falls back to the generic code of the line type', () => {
    expect(logCodeOrGeneric('Platz gesichert', 'success')).toEqual({ code: 'genericSuccess' });
    expect(logCodeOrGeneric('Something odd', 'error')).toEqual({ code: 'genericError' });
    expect(logCodeOrGeneric('Wait cancelled.', 'error')).toEqual({ code: 'cancelled' });
  });

  it('has a text in both languages for every code it returns', () => {
    expect(Object.keys(LOG_CODE_TEXTS_EN).sort()).toEqual(Object.keys(LOG_CODE_TEXTS_DE).sort());
    expect(LOG_CODE_TEXTS_DE.clockAtomic).toBe('Zeitabgleich abgeschlossen.');
    expect(LOG_CODE_TEXTS_EN.scheduled).toBe('Enrollment for {course} is scheduled.');
  });
});

// Texts of the calendar card and of the calendar entries it builds.

export const CALENDAR_TEXTS_DE: Record<string, string> = {
  calendar_ics_summary: 'Anmeldestart LV {number} · {title}',
  calendar_ics_main: 'Haupt-LV: {number} · {title} ({semester})',
  calendar_ics_backup: 'Ersatz-LV: {number} · {title} ({semester})',
  calendar_ics_open_app: 'Tavolenda öffnen und die LV-Anmeldung vorbereiten.',
  calendar_ics_notice:
    'Dieser Kalendereintrag startet keine Anmeldung. Erinnerungen werden von deiner Kalender-App gesteuert.',
  calendar_reminder_1440: '1 Tag',
  calendar_reminder_60: '1 Std',
  calendar_reminder_15: '15 Min',
  calendar_reminder_5: '5 Min',
  calendar_reminder_and: 'und',
  calendar_reminder_summary: 'Erinnerung {list} vorher',
  calendar_reminder_none: 'Ohne Erinnerung.',
  calendar_err_cancelled: 'Kalenderverbindung abgebrochen. Du kannst sie erneut starten.',
  calendar_err_expired: 'Freigabe abgelaufen.',
  calendar_err_cloud: 'Kalenderkonto einrichten.',
  calendar_err_native_permission: 'Kein Kalenderzugriff mehr.',
  calendar_err_setup: 'Die Kalenderverbindung ist in diesem Build noch nicht vollständig eingerichtet.',
  calendar_err_unavailable:
    'Der Kalenderanbieter konnte die Anmeldung gerade nicht abschließen. Bitte warte kurz und verbinde den Kalender erneut.',
  calendar_err_sync: 'Abgleich nicht möglich. Bitte erneut versuchen.',
  calendar_err_connect: 'Verbindung nicht möglich. Bitte erneut versuchen.',
  calendar_action_settings: 'Systemeinstellungen öffnen',
  calendar_action_reconnect: 'Neu verbinden',
};

export const CALENDAR_TEXTS_EN: Record<string, string> = {
  calendar_ics_summary: 'Enrollment opens: {number} · {title}',
  calendar_ics_main: 'Main course: {number} · {title} ({semester})',
  calendar_ics_backup: 'Backup course: {number} · {title} ({semester})',
  calendar_ics_open_app: 'Open Tavolenda and prepare your course enrollment.',
  calendar_ics_notice: 'This calendar entry does not start an enrollment. Your calendar app controls reminders.',
  calendar_reminder_1440: '1 day',
  calendar_reminder_60: '1 hr',
  calendar_reminder_15: '15 min',
  calendar_reminder_5: '5 min',
  calendar_reminder_and: 'and',
  calendar_reminder_summary: 'Reminder {list} before',
  calendar_reminder_none: 'No reminder.',
  calendar_err_cancelled: 'Calendar connection cancelled. You can start it again.',
  calendar_err_expired: 'Access expired.',
  calendar_err_cloud: 'Set up your calendar account.',
  calendar_err_native_permission: 'No calendar access any more.',
  calendar_err_setup: 'The calendar connection is not fully set up in this build yet.',
  calendar_err_unavailable:
    'The calendar provider could not complete the sign-in just now. Please wait a moment and connect the calendar again.',
  calendar_err_sync: 'Sync not possible. Please try again.',
  calendar_err_connect: 'Connection not possible. Please try again.',
  calendar_action_settings: 'Open system settings',
  calendar_action_reconnect: 'Reconnect',
};

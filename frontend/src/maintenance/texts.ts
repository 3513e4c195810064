// Texts of the maintenance banner and cover (German and English, same keys).

export const MAINTENANCE_TEXTS_DE: Record<string, string> = {
  maintenance_active_title: 'Tavolenda wird gerade gewartet',
  maintenance_active_text: 'Wir sind bald wieder für dich da. Deine Daten bleiben erhalten.',
  maintenance_until: 'Voraussichtlich bis {time}',
  maintenance_scheduled_title: 'Wartung geplant',
  maintenance_scheduled_at: 'Ab {time}',
  maintenance_unknown_title: 'Wartungsstatus unbekannt',
  maintenance_unknown_text: 'Der Wartungsstatus kann gerade nicht geprüft werden. Prüfe deine Verbindung; Anmeldungen können blockiert sein.',
  maintenance_dismiss: 'Ausblenden',
};

export const MAINTENANCE_TEXTS_EN: Record<string, string> = {
  maintenance_active_title: 'Tavolenda is under maintenance',
  maintenance_active_text: 'We will be back for you soon. Your data is kept safe.',
  maintenance_until: 'Expected until {time}',
  maintenance_scheduled_title: 'Maintenance scheduled',
  maintenance_scheduled_at: 'From {time}',
  maintenance_unknown_title: 'Maintenance status unknown',
  maintenance_unknown_text: 'The maintenance status cannot be checked right now. Check your connection; registrations may be blocked.',
  maintenance_dismiss: 'Dismiss',
};

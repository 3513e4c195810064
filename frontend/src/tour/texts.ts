// Texts of the onboarding tour (German and English, same keys).

export const TOUR_TEXTS_DE: Record<string, string> = {
  tour_label: 'Einführung',
  tour_step_of: 'Schritt {step} von {total}',
  tour_next: 'Weiter',
  tour_back: 'Zurück',
  tour_done: 'Fertig',
  tour_skip: 'Einführung beenden',
  tour_university_title: 'Deine Uni-Verbindung',
  tour_university_text: 'Melde dich hier einmal bei deiner Universität an. Tavolenda nutzt diese Sitzung für Kurse, Noten und die Anmeldung.',
  tour_course_title: 'Dein Wunschkurs',
  tour_course_text: 'Wähle den Kurs, für den du dich anmelden willst, und auf Wunsch einen Ausweichkurs.',
  tour_timing_title: 'Der Anmeldestart',
  tour_timing_text: 'Trage ein, wann die Anmeldung öffnet. Tavolenda wartet und meldet dich genau dann an.',
  tour_log_title: 'Was gerade passiert',
  tour_log_text: 'Hier siehst du jeden Schritt, den Tavolenda für dich erledigt.',
  tour_settings_title: 'Einstellungen',
  tour_settings_text: 'Sprache, Töne, dein Konto und diese Einführung findest du in den Einstellungen.',
};

export const TOUR_TEXTS_EN: Record<string, string> = {
  tour_label: 'Introduction',
  tour_step_of: 'Step {step} of {total}',
  tour_next: 'Next',
  tour_back: 'Back',
  tour_done: 'Done',
  tour_skip: 'End introduction',
  tour_university_title: 'Your university connection',
  tour_university_text: 'Sign in to your university here once. Tavolenda uses this session for courses, grades and registration.',
  tour_course_title: 'Your course',
  tour_course_text: 'Choose the course you want to register for and, if you like, a backup course.',
  tour_timing_title: 'When registration opens',
  tour_timing_text: 'Enter when registration opens. Tavolenda waits and registers you right at that moment.',
  tour_log_title: 'What is happening',
  tour_log_text: 'Here you see every step Tavolenda takes for you.',
  tour_settings_title: 'Settings',
  tour_settings_text: 'Language, tones, your account and this introduction are in the settings.',
};

// Texts of the card for being notified when the student's university becomes supported.

export const NOTIFY_TEXTS_DE: Record<string, string> = {
  notify_button: 'Benachrichtige mich, wenn meine Universität unterstützt wird',
  notify_text: 'Wir sagen dir Bescheid, sobald die automatische Anmeldung für deine Universität bereit ist.',
  notify_subscribed: 'Erledigt: Wir melden uns, sobald {name} unterstützt wird.',
  notify_cancel: 'Doch nicht benachrichtigen',
  notify_failed: 'Dein Wunsch konnte gerade nicht gespeichert werden. Bitte versuche es erneut.',
  notify_read_failed: 'Dein gespeicherter Wunsch konnte gerade nicht geladen werden.',
};

export const NOTIFY_TEXTS_EN: Record<string, string> = {
  notify_button: 'Notify me when my university is supported',
  notify_text: 'We will let you know as soon as automatic enrollment is ready for your university.',
  notify_subscribed: 'Done: we will get in touch as soon as {name} is supported.',
  notify_cancel: 'Do not notify me after all',
  notify_failed: 'Your wish could not be saved right now. Please try again.',
  notify_read_failed: 'Your saved wish could not be loaded right now.',
};

// Texts of the course catalog.
export const CATALOG_TEXTS_DE = {
  catalog_refresh: 'Kursliste aktualisieren',
  catalog_loading: 'Lehrveranstaltungen werden aus LPIS geladen …',
  catalog_login_required: 'Nach der WU-Anmeldung werden deine Lehrveranstaltungen geladen.',
  catalog_failed: 'Lehrveranstaltungen konnten gerade nicht aktualisiert werden. Wir versuchen es automatisch erneut.',
  catalog_added: '{count} LVs hinzugefügt.',
  catalog_loaded_partial: '{count} Lehrveranstaltungen geladen; weitere konnten diesmal nicht geprüft werden.',
  catalog_as_of: 'Stand: {time} (Wien).',
  catalog_none_found: 'Keine anmeldbaren Lehrveranstaltungen gefunden.',
};

export const CATALOG_TEXTS_EN: typeof CATALOG_TEXTS_DE = {
  catalog_refresh: 'Refresh course list',
  catalog_loading: 'Loading courses from LPIS …',
  catalog_login_required: 'Your courses will load after you sign in to WU.',
  catalog_failed: 'Courses could not be refreshed right now. We will retry automatically.',
  catalog_added: '{count} courses added.',
  catalog_loaded_partial: '{count} courses loaded; some more could not be checked this time.',
  catalog_as_of: 'As of {time} (Vienna).',
  catalog_none_found: 'No enrollable courses were found.',
};

// The date picker on the planner's start date: German day and month names, "yyyy-MM-dd", Monday
// first, closing on selection and by its "Schließen" button. The picker raises `change` on the
// field for every selection.
import flatpickr from 'flatpickr';
import { German } from 'flatpickr/dist/l10n/de.js';
import 'flatpickr/dist/flatpickr.min.css';
import type { Instance } from 'flatpickr/dist/types/instance';

export const START_DATE_ID = 'start-date';

type PickerInput = HTMLInputElement & { _flatpickr?: Instance };

// Puts the picker on `start-date` when the field exists (once); returns the picker or null.
export function attachStartDatePicker(doc: Document = document): Instance | null {
  const input = doc.getElementById(START_DATE_ID) as PickerInput | null;
  if (!input || !(input instanceof HTMLInputElement)) return null;
  if (input._flatpickr) return input._flatpickr;
  const picker = flatpickr(input, {
    locale: { ...German, firstDayOfWeek: 1 },
    dateFormat: 'Y-m-d',
    allowInput: true,
    closeOnSelect: true,
    disableMobile: true,
    onReady: [
      (_dates, _text, instance) => {
        const close = doc.createElement('button');
        close.type = 'button';
        close.className = 'date-picker-close';
        close.textContent = 'Schließen';
        close.addEventListener('click', () => instance.close());
        instance.calendarContainer.appendChild(close);
      },
    ],
  });
  return Array.isArray(picker) ? (picker[0] ?? null) : picker;
}

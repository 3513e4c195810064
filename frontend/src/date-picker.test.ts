// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { attachStartDatePicker } from './date-picker';

afterEach(() => {
  document.body.innerHTML = '';
});

describe('start date picker', () => {
  it('does nothing without the field', () => {
    expect(attachStartDatePicker()).toBeNull();
  });

  it('speaks German, starts weeks on Monday, writes yyyy-MM-dd and raises one change per selection', () => {
    document.body.innerHTML = '<input id="start-date" type="text" />';
    const picker = attachStartDatePicker()!;
    expect(attachStartDatePicker()).toBe(picker); // attached once
    const input = document.getElementById('start-date') as HTMLInputElement;
    const changes: string[] = [];
    input.addEventListener('change', () => changes.push(input.value));
    expect(picker.l10n.months.longhand[2]).toBe('März');
    expect(picker.l10n.weekdays.shorthand[1]).toBe('Mo');
    expect(picker.l10n.firstDayOfWeek).toBe(1);
    const firstWeekday = picker.calendarContainer.querySelector('.flatpickr-weekday')!.textContent!.trim();
    expect(firstWeekday).toBe('Mo');
    picker.open();
    picker.setDate('2027-02-03', true);
    expect(input.value).toBe('2027-02-03');
    expect(changes).toEqual(['2027-02-03']);
    // A click on a day picks it and closes the picker.
    picker.open();
    const day = [...picker.calendarContainer.querySelectorAll<HTMLElement>('.flatpickr-day')].find((d) => d.textContent === '10' && !d.classList.contains('prevMonthDay'))!;
    day.click();
    expect([input.value, picker.isOpen, changes.length]).toEqual(['2027-02-10', false, 2]);
  });

  it('closes by its Schließen button', () => {
    document.body.innerHTML = '<input id="start-date" type="text" />';
    const picker = attachStartDatePicker()!;
    picker.open();
    expect(picker.isOpen).toBe(true);
    const close = picker.calendarContainer.querySelector<HTMLButtonElement>('.date-picker-close')!;
    expect(close.textContent).toBe('Schließen');
    close.click();
    expect(picker.isOpen).toBe(false);
  });
});

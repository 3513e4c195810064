// A course combo box: a text field over a list of catalog courses. Arrow keys move over the
// enabled options and wrap around, Enter takes the highlighted option (or the only enabled option
// whose number equals the typed text), Escape closes the list.
import type { Course } from '../catalog/courses';

export interface PickerOption {
  course: Course;
  title: string;
  semester: string;
  availability: string;
  disabled: boolean;
}

export interface PickerDeps {
  input: HTMLInputElement;
  list: HTMLElement;
  status: HTMLElement;
  // The options for the typed text; `focused` is true when the field just got the focus.
  options: (query: string, focused: boolean) => PickerOption[];
  // The screen-reader text after the list changed.
  countText: (count: number) => string;
  onSelect: (course: Course) => void;
  // Typing anything other than the selected number dropped the selection.
  onDrop: () => void;
  onInput?: () => void;
}

export interface Picker {
  selected(): Course | null;
  // Selects without opening the list (re-selection, hand-over).
  select(course: Course | null): void;
  close(): void;
  announce(text: string): void;
  setLocked(locked: boolean): void;
  rerender(): void;
}

export function createPicker(deps: PickerDeps): Picker {
  const { input, list, status } = deps;
  let selected: Course | null = null;
  let items: PickerOption[] = [];
  let active = -1;
  let open = false;
  const listId = list.id;

  input.setAttribute('role', 'combobox');
  input.setAttribute('aria-autocomplete', 'list');
  input.setAttribute('aria-expanded', 'false');
  input.setAttribute('aria-controls', listId);
  input.autocomplete = 'off';
  list.setAttribute('role', 'listbox');
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');

  const optionId = (i: number) => `${listId}-option-${i}`;

  function render(): void {
    list.replaceChildren(
      ...items.map((item, i) => {
        const li = document.createElement('li');
        li.id = optionId(i);
        li.className = 'picker-option';
        li.setAttribute('role', 'option');
        li.dataset.number = item.course.number;
        li.setAttribute('aria-selected', String(i === active));
        if (item.disabled) li.setAttribute('aria-disabled', 'true');
        const number = document.createElement('strong');
        number.className = 'picker-number';
        number.textContent = item.course.number;
        const title = document.createElement('span');
        title.className = 'picker-title';
        title.textContent = item.title;
        const meta = document.createElement('span');
        meta.className = 'picker-meta';
        meta.textContent = [item.semester, item.availability].filter(Boolean).join(' · ');
        li.append(number, title, meta);
        li.addEventListener('mousedown', (event) => {
          event.preventDefault();
          if (!item.disabled) take(item.course);
        });
        return li;
      }),
    );
    list.hidden = !open || items.length === 0;
    input.setAttribute('aria-expanded', String(open && items.length > 0));
    if (active >= 0 && open) input.setAttribute('aria-activedescendant', optionId(active));
    else input.removeAttribute('aria-activedescendant');
    if (active >= 0) document.getElementById(optionId(active))?.scrollIntoView?.({ block: 'nearest' });
  }

  function show(focused: boolean, speak: boolean): void {
    items = deps.options(input.value, focused);
    active = -1;
    open = items.length > 0;
    render();
    if (speak) status.textContent = deps.countText(items.length);
  }

  function close(): void {
    open = false;
    active = -1;
    render();
  }

  function take(course: Course): void {
    selected = course;
    input.value = course.number;
    close();
    deps.onSelect(course);
  }

  function move(step: number): void {
    if (!open) {
      show(false, true);
      if (!open) return;
    }
    const enabled = items.map((it, i) => (it.disabled ? -1 : i)).filter((i) => i >= 0);
    if (enabled.length === 0) return;
    const at = enabled.indexOf(active);
    const next = at < 0 ? (step > 0 ? 0 : enabled.length - 1) : (at + step + enabled.length) % enabled.length;
    active = enabled[next];
    render();
  }

  input.addEventListener('input', () => {
    if (selected && input.value.trim() !== selected.number) {
      selected = null;
      deps.onDrop();
    }
    deps.onInput?.();
    if (input.value.trim() === '') {
      items = deps.options('', true);
      active = -1;
      open = items.length > 0;
      render();
      return;
    }
    show(false, true);
  });
  input.addEventListener('focus', () => {
    if (!selected) show(true, false);
  });
  input.addEventListener('blur', () => close());
  input.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      move(event.key === 'ArrowDown' ? 1 : -1);
    } else if (event.key === 'Enter') {
      const typed = input.value.trim();
      let pick: Course | null = null;
      if (open && active >= 0 && !items[active].disabled) pick = items[active].course;
      else {
        const pool = open ? items : deps.options(typed, false);
        const exact = pool.filter((it) => !it.disabled && it.course.number === typed);
        if (exact.length === 1) pick = exact[0].course;
      }
      if (pick) {
        event.preventDefault();
        take(pick);
      }
    } else if (event.key === 'Escape') {
      if (open) {
        event.preventDefault();
        close();
      }
    }
  });

  return {
    selected: () => selected,
    select(course) {
      selected = course;
      input.value = course ? course.number : '';
      close();
    },
    close,
    announce(text) {
      status.textContent = text;
    },
    setLocked(locked) {
      input.disabled = locked;
      if (locked) close();
    },
    rerender() {
      if (open) {
        const keep = items[active]?.course;
        items = deps.options(input.value, input.value.trim() === '');
        active = keep ? items.findIndex((it) => it.course === keep) : -1;
        render();
      }
    },
  };
}

// The mascot's state; its drawing is in index.html and its moods in the style sheet.
export type MascotState = 'sleep' | 'awake' | 'happy' | 'worried' | 'snipe' | 'celebrate';

export function setMascotState(state: MascotState): void {
  document.querySelectorAll<HTMLElement>('[data-mascot]').forEach((el) => {
    el.dataset.state = state;
  });
}

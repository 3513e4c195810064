// Short feedback tones made with the page's audio API. Sound feedback is on unless the student
// switched it off; tones are skipped while the page is hidden.
import { storageKey } from './config';

export const SOUND_FEEDBACK_KEY = 'tavolenda:sound-feedback';

export function soundFeedbackOn(): boolean {
  try {
    return window.localStorage.getItem(storageKey(SOUND_FEEDBACK_KEY)) !== 'off';
  } catch {
    return true;
  }
}

type AudioContextClass = new () => AudioContext;
let context: AudioContext | null = null;

function audio(): AudioContext | null {
  if (context) return context;
  const Ctor = (window.AudioContext ?? (window as unknown as { webkitAudioContext?: AudioContextClass }).webkitAudioContext) as
    | AudioContextClass
    | undefined;
  if (!Ctor) return null;
  try {
    context = new Ctor();
  } catch {
    context = null;
  }
  return context;
}

interface Tone {
  frequency: number;
  // Start after the first tone, in seconds.
  offset: number;
  duration: number;
  peak: number;
}

function play(tones: readonly Tone[]): void {
  if (!soundFeedbackOn() || document.visibilityState === 'hidden') return;
  const ctx = audio();
  if (!ctx) return;
  try {
    if (ctx.state === 'suspended') void ctx.resume().catch(() => {});
    const start = ctx.currentTime + 0.01;
    for (const tone of tones) {
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      const at = start + tone.offset;
      osc.type = 'sine';
      osc.frequency.setValueAtTime(tone.frequency, at);
      gain.gain.setValueAtTime(0.0001, at);
      gain.gain.exponentialRampToValueAtTime(tone.peak, at + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, at + tone.duration);
      osc.connect(gain).connect(ctx.destination);
      osc.start(at);
      osc.stop(at + tone.duration + 0.02);
    }
  } catch (err) {
    console.warn('playing a sound failed', err);
  }
}

// A university sign-in was confirmed, a grade import succeeded, or the ECTS target was reached.
export function playConfirmation(): void {
  play([
    { frequency: 523.25, offset: 0, duration: 0.2, peak: 0.05 },
    { frequency: 659.25, offset: 0.06, duration: 0.2, peak: 0.05 },
  ]);
}

// Resumes the audio output after a user action (the engine keeps it suspended until then).
export function unlockAudio(): void {
  const ctx = audio();
  if (ctx && ctx.state === 'suspended') void ctx.resume().catch(() => {});
}

// A form could not be used as entered.
export function playInvalid(): void {
  play([{ frequency: 220, offset: 0, duration: 0.18, peak: 0.05 }]);
}

// A plan was accepted and waits for its moment.
export function playPlanStart(): void {
  play([
    { frequency: 392, offset: 0, duration: 0.16, peak: 0.05 },
    { frequency: 587.33, offset: 0.08, duration: 0.22, peak: 0.05 },
  ]);
}

// A plan was cancelled, rejected or ended without a registration.
export function playCancel(): void {
  play([
    { frequency: 440, offset: 0, duration: 0.16, peak: 0.04 },
    { frequency: 330, offset: 0.1, duration: 0.22, peak: 0.04 },
  ]);
}

// A registration succeeded.
export function playSuccess(): void {
  play([
    { frequency: 523.25, offset: 0, duration: 0.18, peak: 0.05 },
    { frequency: 659.25, offset: 0.08, duration: 0.18, peak: 0.05 },
    { frequency: 783.99, offset: 0.16, duration: 0.3, peak: 0.05 },
  ]);
}

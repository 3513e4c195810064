// The page's sounds: two short files (public/sounds, made by scripts/make-sounds.mjs) and tones
// made with the page's audio API. Sound feedback is on unless the student switched it off; every
// sound but "success" is skipped while the page is hidden.
import { storageKey } from './config';

export const SOUND_FEEDBACK_KEY = 'tavolenda:sound-feedback';
export const PLANNING_START_FILE = '/sounds/planning-start.wav';
export const BOOKMARKED_FILE = '/sounds/bookmarked-apply.wav';
export const BOOKMARKED_VOLUME = 0.5625;
export const NOISE_SEED = 7411;

export function soundFeedbackOn(): boolean {
  try {
    return window.localStorage.getItem(storageKey(SOUND_FEEDBACK_KEY)) !== 'off';
  } catch {
    return true;
  }
}

export interface Tone {
  frequency: number;
  // Start after the first tone, in seconds.
  offset: number;
  duration: number;
  peak: number;
}

export const TONES = {
  success: [523.25, 659.25, 783.99, 1046.5].map((frequency, i) => ({ frequency, offset: i * 0.08, duration: 0.6, peak: 0.18 })),
  confirmation: [
    { frequency: 523.25, offset: 0, duration: 0.2, peak: 0.05 },
    { frequency: 659.25, offset: 0.06, duration: 0.2, peak: 0.05 },
  ],
  invalid: [{ frequency: 293.66, offset: 0, duration: 0.1, peak: 0.12 }],
  cancel: [
    { frequency: 349.23, offset: 0, duration: 0.18, peak: 0.28 },
    { frequency: 277.18, offset: 0.14, duration: 0.24, peak: 0.28 },
  ],
} satisfies Record<string, Tone[]>;

export type ToneName = keyof typeof TONES;

// White noise from a linear congruential generator (the constants of the common 32-bit one), so
// the transfer sound is the same every time.
export function whiteNoise(length: number, seed: number = NOISE_SEED): Float32Array {
  const out = new Float32Array(Math.max(0, Math.floor(length)));
  let state = seed >>> 0;
  for (let i = 0; i < out.length; i++) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    out[i] = state / 2147483648 - 1;
  }
  return out;
}

export const TRANSFER = {
  main: { seconds: 0.36, from: 700, to: 3400 },
  backup: { seconds: 0.34, from: 500, to: 2600 },
} as const;

// Minimal shapes of what the page's audio objects offer (tests pass doubles).
export interface PlayerLike {
  src: string;
  volume: number;
  currentTime: number;
  readonly paused: boolean;
  readonly ended: boolean;
  preload: string;
  play(): Promise<void> | void;
}

export interface SoundEnvironment {
  enabled(): boolean;
  hidden(): boolean;
  // The audio context (created on first use), or null when the page has none.
  context(): AudioContext | null;
  player(src: string): PlayerLike | null;
}

export interface SoundPlayer {
  planningStart(): void;
  bookmarked(): void;
  success(): void;
  confirmation(): void;
  transfer(backup?: boolean): void;
  invalid(): void;
  cancel(): void;
  // Creates or resumes the audio context inside a user gesture (the start button's click).
  unlock(): void;
}

function isPlaying(p: PlayerLike): boolean {
  return !p.paused && !p.ended;
}

function startPlayer(p: PlayerLike): void {
  try {
    const started = p.play();
    if (started && typeof (started as Promise<void>).catch === 'function') {
      (started as Promise<void>).catch((err: unknown) => console.warn('playing a sound failed', err));
    }
  } catch (err) {
    console.warn('playing a sound failed', err);
  }
}

export function createSoundPlayer(env: SoundEnvironment): SoundPlayer {
  let planning: PlayerLike | null = null;
  let bookmark: PlayerLike | null = null;

  const allowed = (evenHidden = false) => env.enabled() && (evenHidden || !env.hidden());

  function ready(): AudioContext | null {
    const ctx = env.context();
    if (ctx && ctx.state === 'suspended') void ctx.resume().catch(() => undefined);
    return ctx;
  }

  function tones(list: readonly Tone[], evenHidden = false): void {
    if (!allowed(evenHidden)) return;
    const ctx = ready();
    if (!ctx) return;
    try {
      const start = ctx.currentTime + 0.01;
      for (const tone of list) {
        const osc = ctx.createOscillator();
        const gain = ctx.createGain();
        const at = start + tone.offset;
        osc.type = 'sine';
        osc.frequency.setValueAtTime(tone.frequency, at);
        gain.gain.setValueAtTime(0.0001, at);
        gain.gain.exponentialRampToValueAtTime(tone.peak, at + Math.min(0.02, tone.duration / 4));
        gain.gain.exponentialRampToValueAtTime(0.0001, at + tone.duration);
        osc.connect(gain).connect(ctx.destination);
        osc.start(at);
        osc.stop(at + tone.duration + 0.02);
      }
    } catch (err) {
      console.warn('playing a sound failed', err);
    }
  }

  function prepareBookmark(): PlayerLike | null {
    const p = env.player(BOOKMARKED_FILE);
    if (p) {
      p.volume = BOOKMARKED_VOLUME;
      p.preload = 'auto';
    }
    return p;
  }

  return {
    planningStart() {
      if (!allowed()) return;
      planning ??= env.player(PLANNING_START_FILE);
      if (!planning || isPlaying(planning)) return;
      planning.currentTime = 0;
      startPlayer(planning);
    },
    bookmarked() {
      if (!allowed()) return;
      bookmark ??= prepareBookmark();
      if (!bookmark || isPlaying(bookmark)) return;
      const current = bookmark;
      startPlayer(current);
      // The next press gets a fresh player; this one plays to its end.
      bookmark = prepareBookmark();
    },
    success: () => tones(TONES.success, true),
    confirmation: () => tones(TONES.confirmation),
    invalid: () => tones(TONES.invalid),
    cancel: () => tones(TONES.cancel),
    transfer(backup = false) {
      if (!allowed()) return;
      const ctx = ready();
      if (!ctx) return;
      const sweep = backup ? TRANSFER.backup : TRANSFER.main;
      try {
        const length = Math.ceil(sweep.seconds * ctx.sampleRate);
        const buffer = ctx.createBuffer(1, length, ctx.sampleRate);
        buffer.getChannelData(0).set(whiteNoise(length));
        const source = ctx.createBufferSource();
        source.buffer = buffer;
        const filter = ctx.createBiquadFilter();
        filter.type = 'bandpass';
        filter.Q.value = 3;
        const at = ctx.currentTime + 0.01;
        filter.frequency.setValueAtTime(sweep.from, at);
        filter.frequency.exponentialRampToValueAtTime(sweep.to, at + sweep.seconds);
        const gain = ctx.createGain();
        gain.gain.setValueAtTime(0.0001, at);
        gain.gain.exponentialRampToValueAtTime(0.22, at + sweep.seconds * 0.3);
        gain.gain.exponentialRampToValueAtTime(0.0001, at + sweep.seconds);
        let tail: AudioNode = source.connect(filter).connect(gain);
        if (typeof ctx.createStereoPanner === 'function') {
          const pan = ctx.createStereoPanner();
          pan.pan.setValueAtTime(1, at);
          pan.pan.linearRampToValueAtTime(-1, at + sweep.seconds);
          tail = tail.connect(pan);
        }
        tail.connect(ctx.destination);
        source.start(at);
        source.stop(at + sweep.seconds);
      } catch (err) {
        console.warn('playing a sound failed', err);
      }
    },
    unlock() {
      ready();
    },
  };
}

type AudioContextClass = new () => AudioContext;
let pageContext: AudioContext | null = null;

function pageAudioContext(): AudioContext | null {
  if (pageContext) return pageContext;
  const Ctor = (window.AudioContext ?? (window as unknown as { webkitAudioContext?: AudioContextClass }).webkitAudioContext) as
    | AudioContextClass
    | undefined;
  if (!Ctor) return null;
  try {
    pageContext = new Ctor();
  } catch {
    pageContext = null;
  }
  return pageContext;
}

let pagePlayer: SoundPlayer | null = null;
function sounds(): SoundPlayer {
  pagePlayer ??= createSoundPlayer({
    enabled: soundFeedbackOn,
    hidden: () => document.visibilityState === 'hidden',
    context: pageAudioContext,
    player: (src) => (typeof Audio === 'function' ? (new Audio(src) as PlayerLike) : null),
  });
  return pagePlayer;
}

// A plan is armed.
export const playPlanningStart = (): void => sounds().planningStart();
// A saved course was applied to the planner form.
export const playBookmarked = (): void => sounds().bookmarked();
// A registration is confirmed (plays also while the page is hidden).
export const playSuccess = (): void => sounds().success();
// A university sign-in was confirmed, a grade import succeeded, or the ECTS target was reached.
export const playConfirmation = (): void => sounds().confirmation();
// A semester-plan course (or its backup) was moved into the planner form.
export const playTransfer = (backup = false): void => sounds().transfer(backup);
// Start validation failed.
export const playInvalid = (): void => sounds().invalid();
// A plan was cancelled or ended without success.
export const playCancel = (): void => sounds().cancel();
// Call from the click that may later lead to a sound without a gesture (the start button).
export const unlockAudio = (): void => sounds().unlock();

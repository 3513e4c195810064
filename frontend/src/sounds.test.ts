/// <reference types="node" />
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { OUTPUT_DIR, RECIPES, SAMPLE_RATE, renderWav } from '../scripts/make-sounds.mjs';
import {
  BOOKMARKED_FILE,
  BOOKMARKED_VOLUME,
  PLANNING_START_FILE,
  createSoundPlayer,
  whiteNoise,
  type PlayerLike,
  type SoundPlayer,
} from './sounds';

// An audio context double that records what is scheduled.
function fakeContext() {
  const oscillators: Array<{ frequency: number; start: number; stop: number; peak: number }> = [];
  const sources: Array<{ data: Float32Array; seconds: number }> = [];
  const param = (onSet?: (v: number, t: number) => void, onRamp?: (v: number, t: number) => void) => ({
    value: 0,
    setValueAtTime: vi.fn((v: number, t: number) => onSet?.(v, t)),
    exponentialRampToValueAtTime: vi.fn((v: number, t: number) => onRamp?.(v, t)),
    linearRampToValueAtTime: vi.fn(),
  });
  const node = () => ({ connect: (next: unknown) => next });
  const ctx = {
    state: 'running',
    currentTime: 10,
    sampleRate: 8000,
    destination: {},
    resume: vi.fn(() => Promise.resolve()),
    createOscillator() {
      const record = { frequency: 0, start: 0, stop: 0, peak: 0 };
      oscillators.push(record);
      return {
        ...node(),
        type: '',
        frequency: param((v) => (record.frequency = v)),
        start: (t: number) => (record.start = t),
        stop: (t: number) => (record.stop = t),
        _record: record,
        connect(gain: { max: number }) {
          record.peak = gain.max;
          return gain;
        },
      };
    },
    createGain() {
      const g: { max: number; gain: unknown; connect: (n: unknown) => unknown } = {
        max: 0,
        connect: (n: unknown) => n,
        gain: param(undefined, (v) => {
          g.max = Math.max(g.max, v);
        }),
      };
      return g;
    },
    createBuffer(_channels: number, length: number) {
      const data = new Float32Array(length);
      return { getChannelData: () => data, _data: data };
    },
    createBufferSource() {
      const s = { ...node(), buffer: null as null | { _data: Float32Array }, start: vi.fn(), stop: vi.fn() };
      s.stop = vi.fn((t: number) => sources.push({ data: s.buffer!._data, seconds: t - 10.01 }));
      return s;
    },
    createBiquadFilter: () => ({ ...node(), type: '', Q: { value: 0 }, frequency: param() }),
    createStereoPanner: () => ({ ...node(), pan: param() }),
  };
  return { ctx: ctx as unknown as AudioContext, oscillators, sources, raw: ctx };
}

function fakePlayer(src: string): PlayerLike & { plays: number; finish(): void } {
  const p = {
    src,
    volume: 1,
    currentTime: 0,
    preload: '',
    paused: true,
    ended: false,
    plays: 0,
    play() {
      p.plays++;
      p.paused = false;
      return Promise.resolve();
    },
    finish() {
      p.paused = true;
      p.ended = true;
    },
  };
  return p;
}

function setup(opts: { enabled?: boolean; hidden?: boolean } = {}) {
  const audio = fakeContext();
  const players: Array<ReturnType<typeof fakePlayer>> = [];
  const state = { enabled: opts.enabled ?? true, hidden: opts.hidden ?? false };
  const sounds = createSoundPlayer({
    enabled: () => state.enabled,
    hidden: () => state.hidden,
    context: () => audio.ctx,
    player: (src) => {
      const p = fakePlayer(src);
      players.push(p);
      return p;
    },
  });
  return { sounds, audio, players, state };
}

describe('tones', () => {
  const cases: Array<[keyof SoundPlayer, Array<[number, number, number, number]>]> = [
    // frequency, offset after the first, duration, peak
    ['success', [[523.25, 0, 0.6, 0.18], [659.25, 0.08, 0.6, 0.18], [783.99, 0.16, 0.6, 0.18], [1046.5, 0.24, 0.6, 0.18]]],
    ['confirmation', [[523.25, 0, 0.2, 0.05], [659.25, 0.06, 0.2, 0.05]]],
    ['invalid', [[293.66, 0, 0.1, 0.12]]],
    ['cancel', [[349.23, 0, 0.18, 0.28], [277.18, 0.14, 0.24, 0.28]]],
  ];
  it.each(cases)('%s schedules its sine tones', (name, expected) => {
    const { sounds, audio } = setup();
    (sounds[name] as () => void)();
    const first = audio.oscillators[0].start;
    expect(
      audio.oscillators.map((o) => [o.frequency, +(o.start - first).toFixed(3), +(o.stop - o.start - 0.02).toFixed(3), o.peak]),
    ).toEqual(expected);
  });

  it.each([
    // switch, hidden page, sound -> played?
    [true, false, 'confirmation', true],
    [false, false, 'confirmation', false],
    [true, true, 'confirmation', false],
    [true, true, 'success', true],
    [false, true, 'success', false],
    [true, true, 'cancel', false],
  ] as const)('sound switch %s, hidden %s: %s played = %s', (enabled, hidden, name, played) => {
    const { sounds, audio } = setup({ enabled, hidden });
    sounds[name]();
    expect(audio.oscillators.length > 0).toBe(played);
  });

  it('resumes a suspended context when unlocked by a gesture', () => {
    const { sounds, audio } = setup();
    audio.raw.state = 'suspended';
    sounds.unlock();
    expect(audio.raw.resume).toHaveBeenCalledTimes(1);
  });
});

describe('transfer noise', () => {
  it('is the same noise every time, within -1..1, and not constant', () => {
    const a = whiteNoise(4000);
    expect(whiteNoise(4000)).toEqual(a);
    expect(whiteNoise(4000, 7412)).not.toEqual(a);
    expect(Math.max(...a)).toBeLessThanOrEqual(1);
    expect(Math.min(...a)).toBeGreaterThanOrEqual(-1);
    const mean = a.reduce((s, v) => s + v, 0) / a.length;
    expect(Math.abs(mean)).toBeLessThan(0.05);
  });

  it.each([
    [false, 0.36],
    [true, 0.34],
  ])('backup %s lasts %s s', (backup, seconds) => {
    const { sounds, audio } = setup();
    sounds.transfer(backup);
    expect(audio.sources).toHaveLength(1);
    expect(audio.sources[0].data.length).toBe(Math.ceil(seconds * 8000));
    expect(audio.sources[0].seconds).toBeCloseTo(seconds, 6);
    expect(audio.sources[0].data).toEqual(whiteNoise(Math.ceil(seconds * 8000)));
  });
});

describe('sound files', () => {
  it('planning start restarts from 0, unless it is still playing', () => {
    const { sounds, players } = setup();
    sounds.planningStart();
    expect(players.map((p) => [p.src, p.plays])).toEqual([[PLANNING_START_FILE, 1]]);
    players[0].currentTime = 0.3;
    sounds.planningStart(); // still playing: left alone
    expect([players[0].plays, players[0].currentTime]).toEqual([1, 0.3]);
    players[0].finish();
    sounds.planningStart();
    expect([players.length, players[0].plays, players[0].currentTime]).toEqual([1, 2, 0]);
  });

  it('bookmarked plays at its volume on a fresh player each time, never over itself', () => {
    const { sounds, players } = setup();
    sounds.bookmarked();
    expect(players.map((p) => [p.src, p.volume, p.plays])).toEqual([
      [BOOKMARKED_FILE, BOOKMARKED_VOLUME, 1],
      [BOOKMARKED_FILE, BOOKMARKED_VOLUME, 0],
    ]);
    sounds.bookmarked(); // the prepared player plays; another one is prepared
    expect(players.map((p) => p.plays)).toEqual([1, 1, 0]);
  });

  it('plays no file with the switch off', () => {
    const { sounds, players } = setup({ enabled: false });
    sounds.planningStart();
    sounds.bookmarked();
    expect(players.every((p) => p.plays === 0)).toBe(true);
  });
});

describe('generated wave files', () => {
  it.each(Object.keys(RECIPES))('%s is committed exactly as its recipe makes it', (name) => {
    const committed = readFileSync(path.join(OUTPUT_DIR, name));
    const made = renderWav(RECIPES[name]);
    expect(committed.equals(made)).toBe(true);
    // A 16-bit mono PCM header with the rate the recipe names.
    expect(committed.toString('ascii', 0, 4)).toBe('RIFF');
    expect([committed.readUInt16LE(20), committed.readUInt16LE(22), committed.readUInt32LE(24), committed.readUInt16LE(34)]).toEqual([1, 1, SAMPLE_RATE, 16]);
    expect(committed.readUInt32LE(40)).toBe(committed.length - 44);
    expect(`/sounds/${name}`).toMatch(/^\/sounds\/(planning-start|bookmarked-apply)\.wav$/);
  });
});

// Writes the two sound files the page plays from disk (public/sounds/*.wav). The tones are
// synthesised here so the files are reproducible byte for byte: run `node scripts/make-sounds.mjs`
// after changing a recipe and commit the result; `--check` only compares.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SAMPLE_RATE = 22050;

// Each note: frequency (Hz), start and length (s), peak level (0..1). Envelope: 8 ms rise, then
// an exponential fall to silence at the note's end.
export const RECIPES = {
  // A rising, bright three-note figure: the plan is armed.
  'planning-start.wav': {
    seconds: 0.62,
    notes: [
      { frequency: 587.33, start: 0, length: 0.22, level: 0.42 },
      { frequency: 880.0, start: 0.11, length: 0.24, level: 0.38 },
      { frequency: 1174.66, start: 0.22, length: 0.38, level: 0.34 },
    ],
  },
  // A soft two-note "tick-tock": a saved course was applied to the form.
  'bookmarked-apply.wav': {
    seconds: 0.36,
    notes: [
      { frequency: 783.99, start: 0, length: 0.14, level: 0.4 },
      { frequency: 1046.5, start: 0.09, length: 0.26, level: 0.36 },
    ],
  },
};

const RISE = 0.008;

function sample(recipe, t) {
  let value = 0;
  for (const note of recipe.notes) {
    const local = t - note.start;
    if (local < 0 || local >= note.length) continue;
    const envelope =
      local < RISE ? local / RISE : Math.exp((-5 * (local - RISE)) / (note.length - RISE)) * (1 - (local - RISE) / (note.length - RISE));
    // A touch of the second harmonic makes the tone less bare than a pure sine.
    const phase = 2 * Math.PI * note.frequency * local;
    value += note.level * envelope * (0.85 * Math.sin(phase) + 0.15 * Math.sin(2 * phase));
  }
  return Math.max(-1, Math.min(1, value));
}

// 16-bit PCM, mono, little endian, in a RIFF/WAVE container.
export function renderWav(recipe) {
  const count = Math.round(recipe.seconds * SAMPLE_RATE);
  const data = Buffer.alloc(count * 2);
  for (let i = 0; i < count; i++) {
    data.writeInt16LE(Math.round(sample(recipe, i / SAMPLE_RATE) * 32767), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVE', 8, 'ascii');
  header.write('fmt ', 12, 'ascii');
  header.writeUInt32LE(16, 16); // format chunk size
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(SAMPLE_RATE, 24);
  header.writeUInt32LE(SAMPLE_RATE * 2, 28); // bytes per second
  header.writeUInt16LE(2, 32); // block align
  header.writeUInt16LE(16, 34); // bits per sample
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

export const OUTPUT_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'public', 'sounds');

function main(check) {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  let stale = 0;
  for (const [name, recipe] of Object.entries(RECIPES)) {
    const file = path.join(OUTPUT_DIR, name);
    const wanted = renderWav(recipe);
    if (check) {
      let have = null;
      try {
        have = readFileSync(file);
      } catch {
        have = null;
      }
      if (!have || !have.equals(wanted)) {
        console.error(`${name} differs from its recipe; run node scripts/make-sounds.mjs`);
        stale++;
      }
    } else {
      writeFileSync(file, wanted);
      console.log(`wrote ${path.relative(process.cwd(), file)} (${wanted.length} bytes)`);
    }
  }
  if (stale) process.exitCode = 1;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.includes('--check'));
}

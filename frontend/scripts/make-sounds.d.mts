// Types of make-sounds.mjs for the tests that compare the committed files with their recipes.
export const SAMPLE_RATE: number;
export const RECIPES: Record<string, { seconds: number; notes: unknown[] }>;
export const OUTPUT_DIR: string;
export function renderWav(recipe: { seconds: number; notes: unknown[] }): Buffer;

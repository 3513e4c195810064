// Builds the front end for one environment (TAVOLENDA_ENVIRONMENT, default production) from the
// one configuration text that the native build embeds too (TAVOLENDA_CONFIG_JSON, default
// ../config/environments.json), and writes environment.json beside the page.
import { execSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vitest/config';

const root = path.dirname(fileURLToPath(import.meta.url));
const configPath = process.env.TAVOLENDA_CONFIG_JSON || path.resolve(root, '../config/environments.json');
const environment = process.env.TAVOLENDA_ENVIRONMENT || 'production';
const outDir = process.env.TAVOLENDA_FRONTEND_OUT || path.resolve(root, 'dist');

const config = JSON.parse(readFileSync(configPath, 'utf8')) as Record<string, { name?: string }>;
// The calendar settings shared with the native build (the UID domain of enrollment calendar events).
const calendarConfig = JSON.parse(readFileSync(path.resolve(root, '../config/calendar.json'), 'utf8')) as {
  uidDomain: string;
};
if (!config[environment] || config[environment].name !== environment) {
  throw new Error(`unknown Tavolenda environment "${environment}"`);
}

function sourceRevision(): string {
  try {
    return execSync('git rev-parse HEAD', { cwd: root, stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
  } catch {
    return 'unknown';
  }
}

function environmentFile(): Plugin {
  return {
    name: 'tavolenda-environment-file',
    apply: 'build',
    generateBundle() {
      const file = {
        environment,
        commit: sourceRevision(),
        // Calendar accounts are not part of this build.
        calendarEnabled: false,
      };
      this.emitFile({ type: 'asset', fileName: 'environment.json', source: JSON.stringify(file) + '\n' });
    },
  };
}

export default defineConfig({
  root,
  base: './',
  define: {
    __TAVOLENDA_CONFIG__: JSON.stringify(config),
    __TAVOLENDA_ENVIRONMENT__: JSON.stringify(environment),
    __TAVOLENDA_CALENDAR_UID_DOMAIN__: JSON.stringify(calendarConfig.uidDomain),
  },
  plugins: [environmentFile()],
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
  },
  test: {
    // Pure modules run in Node; test files that need a document say so in their first line.
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
});

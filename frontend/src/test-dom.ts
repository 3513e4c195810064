/// <reference types="node" />
// Test helper: puts the body of index.html into the jsdom document.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export function loadIndexBody(): void {
  const html = readFileSync(path.join(here, '..', 'index.html'), 'utf8');
  const body = html.slice(html.indexOf('<body>') + '<body>'.length, html.indexOf('</body>'));
  document.body.innerHTML = body;
}

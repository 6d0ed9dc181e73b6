// The page asks for every module at once: a module missing from index.html's preload list
// is found only when its importer has loaded, one more round trip before the Library draws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');

test('index.html preloads every module of the interface', () => {
  const html = fs.readFileSync(path.join(ui, 'index.html'), 'utf8');
  const preloaded = new Set([...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]));
  const modules = ['/quarlo-shell.js', ...fs.readdirSync(path.join(ui, 'js'), { recursive: true })
    .filter((f) => f.endsWith('.js')).map((f) => `/js/${f.split(path.sep).join('/')}`)];
  assert.deepEqual(modules.filter((m) => !preloaded.has(m)), []);
  assert.deepEqual([...preloaded].filter((m) => !modules.includes(m)), []);
});

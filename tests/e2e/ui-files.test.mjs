// The page asks for every module at once: a module missing from index.html's preload list
// is found only when its importer has loaded, one more round trip before the Library draws.
// Areas loaded only when opened (by a dynamic import) are the exception: preloading them
// would cost every start what only some visits need.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');
// Folders under ui/js whose modules are loaded lazily and must not be preloaded.
const LAZY_FOLDERS = ['business', 'suite/screens'];
const isLazy = (m) => LAZY_FOLDERS.some((folder) => m.startsWith(`/js/${folder}/`));

test('index.html preloads every module of the interface except the lazily loaded areas', () => {
  const html = fs.readFileSync(path.join(ui, 'index.html'), 'utf8');
  const preloaded = new Set([...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]));
  const modules = ['/quarlo-shell.js', ...fs.readdirSync(path.join(ui, 'js'), { recursive: true })
    .filter((f) => f.endsWith('.js')).map((f) => `/js/${f.split(path.sep).join('/')}`)];
  const eager = modules.filter((m) => !isLazy(m));
  assert.deepEqual(eager.filter((m) => !preloaded.has(m)), []);
  assert.deepEqual([...preloaded].filter((m) => !eager.includes(m)), [], 'preloaded but missing or lazy');
});

test('modules of the lazily loaded areas are reached only by dynamic import from the eager ones', () => {
  const files = ['quarlo-shell.js', ...fs.readdirSync(path.join(ui, 'js'), { recursive: true })
    .filter((f) => f.endsWith('.js')).map((f) => path.join('js', f))];
  const asUrl = (f) => `/${f.split(path.sep).join('/')}`;
  const found = [];
  for (const file of files.filter((f) => !isLazy(asUrl(f)))) {
    const text = fs.readFileSync(path.join(ui, file), 'utf8');
    for (const m of text.matchAll(/^\s*(?:import|export)\b[^;'"]*?from\s+['"]([^'"]+)['"]/gm)) {
      const target = path.posix.join(path.posix.dirname(asUrl(file)), m[1]);
      if (isLazy(target)) found.push(`${asUrl(file)} -> ${target}`);
    }
  }
  assert.deepEqual(found, []);
});

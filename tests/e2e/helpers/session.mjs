// One test file's world: the fixture server, an engine in a temp app folder seeded with the
// fixture catalogue, and a browser page on the engine. Also screenshot and state helpers.
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser } from './browser.mjs';
import { startFixtureServer } from './fixture-server.mjs';
import { makeAppDir, removeAppDir, startEngine } from './engine.mjs';
import { fixtureSeed } from './catalogue.mjs';
import { screenshotDir } from './paths.mjs';

export async function openSession({ engineEnv = {} } = {}) {
  const s = { cleanups: [] };
  s.fixtures = await startFixtureServer();
  s.cleanups.push(() => s.fixtures.stop());
  s.appDir = makeAppDir({ seed: fixtureSeed(s.fixtures.base) });
  s.cleanups.push(() => removeAppDir(s.appDir));
  s.engineEnv = engineEnv;
  s.engine = await startEngine(s.appDir, { env: engineEnv });
  s.cleanups.push(() => s.engine.stop());
  await checkInterfaceServed(s.engine.url);
  s.browser = await launchBrowser();
  s.cleanups.push(() => s.browser.close());
  s.page = await s.browser.context.newPage();
  s.pageErrors = [];
  s.page.on('pageerror', (e) => s.pageErrors.push(String(e)));
  await openApp(s);
  return s;
}

// A fresh load of the app (going from one hash to another would not reload the state).
// The interface is the page, its shell script, its style sheet and its modules; say plainly
// which of them the engine does not serve instead of timing out on a blank page.
export async function checkInterfaceServed(url) {
  const paths = ['', 'quarlo-shell.js', 'quarlo-mobile-first.css', 'js/core/state.js', 'fonts/fontawesome.ttf'];
  const missing = [];
  for (const p of paths) {
    const res = await fetch(url + p);
    if (res.status !== 200) missing.push(`/${p} (${res.status})`);
    await res.arrayBuffer();
  }
  if (missing.length) throw new Error(`the engine does not serve the interface files: ${missing.join(', ')}`);
}

export async function openApp(s, hash = '#/discover', page = s.page) {
  await page.goto('about:blank');
  await page.goto(`${s.engine.url}${hash}`);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 15000 });
}

// Writes several sections at once through the engine's patch form; fails the test unless stored.
export async function putPatch(s, patch) {
  const res = await fetch(`${s.engine.url}api/state/put`, { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ patch }) });
  if (res.status !== 200) throw new Error(`the state put answered ${res.status}`);
}

export async function restartEngine(s) {
  await s.engine.stop();
  s.engine = await startEngine(s.appDir, { env: s.engineEnv });
}

export async function closeSession(s) {
  for (const fn of (s?.cleanups || []).reverse()) {
    try {
      await fn();
    } catch {
      // keep cleaning up the rest
    }
  }
}

export async function engineState(s) {
  return (await fetch(`${s.engine.url}api/state`)).json();
}

// Wait until fn() (run in node) returns a truthy value.
export async function until(fn, { timeout = 10000, interval = 200, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

// Screenshots of the current screen on a phone and in the desktop window.
export async function shoot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const sizes = [['phone', 390, 844], ['desktop', 1380, 860]];
  const original = page.viewportSize();
  for (const [label, width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(screenshotDir, `${name}-${label}-${width}x${height}.png`) });
  }
  if (original) await page.setViewportSize(original);
}

// The audio element the player is using and its state.
export async function audioState(page) {
  return page.evaluate(() => {
    // The player bar names the element in use (online streams and same-origin audio differ).
    const el = document.getElementById(document.getElementById('player').dataset.audio || 'audio-remote');
    return { id: el.id, src: el.src, time: el.currentTime, paused: el.paused, error: el.error && el.error.code };
  });
}

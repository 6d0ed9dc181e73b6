// Accessibility: axe-core over every main screen and the now-playing sheet, in the light and
// the dark theme, at desktop and phone sizes. No serious or critical violation may remain.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, openApp, until, audioState } from './helpers/session.mjs';
import { PHONE, DESKTOP } from './helpers/shots.mjs';
import { axeFindings, axeInBothThemes } from './helpers/axe.mjs';

let s;
before(async () => { s = await openSession(); });
after(async () => { await closeSession(s); });

const SCREENS = ['discover', 'podcast', 'library', 'queue', 'downloads', 'music', 'radio', 'settings'];

async function showScreen(name) {
  const page = s.page;
  if (name === 'podcast') {
    await openApp(s, `#/podcast/${encodeURIComponent(`${s.fixtures.base}/feeds/show.xml`)}`);
    await page.waitForSelector('.episode');
    await page.locator('.ep-notes summary').first().click();
  } else {
    await openApp(s, `#/${name}`);
  }
  await page.waitForTimeout(300);
}

test('every main screen passes axe in both themes, with something playing', async () => {
  const page = s.page;
  await page.setViewportSize(DESKTOP);
  await showScreen('podcast');
  await page.locator('.episode .play-ep').first().click();
  await until(async () => (await audioState(page)).time > 0.2, { timeout: 20000, what: 'playback' });
  await page.getByRole('button', { name: 'Pause' }).first().click();
  const found = [];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [label, size] of [['desktop', DESKTOP], ['phone', PHONE]]) {
      await page.setViewportSize(size);
      for (const name of SCREENS) {
        await showScreen(name);
        for (const f of await axeFindings(page)) found.push(`${name} ${label} ${scheme}: ${f}`);
      }
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(found, []);
});

test('the now-playing sheet passes axe in both themes', async () => {
  const page = s.page;
  await page.setViewportSize(PHONE);
  await showScreen('podcast');
  await page.waitForSelector('#player.has-item');
  await page.click('#open-now-playing');
  await page.waitForSelector('#now-playing:not([hidden])');
  await page.evaluate(() => document.querySelectorAll('#now-playing details').forEach((d) => { d.open = true; }));
  await page.click('#np-sound-btn');
  const found = await axeInBothThemes(page);
  await page.keyboard.press('Escape');
  assert.deepEqual(found, []);
});

test('a phone episode row with its menu open passes axe in both themes', async () => {
  const page = s.page;
  await page.setViewportSize(PHONE);
  await showScreen('podcast');
  await page.locator('.episode .row-menu-btn').first().click();
  await page.waitForSelector('.row-menu.open');
  const found = await axeInBothThemes(page);
  await page.keyboard.press('Escape');
  assert.deepEqual(found, []);
});

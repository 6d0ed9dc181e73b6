// Layout and small faults around the player, against the real engine: the side menu and the
// bar measured, names that keep their room on a phone, "Show more episodes", the back link,
// Bible cards, category chips while searching, the shortcuts list, and the music library
// after an engine restart (rescanned and played on), its track limit and a missing picker.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openSession, closeSession, openApp, restartEngine, engineState, until, audioState }
  from './helpers/session.mjs';
import { startPlayerFeeds } from './helpers/player-feeds.mjs';
import { shootThemes, PHONE, DESKTOP } from './helpers/shots.mjs';

let s;
let feeds;
let musicDir;


before(async () => {
  musicDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-e2e-music-'));
  // No display: the engine has no folder picker to open.
  s = await openSession({ engineEnv: { DISPLAY: '', WAYLAND_DISPLAY: '' } });
  feeds = await startPlayerFeeds(s.fixtures.base);
  s.cleanups.push(() => feeds.stop());
  const tone = Buffer.from(await (await fetch(`${s.fixtures.base}/audio/tone.wav`)).arrayBuffer());
  fs.mkdirSync(path.join(musicDir, 'A Road Trip'));
  fs.writeFileSync(path.join(musicDir, 'A Road Trip', 'Band - Tune.wav'), tone);
  // More files than one scan lists; the tone's folder comes first by name.
  fs.mkdirSync(path.join(musicDir, 'Z Bulk'));
  for (let i = 0; i < 804; i += 1) fs.writeFileSync(path.join(musicDir, 'Z Bulk', `bulk${String(i).padStart(4, '0')}.mp3`), '');
});

after(async () => {
  await closeSession(s);
  if (musicDir) fs.rmSync(musicDir, { recursive: true, force: true });
});

const box = (sel) => s.page.locator(sel).first().boundingBox();

test('desktop: the side menu ends where the player begins; the sleep timer text stays on one line', async () => {
  const page = s.page;
  await page.setViewportSize(DESKTOP);
  await openApp(s, '#/discover');
  await page.getByRole('link', { name: /Fixture Radio Hour/ }).click();
  await page.locator('.episode .play-ep').first().click();
  await until(async () => (await audioState(page)).time > 0.2, { timeout: 20000, what: 'playback' });
  await page.selectOption('#sleep', '15');
  await page.waitForTimeout(200);
  const nav = await box('.nav');
  const bar = await box('#player');
  assert.ok(nav.y + nav.height <= bar.y + 1, `menu ends at ${nav.y + nav.height}, player starts at ${bar.y}`);
  const left = await box('#sleep-left');
  assert.match(await page.locator('#sleep-left').innerText(), /^1[45] min left$/);
  assert.ok(left.height < 30, `"min left" is ${left.height} px tall`);
  await page.selectOption('#sleep', 'off');
  await shootThemes(page, 'player-bar-desktop', [['desktop', DESKTOP]]);
  await page.getByRole('button', { name: 'Pause' }).first().click();
});

test('phone: station names, the saved recording and the music folder box keep their room', async () => {
  const page = s.page;
  await page.setViewportSize(PHONE);
  await openApp(s, '#/radio');
  await page.waitForSelector('#station-list .station');
  const name = await box('#station-list .station .grow');
  const listen = await box('#station-list .station .btn');
  assert.ok(name.width >= 150, `station name is ${name.width} px wide`);
  assert.ok(name.x + name.width <= listen.x || name.y + name.height <= listen.y, 'name and Listen button do not overlap');

  await page.getByRole('button', { name: 'Record Loopback Live' }).click();
  await page.waitForSelector('#record-stop', { timeout: 15000 });
  await page.waitForTimeout(1500);
  await page.click('#record-stop');
  await page.waitForSelector('.rec-done');
  const fits = await page.evaluate(() => {
    const panel = document.getElementById('record-panel');
    const text = panel.querySelector('.rec-done');
    return panel.getBoundingClientRect().right >= text.getBoundingClientRect().right - 0.5
      && text.scrollWidth <= text.clientWidth + 1;
  });
  assert.ok(fits, 'the saved file name stays inside its panel');
  await shootThemes(page, 'radio', [['phone', PHONE]]);

  await openApp(s, '#/music');
  const folder = await box('#music-folder');
  assert.ok(folder.width >= 250, `music folder box is ${folder.width} px wide`);
  await page.evaluate(() => document.querySelectorAll('audio').forEach((a) => a.pause()));
});

test('small faults: show more hides, back link and menu follow, Bible cards play, chips, shortcuts', async () => {
  const page = s.page;
  await page.setViewportSize(DESKTOP);
  // "Show more episodes" goes once every episode shows.
  await openApp(s, '#/library');
  await page.evaluate((feed) => { location.hash = `#/podcast/${encodeURIComponent(feed)}`; }, feeds.longFeed);
  await page.waitForSelector('.episode');
  // The list draws a page at a time (also as its end scrolls near); the button draws the rest.
  const more = page.getByRole('button', { name: 'Show more episodes' });
  // Scrolling the button into view may itself draw the rest and take the button away.
  if (await more.isVisible()) await more.click({ timeout: 3000 }).catch(() => {});
  await until(async () => (await page.locator('.episode').count()) === 65, { what: 'every episode shown' });
  assert.equal(await more.isVisible(), false);
  // Reached from Library: the back link says so and Library stays marked.
  assert.equal(await page.locator('.back-link').innerText(), 'Library');
  assert.equal(await page.locator('[data-nav="library"]').getAttribute('aria-current'), 'page');
  assert.equal(await page.locator('[data-nav="discover"]').getAttribute('aria-current'), null);
  await page.click('.back-link');
  await until(() => page.evaluate(() => location.hash === '#/library'), { what: 'back to Library' });

  // Card names are what the card shows.
  await openApp(s, '#/discover');
  assert.equal(await page.getByRole('link', { name: 'Fixture Radio Hour Loopback FM', exact: true }).count(), 1);
  // A chip stays marked only while it filters.
  await page.getByRole('button', { name: 'Talk' }).click();
  await page.fill('#discover-search', 'fixture');
  await until(async () => (await page.locator('.chips [aria-pressed="true"]').count()) === 0, { what: 'no chip marked' });
  await page.fill('#discover-search', '');
  await until(async () => (await page.locator('.chips [aria-pressed="true"]').innerText()) === 'Talk', { what: 'chip back' });
  // A Bible edition with a stream plays here instead of opening Radio.
  await page.fill('#discover-search', 'kjv');
  await page.waitForSelector('.bible-results .card');
  await page.locator('.bible-results .card-link').click();
  await until(async () => (await page.locator('#pb-title').innerText()) === 'Fixture Bible', { what: 'Bible playing' });
  assert.equal(await page.evaluate(() => location.hash), '#/discover');
  await page.getByRole('button', { name: 'Pause' }).first().click();
  // "?" lists the shortcuts.
  await page.locator('body').click({ position: { x: 5, y: 400 } });
  await page.keyboard.press('?');
  await page.waitForSelector('#shortcuts-dialog[open]');
  assert.match(await page.locator('#shortcuts-dialog').innerText(), /Play or pause/);
  await page.keyboard.press('Escape');
  assert.deepEqual(s.pageErrors, []);
});

test('music: the limit is told, no picker is said at once, and tracks play on after an engine restart', async () => {
  const page = s.page;
  await page.setViewportSize(DESKTOP);
  await openApp(s, '#/music');
  // Without a picker the engine answers at once and the path can be typed.
  await page.click('#pick-folder');
  await page.waitForSelector('#no-picker');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'music-folder');
  await page.fill('#music-folder', musicDir);
  await page.click('#scan-folder');
  await page.waitForSelector('#scan-result');
  assert.equal(await page.locator('#scan-result').innerText(),
    'Found 800 tracks. 5 more audio files were left out: one scan lists at most 800. Choose a smaller folder to see them.');
  await page.getByRole('button', { name: 'Play Tune' }).click();
  await until(async () => (await audioState(page)).time > 0.5, { timeout: 15000, what: 'the track playing' });
  await page.getByRole('button', { name: 'Pause' }).first().click();

  // After a restart the engine has forgotten every track id: play finds the track again.
  await restartEngine(s);
  await openApp(s, '#/discover');
  await until(async () => (await page.locator('#pb-title').innerText()) === 'Tune', { what: 'the track cued' });
  await page.click('#play-toggle');
  await until(async () => {
    const a = await audioState(page);
    return !a.paused && a.time > 0.5;
  }, { timeout: 20000, what: 'the track playing again after a rescan' });
  assert.equal(await page.locator('#toast.error.show').count(), 0, 'no failure shown');
  await page.getByRole('button', { name: 'Pause' }).first().click();

  // The Music screen finds them again by itself.
  await restartEngine(s);
  await openApp(s, '#/music');
  await page.waitForSelector('.form-status p:has-text("Found 800 tracks")', { timeout: 15000 });
  assert.ok((await engineState(s)).music.tracks.length === 800);

  // A track that is gone for good: the engine's own words.
  await restartEngine(s);
  fs.rmSync(path.join(musicDir, 'A Road Trip'), { recursive: true });
  await openApp(s, '#/discover');
  await until(async () => (await page.locator('#pb-title').innerText()) === 'Tune', { what: 'the track cued' });
  await page.click('#play-toggle');
  await page.waitForSelector('#toast.error.show');
  assert.match(await page.locator('#toast').innerText(), /Local track could not be found\. Re-scan your music folder\./);
  assert.doesNotMatch(await page.locator('#toast').innerText(), /Could not start playback/);
});

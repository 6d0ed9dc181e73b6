// Media services through the interface: saving an episode offline and playing it with the
// feed host gone, scanning a music folder chosen with the (shimmed) folder picker, and
// recording a live station into Downloads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openSession, closeSession, openApp, engineState, until, shoot, audioState } from './helpers/session.mjs';

let s;
let musicDir;
let shimDir;

before(async () => {
  // The folder picker is the zenity program; a shim first on PATH answers with our folder.
  musicDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-e2e-music-'));
  shimDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-e2e-shims-'));
  fs.writeFileSync(path.join(shimDir, 'zenity'), `#!/bin/sh\nprintf '%s\\n' '${musicDir}'\n`, { mode: 0o755 });
  s = await openSession({ engineEnv: { PATH: `${shimDir}:${process.env.PATH}`, DISPLAY: ':0' } });
  const tone = Buffer.from(await (await fetch(`${s.fixtures.base}/audio/tone.wav`)).arrayBuffer());
  fs.mkdirSync(path.join(musicDir, 'Road Trip'));
  fs.writeFileSync(path.join(musicDir, 'Road Trip', 'Band - Tune.wav'), tone);
  fs.writeFileSync(path.join(musicDir, 'quiet_morning.wav'), tone);
  fs.writeFileSync(path.join(musicDir, 'notes.txt'), 'not audio');
});

after(async () => {
  await closeSession(s);
  for (const d of [musicDir, shimDir]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

test('episodes saved offline play with the feed host stopped; played ones go when asked', async () => {
  const page = s.page;
  await openApp(s, '#/discover');
  await page.getByRole('link', { name: /Fixture Radio Hour/ }).click();
  await page.waitForSelector('.episode');
  const titles = await page.locator('.episode .ep-title').allInnerTexts();
  for (const title of titles.slice(0, 2)) {
    await page.getByRole('button', { name: `Save offline: ${title}` }).click();
  }
  await until(async () => (await engineState(s)).downloads.length === 2, { timeout: 30000, what: 'downloads saved' });
  await page.waitForSelector('.episode .ep-meta:has-text("Saved offline")');
  const saved = (await engineState(s)).downloads;
  assert.ok(saved.every((d) => /^\/api\/media\/file\//.test(d.localUrl)));

  await s.fixtures.stop();
  await openApp(s, '#/downloads');
  await page.waitForSelector('.download-row');
  assert.match(await page.locator('#downloads-total').innerText(), /^2 files, \d+(\.\d)? (KB|MB) in total$/);
  await shoot(page, 'downloads');
  const first = saved.find((d) => d.title === titles[0]);
  await page.getByRole('button', { name: `Play offline: ${first.title}` }).click();
  await until(async () => (await audioState(page)).time > 2, { timeout: 20000, what: 'offline playback' });
  const a = await audioState(page);
  assert.equal(a.id, 'audio-local', 'offline audio plays through the effects graph');
  assert.match(a.src, /\/api\/media\/file\//);

  // With "delete played downloads" on, the file goes when the episode ends.
  await fetch(`${s.engine.url}api/settings`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ autoDeletePlayed: true }) });
  await openApp(s, '#/downloads');
  await page.getByRole('button', { name: `Play offline: ${first.title}` }).click();
  await until(async () => (await audioState(page)).time > 0.5, { timeout: 20000, what: 'playback again' });
  await page.evaluate(() => { const el = document.getElementById('audio-local'); el.currentTime = el.duration - 1; });
  await until(async () => {
    const files = (await (await fetch(`${s.engine.url}api/media/files`)).json()).files;
    return files.length === 1 && (await engineState(s)).downloads.length === 1;
  }, { timeout: 15000, what: 'played download removed' });

  const other = saved.find((d) => d.title === titles[1]);
  await openApp(s, '#/downloads');
  await page.getByRole('button', { name: `Delete download: ${other.title}` }).click();
  await page.getByRole('button', { name: 'Dismiss' }).click();  // the action stands at once
  await until(async () => (await engineState(s)).downloads.length === 0, { what: 'download deleted' });
  await page.waitForSelector('#downloads-list >> text=Nothing saved yet');
  assert.equal((await (await fetch(`${s.engine.url}api/media/files`)).json()).totalBytes, 0);
  // Bring the host back for the other tests.
  const { startFixtureServer } = await import('./helpers/fixture-server.mjs');
  const fresh = await startFixtureServer();
  s.cleanups.push(() => fresh.stop());
  s.fixtures = fresh;
});

test('a music folder picked and scanned lists its tracks by artist and plays one', async () => {
  const page = s.page;
  await openApp(s, '#/music');
  await page.click('#pick-folder');
  await page.waitForSelector('.track');
  assert.equal(await page.locator('.track').count(), 2);
  const text = await page.locator('#music-body').innerText();
  assert.match(text, /Band/);
  assert.match(text, /Local Artist/);
  assert.equal(await page.locator('#music-folder').inputValue(), musicDir);
  await page.getByRole('button', { name: 'Albums', exact: true }).click();
  assert.match(await page.locator('#music-body').innerText(), /Road Trip/);
  await shoot(page, 'music');
  await page.getByRole('button', { name: 'Play Tune' }).click();
  await until(async () => (await audioState(page)).time > 1.5, { timeout: 20000, what: 'local track playback' });
  const track = await audioState(page);
  assert.match(track.src, /\/api\/media\/local\/loc_/);
  // A new track starts from its beginning, not at the place where the last episode stopped.
  assert.ok(track.time < 15, `track at ${track.time} s`);
  await page.getByRole('button', { name: 'Pause', exact: true }).click();
  assert.equal((await engineState(s)).music.tracks.length, 2);
  // "Queue all" of an album says how many tracks it added.
  await page.getByRole('button', { name: 'Queue all' }).first().click();
  await until(async () => /Added 1 track to the queue\./.test(await page.locator('#toast').innerText()),
    { what: 'the count of queued tracks' });
  assert.equal((await engineState(s)).queue.filter((q) => q.kind === 'local').length, 1);
});

test('recording a live station shows its progress and the file lands in Downloads', async () => {
  const page = s.page;
  // The catalogue's station points at the first fixture server; record from the live one.
  const live = `${s.fixtures.base}/audio/live`;
  const st = await engineState(s);
  const catalog = { ...st.catalog, stations: [{ ...st.catalog.stations[0], streamUrl: live }] };
  const put = await fetch(`${s.engine.url}api/state/put`, { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ section: 'catalog', data: catalog }) });
  assert.equal(put.status, 200);
  await openApp(s, '#/radio');
  await page.getByRole('button', { name: 'Record Loopback Live' }).click();
  await page.waitForSelector('#record-stop');
  await until(async () => /Recording Loopback Live\s*· \d+:\d\d · [1-9][\d.]* (B|KB|MB)/
    .test(await page.locator('#record-panel').innerText()), { timeout: 15000, what: 'recorded time and bytes shown' });
  await shoot(page, 'recording');
  await page.waitForTimeout(1500);
  await page.click('#record-stop');
  await page.waitForSelector('.rec-done');
  const done = await page.locator('.rec-done').innerText();
  assert.match(done, /Saved a recording of Loopback Live/);
  const name = [null, await page.locator('.rec-done').getAttribute('data-file')];
  assert.match(name[1], /^rec_\S+\.mp3$/);
  await page.getByRole('link', { name: 'Find it in Downloads' }).click();
  await page.waitForSelector(`.download-row[data-file="${name[1]}"]`);
  assert.match(await page.locator(`.download-row[data-file="${name[1]}"]`).innerText(), /Recording/);
});

// Music and radio against the real engine: an album in track-number order (not file-name
// order) with its folder's cover and each track's length, play all and shuffle filling the
// queue, and a catalogue station removed (and brought back) like the listener's own.
// Screenshots at phone and desktop sizes; axe on the album view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openSession, closeSession, openApp, engineState, until, audioState } from './helpers/session.mjs';
import { shootThemes } from './helpers/shots.mjs';
import { axeFindings } from './helpers/axe.mjs';

let s;
let musicDir;

// An ID3v2.3 tag with the given text frames, then `frames` MPEG frames (128 kbit/s, 44.1 kHz).
function mp3({ title, track, lengthMs }, frames = 40) {
  const frame = (id, text) => {
    const data = Buffer.concat([Buffer.from([0]), Buffer.from(text, 'latin1')]);
    const size = Buffer.alloc(4);
    size.writeUInt32BE(data.length);
    return Buffer.concat([Buffer.from(id), size, Buffer.alloc(2), data]);
  };
  const body = Buffer.concat([frame('TIT2', title), frame('TRCK', track),
    lengthMs ? frame('TLEN', String(lengthMs)) : Buffer.alloc(0)]);
  const n = body.length;
  const head = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, (n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f]);
  const mpeg = Buffer.alloc(417);
  mpeg.set([0xff, 0xfb, 0x90, 0x00]);
  return Buffer.concat([head, body, ...Array(frames).fill(mpeg)]);
}

before(async () => {
  s = await openSession();
  musicDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-e2e-albums-'));
  const get = async (p) => Buffer.from(await (await fetch(`${s.fixtures.base}${p}`)).arrayBuffer());
  const album = path.join(musicDir, 'Savannah Songs');
  fs.mkdirSync(album);
  // File names in the opposite order to the track numbers.
  fs.writeFileSync(path.join(album, 'a-sunset.mp3'), mp3({ title: 'Sunset', track: '3/3', lengthMs: 245000 }));
  fs.writeFileSync(path.join(album, 'b-noon.mp3'), mp3({ title: 'Noon', track: '2/3' }));
  fs.writeFileSync(path.join(album, 'c-sunrise.mp3'), mp3({ title: 'Sunrise', track: '1/3', lengthMs: 192000 }));
  fs.writeFileSync(path.join(album, 'cover.jpg'), await get('/img/cover.jpg'));
  const tones = path.join(musicDir, 'Tones');
  fs.mkdirSync(tones);
  const tone = await get('/audio/tone.wav');
  fs.writeFileSync(path.join(tones, 'tone one.wav'), tone);
  fs.writeFileSync(path.join(tones, 'tone two.wav'), tone);
  fs.writeFileSync(path.join(tones, 'folder.jpg'), await get('/img/cover.png'));  // named .jpg, sniffed as PNG
});

after(async () => {
  await closeSession(s);
  if (musicDir) fs.rmSync(musicDir, { recursive: true, force: true });
});

test('an album plays in track order with its cover and lengths; play all and shuffle fill the queue', async () => {
  const page = s.page;
  await openApp(s, '#/music');
  await page.fill('#music-folder', musicDir);
  await page.click('#scan-folder');
  await page.waitForSelector('#scan-result');
  await page.getByRole('button', { name: 'Albums', exact: true }).click();
  const album = page.locator('.music-group', { has: page.getByRole('heading', { name: 'Savannah Songs' }) });
  assert.deepEqual(await album.locator('.track strong').allInnerTexts(), ['1. Sunrise', '2. Noon', '3. Sunset']);
  assert.deepEqual(await album.locator('.track-length').allInnerTexts(), ['3:12', '0:01', '4:05']);
  await until(() => album.locator('img.album-cover').evaluate((i) => i.complete && i.naturalWidth > 0),
    { what: 'the album cover' });
  const tones = page.locator('.music-group', { has: page.getByRole('heading', { name: 'Tones' }) });
  await until(() => tones.locator('img.album-cover').evaluate((i) => i.complete && i.naturalWidth > 0),
    { what: 'the folder.jpg cover' });
  await shootThemes(page, 'music-albums');
  assert.deepEqual(await axeFindings(page), []);

  await tones.getByRole('button', { name: 'Play all of Tones' }).click();
  await until(async () => (await audioState(page)).time > 0.5, { timeout: 20000, what: 'the first tone playing' });
  await until(async () => ((await engineState(s)).queue || []).map((q) => q.title).join() === 'tone two',
    { what: 'the rest of the album queued' });

  await album.getByRole('button', { name: 'Play all of Savannah Songs' }).click();
  const queued = await until(async () => {
    const titles = ((await engineState(s)).queue || []).map((q) => q.title);
    return titles.length === 3 ? titles : null;
  }, { what: 'the album queued in order, before what was queued' });
  assert.deepEqual(queued, ['Noon', 'Sunset', 'tone two']);
  const playing = await page.evaluate(() => document.querySelector('#player').innerText);
  assert.match(playing, /Sunrise/);
  await page.evaluate(() => document.querySelectorAll('audio').forEach((a) => a.pause()));

  // Shuffle plays every track of the library once: one now, the rest queued.
  await fetch(`${s.engine.url}api/state/put`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ section: 'queue', data: [] }) });
  await page.click('#music-shuffle');
  const shuffled = await until(async () => {
    const q = (await engineState(s)).queue || [];
    return q.length === 4 ? q.map((x) => x.title) : null;
  }, { what: 'the shuffled library queued' });
  const now = await page.evaluate(() => document.querySelector('#player .pb-title, #player').innerText);
  const all = ['Sunrise', 'Noon', 'Sunset', 'tone one', 'tone two'];
  const first = all.find((t) => now.includes(t) && !shuffled.includes(t));
  assert.ok(first, `the playing track (${now}) is not also queued`);
  assert.deepEqual([first, ...shuffled].sort(), all.slice().sort());
  await page.evaluate(() => document.querySelectorAll('audio').forEach((a) => a.pause()));
});

test('a catalogue station is removed like the listener\'s own, with Undo, and can be brought back', async () => {
  const page = s.page;
  await openApp(s, '#/radio');
  await page.getByRole('button', { name: 'Remove station: Loopback Live' }).click();
  await until(async () => ((await engineState(s)).hiddenStations || []).length === 1, { what: 'station hidden' });
  assert.equal(await page.locator('#station-list').count(), 0);
  assert.match(await page.locator('#catalog-stations').innerText(), /You removed every station in the catalogue\.\s+1 station removed\.\s+Bring it back/);
  assert.ok((await engineState(s)).catalog.stations.length === 1, 'the catalogue itself is unchanged');
  await page.locator('.undo-btn').click();
  await page.waitForSelector('#station-list li.station');
  assert.equal(((await engineState(s)).hiddenStations || []).length, 0);

  await page.getByRole('button', { name: 'Remove station: Loopback Live' }).click();
  await page.click('#unhide-stations');
  await page.waitForSelector('#station-list li.station');
  await shootThemes(page, 'radio-remove');
  assert.deepEqual(s.pageErrors, []);
});

// Downloads you can follow against the real engine and a slow loopback host: the progress bar
// fills toward the host's length (or the enclosure's), rows show titles, Cancel stops a save and
// keeps no file, finished episodes and recordings are named and dated in words, and deleting
// takes the file away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, openApp, engineState, until } from './helpers/session.mjs';
import { shootThemes } from './helpers/shots.mjs';

let s;
before(async () => { s = await openSession(); });
after(async () => { await closeSession(s); });

const slowFeed = () => `${s.fixtures.base}/feeds/slow.xml`;
const files = async () => (await (await fetch(`${s.engine.url}api/media/files`)).json()).files;

async function openSlowShow() {
  await openApp(s, `#/podcast/${encodeURIComponent(slowFeed())}`);
  await s.page.waitForSelector('.episode[data-id="slow-sized"]');
}

test('a running save shows its title and a filling bar, and Cancel stops it with no file kept', async () => {
  const page = s.page;
  await openSlowShow();
  await page.getByRole('button', { name: 'Save offline: Slow Sized' }).click();
  await page.getByRole('link', { name: 'Downloads' }).first().click();
  const row = page.locator('.inflight-row[data-id="slow-sized"]');
  await row.waitFor({ timeout: 15000 });
  assert.equal(await row.locator('.dl-title').innerText(), 'Slow Sized');
  const bar = async () => row.locator('progress').evaluate((p) => ({ value: p.value, max: p.max }));
  const first = await until(async () => { const b = await bar(); return b.value > 0 ? b : null; },
    { what: 'bytes arriving' });
  assert.equal(first.max, 3000000);
  const later = await until(async () => { const b = await bar(); return b.value > first.value ? b : null; },
    { what: 'the bar filling' });
  assert.ok(later.value < later.max);
  assert.match(await row.locator('.dl-figures').innerText(), /of 2\.9 MB · \d+%/);
  await shootThemes(page, 'downloads-progress');

  await row.getByRole('button', { name: 'Cancel download: Slow Sized' }).click();
  await page.waitForSelector('.inflight-row', { state: 'detached', timeout: 10000 });
  await page.waitForSelector('#toast:has-text("Download cancelled: Slow Sized")');
  assert.deepEqual(await files(), []);
  assert.equal((await engineState(s)).downloads.length, 0);
});

test('a host that gives no length fills the bar toward the size the feed names', async () => {
  const page = s.page;
  await openSlowShow();
  await page.getByRole('button', { name: 'Save offline: Slow Unsized' }).click();
  await page.getByRole('link', { name: 'Downloads' }).first().click();
  const row = page.locator('.inflight-row[data-id="slow-unsized"]');
  await row.waitFor({ timeout: 15000 });
  assert.equal(await row.locator('progress').evaluate((p) => p.max), 400000);
  // It finishes (about 5 s) and takes its place in the list under its title.
  await page.waitForSelector('.download-row .dl-title:has-text("Slow Unsized")', { timeout: 30000 });
  const sub = await page.locator('.download-row').first().locator('.dl-sub').innerText();
  assert.match(sub, /^Slow Host Show · Saved today \d{1,2}:\d\d( [ap]m)? · 391 KB$/i);
});

test('a recording is named by its station and time; deleting a download removes its file', async () => {
  const page = s.page;
  const data = Buffer.alloc(2048, 7).toString('base64');
  const up = await fetch(`${s.engine.url}api/media/upload`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ dataBase64: data, fileName: 'rec_Loopback FM_20261215_043343.mp3' }) });
  assert.equal(up.status, 200);
  await openApp(s, '#/downloads');
  const rec = page.locator('.download-row[data-file="rec_Loopback_FM_20261215_043343.mp3"]');
  await rec.waitFor();
  assert.equal(await rec.locator('.dl-title').innerText(), 'Loopback FM');
  assert.match(await rec.locator('.dl-sub').innerText(), /^Recording · Recorded (today|yesterday|\d+ days ago|[A-Z][a-z]{2} \d+)/i);
  assert.doesNotMatch(await rec.innerText(), /20261215|rec /);
  await shootThemes(page, 'downloads-list');

  await page.getByRole('button', { name: 'Delete download: Loopback FM' }).click();
  // Gone from the list at once; the file goes once the chance to undo has passed (the toast
  // dismissed here; its countdown waits while the pointer rests on it).
  await rec.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Dismiss' }).click();
  await until(async () => !(await files()).some((f) => f.fileName.startsWith('rec_')), { timeout: 15000,
    what: 'the recording deleted' });
  const episode = page.getByRole('button', { name: 'Delete download: Slow Unsized' });
  await episode.click();
  await page.getByRole('button', { name: 'Dismiss' }).click();
  await until(async () => (await engineState(s)).downloads.length === 0 && (await files()).length === 0,
    { timeout: 15000, what: 'the episode download deleted' });
});

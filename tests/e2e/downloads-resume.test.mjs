// Saves that survive, against the real engine and loopback hosts: a save cut by an engine
// restart is taken up by the engine and the episode row says "Resuming — n%", a host that
// drops the connection and one whose file changed still end in the host's exact bytes, a save
// that fails with nobody watching says why in Downloads, and a downloaded episode keeps its
// chapters and transcript (a line of text pressed seeks) with its host gone, played from
// Downloads or from the podcast page read from the feed's offline copy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, closeSession, openApp, restartEngine, engineState, until, audioState } from './helpers/session.mjs';
import { startPlayerFeeds } from './helpers/player-feeds.mjs';
import { shootThemes, PHONE } from './helpers/shots.mjs';
import { axeFindings } from './helpers/axe.mjs';


let s;
before(async () => { s = await openSession(); });
after(async () => { await closeSession(s); });

const feed = () => `${s.fixtures.base}/feeds/resumable.xml`;
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const listed = async (id) => (await (await fetch(`${s.engine.url}api/media/downloads`)).json())
  .downloads.find((d) => d.id === id) || null;
const hostBytes = async (key, bytes) => Buffer.from(await (await fetch(
  `${s.fixtures.base}/audio/resumable?key=${key}&bytes=${bytes}`)).arrayBuffer());
const savedBytes = (fileName) => fs.readFileSync(path.join(s.appDir, 'data', 'media', fileName));
const ranges = async (key) => (await (await fetch(`${s.fixtures.base}/__ranges`)).json())
  .filter((r) => r.path.includes(`key=${key}&`)).map((r) => [r.range, r.ifRange, r.status]);

async function openShow() {
  await openApp(s, `#/podcast/${encodeURIComponent(feed())}`);
  await s.page.waitForSelector('.episode[data-id="restart-ep"]');
}

const meta = (id) => s.page.locator(`.episode[data-id="${id}"] .ep-meta`).innerText();

// On a phone the row's save button sits in its closed menu: there but not shown.
async function waitSaved(title) {
  await s.page.getByRole('button', { name: `Saved offline: ${title}`, includeHidden: true })
    .waitFor({ state: 'attached', timeout: 40000 });
}


test('a save cut by an engine restart is taken up by the engine and the row says "Resuming"', async () => {
  const page = s.page;
  await openShow();
  await page.getByRole('button', { name: 'Save offline: Restart Episode' }).click();
  await until(async () => ((await listed('restart-ep')) || {}).bytes >= 400000, { what: 'bytes arriving' });
  await restartEngine(s);
  // A new page on the restarted engine: nobody asks again, the engine goes on by itself.
  await openShow();
  const resuming = await until(async () => {
    const text = await meta('restart-ep');
    return /Resuming — \d+%/.test(text) ? text : null;
  }, { timeout: 15000, interval: 100, what: 'the row saying it resumes' });
  const pct = Number(/Resuming — (\d+)%/.exec(resuming)[1]);
  assert.ok(pct >= 20 && pct < 100, resuming);
  await shootThemes(page, 'episode-row-resuming');
  await waitSaved('Restart Episode');
  assert.match(await meta('restart-ep'), /Saved offline/);

  assert.equal(sha(savedBytes('restart-ep.mp3')), sha(await hostBytes('restart-ep', 2000000)));
  const [first, second, ...rest] = await ranges('restart-ep');
  assert.deepEqual(first, ['', '', 200]);
  assert.match(second[0], /^bytes=\d+-$/);
  assert.deepEqual(second.slice(1), ['"restart-ep-v1"', 206]);
  assert.equal(rest.length, 1); // the direct fetch above
  // The page filed the episode and the engine's list is empty again.
  await until(async () => (await engineState(s)).downloads.some((d) => d.id === 'restart-ep'
    && d.fileName === 'restart-ep.mp3' && d.title === 'Restart Episode'), { what: 'the episode filed' });
  await until(async () => (await listed('restart-ep')) === null, { what: 'the list emptied' });
});

test('a host that drops the connection: the save goes on and ends in the same bytes', async () => {
  const page = s.page;
  await openShow();
  await page.getByRole('button', { name: 'Save offline: Dropped Episode' }).click();
  // The pause before the next try shows on the row.
  await until(async () => /Connection lost, retrying — \d+%/.test(await meta('drop-ep')),
    { timeout: 15000, interval: 100, what: 'the row saying the connection was lost' });
  await waitSaved('Dropped Episode');
  assert.equal(sha(savedBytes('drop-ep.mp3')), sha(await hostBytes('drop-ep', 900000)));
  assert.deepEqual((await ranges('drop-ep')).slice(0, 2),
    [['', '', 200], ['bytes=300000-', '"drop-ep-v1"', 206]]);
});

test('a save taken up after the host changed its file starts over and keeps the new file', async () => {
  const page = s.page;
  await openShow();
  await page.getByRole('button', { name: 'Save offline: Changed Episode' }).click();
  await until(async () => ((await listed('changed-ep')) || {}).bytes >= 400000, { what: 'bytes arriving' });
  await fetch(`${s.fixtures.base}/__version?key=changed-ep&v=2`);
  await restartEngine(s);
  await openShow();
  await waitSaved('Changed Episode');
  const [first, second] = await ranges('changed-ep');
  assert.deepEqual(first, ['', '', 200]);
  // The range was valid only for the old file: the host sent the new one whole.
  assert.deepEqual(second.slice(1), ['"changed-ep-v1"', 200]);
  assert.equal(sha(savedBytes('changed-ep.mp3')), sha(await hostBytes('changed-ep', 2000000)));
});

test('a save that fails with nobody watching says why in Downloads; Dismiss takes it away', async () => {
  const page = s.page;
  // Asked by a client that leaves at once; the host cuts the reply, then has the file no more.
  const url = `${s.fixtures.base}/audio/resumable?key=gone-ep&bytes=300000&chunk=20000&delay=40&drop=100000`;
  const asking = new AbortController();
  const started = fetch(`${s.engine.url}api/media/download`, { method: 'POST', signal: asking.signal,
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ url, id: 'gone-ep', title: 'Gone Episode', entry: { id: 'gone-ep', title: 'Gone Episode', audioUrl: url } }) })
    .catch(() => null);
  await until(async () => ((await listed('gone-ep')) || {}).bytes > 0, { what: 'bytes arriving' });
  await fetch(`${s.fixtures.base}/__version?key=gone-ep&v=0`);
  asking.abort();
  await started;
  await until(async () => ((await listed('gone-ep')) || {}).state === 'failed', { timeout: 20000, what: 'the failure' });

  await openApp(s, '#/downloads');
  const row = page.locator('.failed-row[data-id="gone-ep"]');
  await row.waitFor();
  assert.equal(await row.locator('.dl-title').innerText(), 'Gone Episode');
  assert.equal(await row.locator('.dl-figures').innerText(), 'Download failed: the host answered 404');
  await shootThemes(page, 'downloads-failed');
  assert.deepEqual(await axeFindings(page), []);
  await row.getByRole('button', { name: 'Dismiss: Gone Episode' }).click();
  await row.waitFor({ state: 'detached' });
  assert.equal(await listed('gone-ep'), null);
});

test('a downloaded episode keeps its chapters and transcript with its host gone', async () => {
  const page = s.page;
  const openSection = (id) => page.evaluate((sid) => {
    const d = document.getElementById(sid);
    if (!d.open) d.querySelector('summary').click();
  }, id);
  const feeds = await startPlayerFeeds(s.fixtures.base);
  s.cleanups.push(() => feeds.stop());
  await page.setViewportSize(PHONE);
  await openApp(s, `#/podcast/${encodeURIComponent(feeds.chapterFeed)}`);
  await page.getByRole('button', { name: 'Subscribe', exact: true }).click();
  await page.getByRole('button', { name: 'Subscribed', exact: true }).waitFor();
  // Read as a subscription once, so the engine keeps the feed's offline copy.
  await openApp(s, `#/podcast/${encodeURIComponent(feeds.chapterFeed)}`);
  // On a phone the row keeps its other actions behind one menu.
  const row = page.locator('.episode', { hasText: 'Chapters and a transcript' }).first();
  await row.locator('.row-menu-btn').click();
  await page.getByRole('button', { name: 'Save offline: Chapters and a transcript' }).click();
  await waitSaved('Chapters and a transcript');
  await feeds.stop(); // the host of the feed, the chapters and the transcript is gone

  // The podcast's page, from the feed's offline copy: the saved episode brings its chapters.
  await openApp(s, `#/podcast/${encodeURIComponent(feeds.chapterFeed)}`);
  await page.getByRole('button', { name: 'Play Chapters and a transcript', exact: true }).click();
  await until(async () => { const a = await audioState(page); return !a.paused && a.time > 0.2; },
    { timeout: 20000, what: 'the episode playing from its page' });
  await page.click('#open-now-playing');
  await openSection('np-chapters');
  await until(async () => (await page.locator('.chapter-btn').count()) === 3, { what: 'the kept chapters' });
  await page.keyboard.press('Escape');

  await openApp(s, '#/downloads');
  await page.getByRole('button', { name: 'Play offline: Chapters and a transcript' }).click();
  await until(async () => { const a = await audioState(page); return !a.paused && a.time > 0.2; },
    { timeout: 20000, what: 'the offline copy playing' });
  await page.click('#open-now-playing');
  await openSection('np-chapters');
  await page.waitForSelector('.chapter-btn');
  assert.deepEqual(await page.locator('.chapter-btn .ch-title').allInnerTexts(),
    ['Cold open', 'The interview', 'Listener mail']);
  await openSection('np-transcript');
  await page.waitForSelector('.cue');
  assert.equal(await page.locator('.cue').count(), 3);
  // Pressing a line's text (not only its time) seeks there.
  await page.locator('.cue p', { hasText: 'Now the listener mail.' }).click();
  await until(async () => (await audioState(page)).time >= 30, { what: 'the seek to the pressed line' });
  await until(async () => /listener mail/.test(await page.locator('.cue[aria-current="true"]').innerText()),
    { what: 'the pressed line marked' });
  await shootThemes(page, 'offline-transcript');
  assert.deepEqual(await axeFindings(page), []);
  await page.keyboard.press('Escape');
  assert.deepEqual(s.pageErrors, []);
});

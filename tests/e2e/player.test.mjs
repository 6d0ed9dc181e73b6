// The player against the real engine and loopback podcast hosts: the phone's now-playing
// sheet, chapters, transcripts, times in show notes, the speed that sticks, and the queue's
// "Play now" that only counts what really played.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, openApp, engineState, until, audioState } from './helpers/session.mjs';
import { startPlayerFeeds } from './helpers/player-feeds.mjs';
import { shootThemes, PHONE, DESKTOP } from './helpers/shots.mjs';

let s;
let feeds;

before(async () => {
  s = await openSession();
  feeds = await startPlayerFeeds(s.fixtures.base);
  s.cleanups.push(() => feeds.stop());
});
after(async () => { await closeSession(s); });

async function openChapterShow() {
  await openApp(s, `#/podcast/${encodeURIComponent(feeds.chapterFeed)}`);
  await s.page.waitForSelector('.episode');
}

async function playEpisode(title) {
  await s.page.getByRole('button', { name: `Play ${title}`, exact: true }).click();
  await until(async () => {
    const a = await audioState(s.page);
    return !a.paused && a.time > 0.2;
  }, { timeout: 20000, what: `${title} playing` });
}

// Opens a section of the sheet (they stay as the listener left them).
const openSection = (id) => s.page.evaluate((sid) => {
  const d = document.getElementById(sid);
  if (!d.open) d.querySelector('summary').click();
}, id);

const sheetOpen = () => s.page.evaluate(() => {
  const el = document.getElementById('now-playing');
  return !!el && !el.hidden;
});

test('on a phone the mini player opens the now-playing sheet; swipe, back and Escape close it', async () => {
  const page = s.page;
  await page.setViewportSize(PHONE);
  await openApp(s, '#/library');
  await page.evaluate((feed) => { location.hash = `#/podcast/${encodeURIComponent(feed)}`; }, feeds.chapterFeed);
  await page.waitForSelector('.episode');
  // The mini player shows no seek bar or speed on a phone; the sheet has them all.
  await playEpisode('Chapters and a transcript');
  assert.equal(await page.locator('#seek').isVisible(), false);
  assert.equal(await page.locator('#speed').isVisible(), false);
  await page.click('#open-now-playing');
  await page.waitForSelector('#now-playing:not([hidden])');
  for (const sel of ['#np-seek', '#np-play-toggle', '#np-skip-back', '#np-skip-fwd', '#np-speed', '#np-sleep',
    '#np-bookmark', '#np-sound-btn']) {
    assert.ok(await page.locator(sel).isVisible(), `${sel} shown in the sheet`);
  }
  assert.equal(await page.locator('#np-title').innerText(), 'Chapters and a transcript');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'np-close', 'focus moves into the sheet');
  assert.equal(await page.evaluate(() => document.querySelector('.app').inert), true, 'the page behind is inert');

  // Escape closes and gives focus back to the mini player.
  await page.keyboard.press('Escape');
  assert.equal(await sheetOpen(), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'open-now-playing');

  // The back button closes it and stays on the page.
  const url = page.url();
  await page.click('#open-now-playing');
  await page.waitForSelector('#now-playing:not([hidden])');
  await page.evaluate(() => history.back());
  await until(async () => !(await sheetOpen()), { what: 'back closing the sheet' });
  assert.equal(page.url(), url);
  assert.ok(await page.locator('.episode').count() > 0, 'the podcast page is still shown');

  // A short drag snaps back; a swipe down closes.
  await page.click('#open-now-playing');
  await page.waitForSelector('#now-playing:not([hidden])');
  const head = await page.locator('.np-head').boundingBox();
  const drag = async (dy, from = head) => {
    await page.mouse.move(from.x + from.width / 2, from.y + 6);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2, from.y + 6 + dy, { steps: 10 });
    await page.mouse.up();
  };
  await drag(30);
  await page.waitForTimeout(300);
  assert.equal(await sheetOpen(), true, 'a short drag keeps the sheet');
  // The whole sheet answers a swipe, not only its head.
  await drag(220, await page.locator('.np-art').boundingBox());
  await until(async () => !(await sheetOpen()), { timeout: 3000, what: 'a swipe on the artwork closing the sheet' });
  await page.click('#open-now-playing');
  await page.waitForSelector('#now-playing:not([hidden])');
  await drag(220);
  await until(async () => !(await sheetOpen()), { timeout: 3000, what: 'a swipe down closing the sheet' });
  // Closing by swipe also takes its history entry back: one back leaves the podcast page.
  await page.evaluate(() => history.back());
  await until(() => page.evaluate(() => location.hash === '#/library'), { what: 'back to the screen before' });
  assert.deepEqual(s.pageErrors, []);
});

test('chapters: the list jumps, the current chapter shows in the player and marks sit on the seek bar', async () => {
  const page = s.page;
  await page.setViewportSize(PHONE);
  await openChapterShow();
  await playEpisode('Chapters and a transcript');
  await page.click('#open-now-playing');
  await page.waitForSelector('#now-playing:not([hidden])');
  await openSection('np-chapters');
  await page.waitForSelector('.chapter-btn');
  // The chapter hidden from the table of contents is left out.
  assert.deepEqual(await page.locator('.chapter-btn .ch-title').allInnerTexts(),
    ['Cold open', 'The interview', 'Listener mail']);
  assert.match(await page.locator('#np-chapter').innerText(), /Cold open/);
  // Marks where chapters begin (not at 0), over both seek bars.
  assert.equal(await page.locator('#now-playing .seek-mark').count(), 2);
  const marks = await page.locator('#now-playing .seek-mark').evaluateAll((els) => els.map((e) => e.style.left));
  assert.deepEqual(marks.map((m) => Math.round(parseFloat(m))), [33, 67]);

  await page.getByRole('button', { name: /The interview/ }).click();
  await until(async () => (await audioState(page)).time >= 20, { what: 'seek to the chapter' });
  await until(async () => /The interview/.test(await page.locator('#np-chapter').innerText()), { what: 'current chapter' });
  assert.equal(await page.locator('.chapter-btn[aria-current="true"] .ch-title').innerText(), 'The interview');
  assert.match(await page.locator('#np-seek').getAttribute('aria-valuetext'), /The interview/);
  await shootThemes(page, 'now-playing-chapters', [['phone', PHONE]]);

  // The desktop bar names the chapter and carries the marks too.
  await page.keyboard.press('Escape');
  await page.setViewportSize(DESKTOP);
  assert.equal(await page.locator('#pb-chapter').innerText(), 'The interview');
  assert.equal(await page.locator('.player .seek-mark').count(), 2);

  // Podlove chapters come from the feed itself.
  await playEpisode('Podlove chapters');
  await page.click('#open-now-playing');
  await openSection('np-chapters');
  await until(async () => (await page.locator('.chapter-btn').count()) === 2, { what: 'podlove chapters' });
  assert.deepEqual(await page.locator('.chapter-btn .ch-title').allInnerTexts(), ['Start', 'Middle']);
  await page.keyboard.press('Escape');
});

test('transcripts follow playback; a line pressed seeks there', async () => {
  const page = s.page;
  await page.setViewportSize(PHONE);
  await openChapterShow();
  await playEpisode('Chapters and a transcript');
  await page.click('#open-now-playing');
  await openSection('np-transcript');
  await page.waitForSelector('.cue');
  assert.equal(await page.locator('.cue').count(), 3);
  assert.match(await page.locator('.cue').nth(0).innerText(), /Ann: Welcome to the chapter show/);
  assert.match(await page.locator('.cue').nth(1).innerText(), /Bob: Glad to be here & talking/);
  await page.getByRole('button', { name: 'Play from 0:00' }).click();
  await until(async () => /Welcome/.test(await page.locator('.cue[aria-current="true"]').innerText()),
    { what: 'the first line marked' });
  await page.getByRole('button', { name: 'Play from 0:30' }).click();
  await until(async () => /listener mail/.test(await page.locator('.cue[aria-current="true"]').innerText()),
    { what: 'the spoken line to follow the seek' });
  assert.ok((await audioState(page)).time >= 30);
  await shootThemes(page, 'now-playing-transcript', [['phone', PHONE], ['desktop', DESKTOP]]);
  await page.keyboard.press('Escape');

  // SubRip, for the other episode; an episode without one shows no transcript section.
  await playEpisode('Podlove chapters');
  await page.click('#open-now-playing');
  await openSection('np-transcript');
  await until(async () => /First line of the second episode/.test(await page.locator('#transcript').innerText()),
    { what: 'SubRip transcript' });
  await page.keyboard.press('Escape');
  assert.deepEqual(s.pageErrors, []);
});

test('times in show notes start the episode there, or seek when it is the one playing', async () => {
  const page = s.page;
  await page.setViewportSize(DESKTOP);
  await openChapterShow();
  await page.locator('.episode').nth(0).locator('.ep-notes > summary').click();
  const stamps = page.locator('.episode').nth(0).locator('.ts-link');
  await stamps.first().waitFor();  // the notes are drawn when the details open, a moment later
  // "10:30 am" is a clock time, not a place in the episode.
  assert.deepEqual(await stamps.allInnerTexts(), ['0:20', '00:40']);
  await stamps.nth(1).click();
  await until(async () => {
    const a = await audioState(page);
    return !a.paused && a.time >= 40;
  }, { what: 'the episode starting at 00:40' });
  assert.equal(await page.locator('#pb-title').innerText(), 'Chapters and a transcript');
  await stamps.nth(0).click();
  await until(async () => {
    const a = await audioState(page);
    return a.time >= 20 && a.time < 30;
  }, { what: 'a seek back to 0:20' });
  // Plain-text notes get them too.
  await page.locator('.episode').nth(1).locator('.ep-notes > summary').click();
  await page.locator('.episode').nth(1).locator('.ts-link').first().waitFor();
  assert.deepEqual(await page.locator('.episode').nth(1).locator('.ts-link').allInnerTexts(), ['0:45']);
});

test('the speed menu shows the real speed, which sticks across episodes and can be kept per podcast', async () => {
  const page = s.page;
  await page.setViewportSize(DESKTOP);
  await openChapterShow();
  await playEpisode('Chapters and a transcript');
  await page.locator('body').click({ position: { x: 5, y: 400 } });
  // From 1× up to 2.75× with "]": a speed between the listed steps.
  await page.selectOption('#speed', '1');
  for (let i = 0; i < 7; i += 1) await page.keyboard.press(']');
  assert.equal(await page.evaluate(() => document.getElementById(document.getElementById('player').dataset.audio).playbackRate), 2.75);
  assert.equal(await page.locator('#speed').inputValue(), '2.75');
  assert.match(await page.locator('#speed option:checked').innerText(), /2\.75×/);
  await until(async () => (await engineState(s)).settings.playbackSpeed === 2.75, { what: 'speed saved' });

  // The next episode plays at the same speed, also after a reload.
  await openChapterShow();
  await playEpisode('Podlove chapters');
  assert.equal(await page.locator('#speed').inputValue(), '2.75');
  assert.equal(await page.evaluate(() => document.getElementById(document.getElementById('player').dataset.audio).playbackRate), 2.75);

  // This podcast keeps 1.5× of its own; the listener's speed stays 2.75×.
  await page.click('#open-now-playing');
  await page.selectOption('#np-speed', '1.5');
  await page.check('#np-podcast-speed');
  const key = feeds.chapterFeed.toLowerCase();
  await until(async () => (await engineState(s)).podcastSpeeds?.[key] === 1.5, { what: 'podcast speed saved' });
  await page.keyboard.press('Escape');
  await until(async () => (await engineState(s)).settings.playbackSpeed === 2.75, { what: 'listener speed kept' });
  await playEpisode('Chapters and a transcript');
  assert.equal(await page.locator('#speed').inputValue(), '1.5');
  // Another podcast follows the listener's speed.
  await openApp(s, '#/discover');
  await page.getByRole('link', { name: /Fixture Radio Hour/ }).click();
  await page.waitForSelector('.episode');
  await page.locator('.episode .play-ep').first().click();
  await until(async () => (await audioState(page)).time > 0.2, { what: 'fixture episode playing' });
  assert.equal(await page.locator('#speed').inputValue(), '2.75');
  await page.selectOption('#speed', '1');
  await until(async () => (await engineState(s)).settings.playbackSpeed === 1, { what: 'speed back to 1' });
  await page.getByRole('button', { name: 'Pause' }).first().click();
});

test('"Play now" from the queue: a failure keeps the entry and adds no History; a success moves it', async () => {
  const page = s.page;
  await page.setViewportSize(DESKTOP);
  await openChapterShow();
  await page.getByRole('button', { name: 'Add to queue: Missing audio' }).click();
  await page.getByRole('button', { name: 'Add to queue: Podlove chapters' }).click();
  await until(async () => (await engineState(s)).queue.length === 2, { what: 'two queued' });
  await openApp(s, '#/queue');
  await page.getByRole('button', { name: 'Play now: Missing audio' }).click();
  await page.waitForSelector('#toast.show.error');
  await page.waitForTimeout(500);
  let st = await engineState(s);
  assert.deepEqual(st.queue.map((q) => q.title), ['Missing audio', 'Podlove chapters']);
  assert.ok(!st.history.some((h) => h.title === 'Missing audio'), 'History gains nothing unplayed');

  await page.getByRole('button', { name: 'Play now: Podlove chapters' }).click();
  await until(async () => {
    st = await engineState(s);
    return st.queue.length === 1 && st.history[0]?.title === 'Podlove chapters';
  }, { what: 'the played entry to move from the queue to History' });
  // Queued entries keep their chapters.
  assert.equal((await engineState(s)).player.item.chapters.length, 2);

  // Clearing the queue can be undone.
  await page.click('#clear-queue');
  await until(async () => (await engineState(s)).queue.length === 0, { what: 'queue cleared' });
  await page.getByRole('button', { name: 'Undo' }).click();
  await until(async () => (await engineState(s)).queue.length === 1, { what: 'queue restored' });
  assert.equal(await page.locator('.queue-item').count(), 1);
  await page.getByRole('button', { name: 'Pause' }).first().click();
});

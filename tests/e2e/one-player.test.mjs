// One listener on two devices, against the real engine and loopback hosts: a desktop window and
// a phone (whose clock is an hour behind), each a browser of its own with its own device name. A device resumes from the newest
// position either saved; one device plays at a time while the other is its remote ("Playing on
// <name>": pause, seek, skip, speed, next; "Play here" moves playback); only the player takes
// the next queue entry. Also: the message when an episode's host cannot be reached, music at a
// speed of its own, and the screens at phone and desktop sizes.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchPhone } from './helpers/browser.mjs';
import { openSession, closeSession, openApp, putPatch, engineState, until, audioState } from './helpers/session.mjs';
import { startPlayerFeeds } from './helpers/player-feeds.mjs';
import { shootThemes, PHONE, DESKTOP } from './helpers/shots.mjs';
import { axeInBothThemes } from './helpers/axe.mjs';

let s;
let feeds;
let desktop;
let phone;
let phoneBrowser;
let deadHost;

const EP1 = 'Chapters and a transcript';
const EP2 = 'Podlove chapters';

// Each device's own name, set before the app starts (not on about:blank, which has no storage).
function named(n) {
  try {
    localStorage.setItem('quarlo.deviceName', n);
  } catch {
    // about:blank
  }
}

before(async () => {
  s = await openSession();
  feeds = await startPlayerFeeds(s.fixtures.base);
  s.cleanups.push(() => feeds.stop());
  await s.browser.context.addInitScript(named, 'Study desk');
  desktop = s.page;
  phoneBrowser = await launchPhone();
  await phoneBrowser.context.addInitScript(named, 'Kitchen phone');
  // The phone's clock is an hour behind: what it saves must still count as new.
  await phoneBrowser.context.clock.install({ time: new Date(Date.now() - 3600 * 1000) });
  phone = await phoneBrowser.newPage();
  // A podcast whose audio host is down: its port was taken and let go.
  deadHost = await new Promise((resolve) => {
    const probe = http.createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(`127.0.0.1:${port}`));
    });
  });
});

after(async () => {
  await phoneBrowser?.close();
  await closeSession(s);
});

const put = (patch) => putPatch(s, patch);
const open = (page, hash) => openApp(s, hash, page);

const openShow = (page) => open(page, `#/podcast/${encodeURIComponent(feeds.chapterFeed)}`)
  .then(() => page.waitForSelector('.episode'));

async function playRow(page, title) {
  await page.getByRole('button', { name: `Play ${title}`, exact: true }).click();
  await until(async () => {
    const a = await audioState(page);
    return !a.paused && a.time > 0.2;
  }, { timeout: 20000, what: `${title} playing` });
}

// The progress entry of an episode by its title.
async function progressOf(title) {
  return Object.values((await engineState(s)).progress || {}).find((p) => p.title === title);
}

// What the player bar of a page says about another device.
const remoteText = (page) => page.evaluate(() => {
  const el = document.getElementById('pb-remote');
  return el && !el.hidden ? el.textContent : '';
});

// The seek bar's position on a page in seconds (the mini player keeps it hidden but current).
const shownTime = (page, id = 'time-current') => page.evaluate((sel) => {
  const [m, sec] = document.getElementById(sel).textContent.split(':').map(Number);
  return m * 60 + sec;
}, id);

beforeEach(async () => {
  await put({ queue: [], progress: {}, history: [], player: null, downloads: [] });
  // Nobody plays when a test starts: both pages load afresh.
  await Promise.all([openShow(desktop), openShow(phone)]);
});

test('a device resumes from the newest position any device saved, never its own older one', async () => {
  // The phone listens to the start and pauses at about 5 s.
  await playRow(phone, EP1);
  await phone.evaluate(() => { document.getElementById(document.getElementById('player').dataset.audio).currentTime = 5; });
  await phone.click('#play-toggle');
  await until(async () => (await progressOf(EP1))?.pos >= 4.5, { what: 'the phone\'s place stored' });

  // The desktop plays the same episode on to 40 s and pauses; then its window goes away.
  await playRow(desktop, EP1);
  await until(async () => /Playing on Study desk/.test(await remoteText(phone)), { what: 'the phone following the desktop' });
  await desktop.locator('#seek').fill('40');
  await until(async () => (await audioState(desktop)).time >= 40, { what: 'the desktop at 40 s' });
  await desktop.click('#play-toggle');
  await until(async () => (await progressOf(EP1))?.pos >= 40, { what: 'the desktop\'s place stored' });
  await desktop.goto('about:blank');
  await until(async () => (await remoteText(phone)) === '', { what: 'the phone no longer a remote' });

  // The phone's play button starts from the desktop's place, and that place is what stays saved.
  await phone.click('#play-toggle');
  await until(async () => {
    const a = await audioState(phone);
    return !a.paused && a.time >= 40;
  }, { what: 'the phone playing from 40 s' });
  for (let i = 0; i < 6; i += 1) {
    const saved = await progressOf(EP1);
    assert.ok(saved.pos >= 40, `saved position went back to ${saved.pos}`);
    await phone.waitForTimeout(300);
  }
  // What the phone hears from there is saved, its wrong clock notwithstanding.
  await until(async () => (await progressOf(EP1))?.pos >= 44, { timeout: 15000, what: 'the phone\'s later place stored' });
  await phone.click('#play-toggle');
  assert.deepEqual(phone.errors, []);
});

test('one player at a time: the other device is its remote until "Play here" moves playback', async () => {
  await put({ queue: [{ id: 'q-next', title: 'Queued tone', subtitle: 'Tests', kind: 'episode', duration: 60,
    audioUrl: `${s.fixtures.base}/audio/tone.wav?ep=queued` }] });
  await playRow(desktop, EP1);
  // The phone shows where it plays, with the live position.
  await until(async () => (await remoteText(phone)) === 'Playing on Study desk', { what: '"Playing on" on the phone' });
  assert.equal((await audioState(phone)).paused, true);
  const t1 = await shownTime(phone);
  await until(async () => (await shownTime(phone)) >= t1 + 2, { what: 'the phone\'s position moving' });
  assert.ok(Math.abs((await shownTime(phone)) - (await audioState(desktop)).time) < 3, 'live position within 3 s');

  // Pause, seek, skip and speed from the phone act on the desktop.
  await phone.click('#play-toggle');
  await until(async () => (await audioState(desktop)).paused, { what: 'the desktop paused from the phone' });
  await phone.click('#open-now-playing');
  await phone.waitForSelector('#now-playing:not([hidden])');
  assert.equal(await phone.locator('#np-remote').innerText(), 'Playing on Study desk');
  assert.ok(await phone.locator('#np-play-here').isVisible());
  await phone.locator('#np-seek').fill('12');
  await until(async () => Math.abs((await audioState(desktop)).time - 12) < 1, { what: 'the desktop at 12 s' });
  await phone.click('#np-skip-fwd');
  await until(async () => Math.abs((await audioState(desktop)).time - 42) < 1, { what: 'the desktop skipped to 42 s' });
  await phone.selectOption('#np-speed', '1.5');
  await until(() => desktop.evaluate(() => document.getElementById(document.getElementById('player').dataset.audio)
    .playbackRate === 1.5), { what: 'the desktop at 1.5×' });
  await phone.click('#np-play-toggle');
  await until(async () => !(await audioState(desktop)).paused, { what: 'the desktop playing again' });
  assert.equal((await audioState(phone)).paused, true, 'the phone stays quiet');

  // "Next" from the phone: the desktop takes the queued entry, which leaves the queue once.
  await phone.click('#np-next-btn');
  await until(async () => (await audioState(desktop)).src.includes('ep=queued') && !(await audioState(desktop)).paused,
    { what: 'the desktop playing the queued entry' });
  await until(async () => (await engineState(s)).queue.length === 0, { what: 'the queue taken once' });
  await until(async () => (await phone.locator('#np-title').innerText()) === 'Queued tone', { what: 'the phone following' });
  await phone.keyboard.press('Escape');

  await shootThemes(phone, 'one-player-remote', [['phone', PHONE]]);
  assert.deepEqual(await axeInBothThemes(phone), []);
  await desktop.setViewportSize(DESKTOP);

  // "Play here": the phone plays on from the desktop's place; the desktop becomes the remote.
  await until(async () => (await audioState(desktop)).time > 3, { what: 'the desktop 3 s into the entry' });
  const at = (await audioState(desktop)).time;
  await phone.click('#play-here');
  await until(async () => {
    const a = await audioState(phone);
    return !a.paused && a.src.includes('ep=queued');
  }, { what: 'the phone playing' });
  assert.ok((await audioState(phone)).time >= at - 1, 'playback moved with its position');
  await until(async () => (await audioState(desktop)).paused, { what: 'the desktop paused' });
  await until(async () => (await remoteText(desktop)) === 'Playing on Kitchen phone', { what: '"Playing on" on the desktop' });
  await shootThemes(desktop, 'one-player-remote', [['desktop', DESKTOP]]);
  assert.deepEqual(await axeInBothThemes(desktop), []);
  await phone.click('#play-toggle');
  assert.deepEqual(phone.errors, []);
});

// A phone asleep or out of reach stops announcing: after a short silence the other device is no
// longer its remote and plays on its own.
test('a player that falls silent stops being the player', async () => {
  await playRow(desktop, EP1);
  await until(async () => (await remoteText(phone)) === 'Playing on Study desk', { what: '"Playing on" on the phone' });
  await desktop.click('#play-toggle');
  // The desktop loses its connection: it can no longer announce.
  await desktop.context().setOffline(true);
  try {
    await until(async () => (await remoteText(phone)) === '', { timeout: 20000, what: 'the silent player dropped' });
    await phone.click('#play-toggle');
    await until(async () => !(await audioState(phone)).paused, { what: 'the phone playing on its own' });
  } finally {
    await desktop.context().setOffline(false);
  }
  // Back online, the desktop learns another device plays and stays quiet.
  await until(async () => (await remoteText(desktop)) === 'Playing on Kitchen phone', { timeout: 20000,
    what: 'the desktop following the phone' });
  assert.equal((await audioState(desktop)).paused, true);
  await phone.click('#play-toggle');
});

// Two tabs of one browser share the device's name but take turns like two devices.
test('two tabs of one browser: one plays, the other follows it', async () => {
  const tab = await desktop.context().newPage();
  try {
    await openShow(tab);
    await playRow(desktop, EP1);
    await until(async () => (await remoteText(tab)) === 'Playing on Study desk', { what: 'the second tab following' });
    // Both stay as they are over a few of the player's beats.
    for (let i = 0; i < 4; i += 1) {
      await tab.waitForTimeout(1500);
      assert.equal((await audioState(desktop)).paused, false, 'the first tab keeps playing');
      assert.equal(await remoteText(tab), 'Playing on Study desk');
    }
    await tab.click('#play-here');
    await until(async () => !(await audioState(tab)).paused && (await audioState(desktop)).paused,
      { what: 'playback moved to the second tab' });
    await tab.click('#play-toggle');
  } finally {
    await tab.close();
  }
});

test('only the device that plays takes the next queue entry', async () => {
  const queued = (n) => ({ id: `q${n}`, title: `Queued ${n}`, kind: 'episode', duration: 60,
    audioUrl: `${s.fixtures.base}/audio/tone.wav?ep=q${n}` });
  await put({ queue: [queued(1), queued(2)] });
  // Both started the episode; the desktop, last, plays it to its end.
  await playRow(phone, EP2);
  await playRow(desktop, EP2);
  await until(async () => (await audioState(phone)).paused, { what: 'the phone paused' });
  await desktop.locator('#seek').fill('58');
  await until(async () => (await audioState(desktop)).src.includes('ep=q1'), { timeout: 15000, what: 'the desktop on the next entry' });
  await desktop.waitForTimeout(2500);
  assert.deepEqual((await engineState(s)).queue.map((q) => q.id), ['q2']);
  assert.equal((await audioState(phone)).paused, true);
  await desktop.click('#play-toggle');
});

test('an episode whose host cannot be reached says so and points to the downloads', async () => {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml' });
    res.end(`<?xml version="1.0"?><rss version="2.0"><channel><title>Faraway Show</title>
      <item><title>Unreachable episode</title><guid>far-1</guid>
      <enclosure url="http://${deadHost}/far.mp3" type="audio/mpeg" length="1000"/></item></channel></rss>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    await open(desktop, `#/podcast/${encodeURIComponent(`http://127.0.0.1:${server.address().port}/far.xml`)}`);
    await desktop.waitForSelector('.episode');
    await desktop.getByRole('button', { name: 'Play Unreachable episode', exact: true }).click();
    await desktop.waitForSelector('#toast.show.error');
    const text = await desktop.locator('#toast').innerText();
    assert.match(text, new RegExp(`${deadHost.replace(/\./g, '\\.')} cannot be reached`));
    assert.match(text, /downloaded.*Downloads/);
  } finally {
    await new Promise((r) => server.close(r));
  }
});

test('music keeps a speed of its own: 1× after a podcast at 1.5×, and its own choice sticks', async () => {
  await put({ settings: { ...(await engineState(s)).settings, playbackSpeed: 1.5, musicSpeed: null },
    queue: [{ id: 'track-1', title: 'A tune', kind: 'local', duration: 60,
      playUrl: `${s.fixtures.base}/audio/tone.wav?ep=track`, audioUrl: '' }] });
  await openShow(desktop);
  await playRow(desktop, EP1);
  const rate = () => desktop.evaluate(() => document.getElementById(document.getElementById('player').dataset.audio).playbackRate);
  assert.equal(await rate(), 1.5);
  await open(desktop, '#/queue');
  await desktop.getByRole('button', { name: 'Play now: A tune' }).click();
  await until(async () => (await audioState(desktop)).src.includes('ep=track'), { what: 'the track playing' });
  assert.equal(await rate(), 1);
  await desktop.selectOption('#speed', '1.25');
  await until(async () => (await engineState(s)).settings.musicSpeed === 1.25, { what: 'the music speed kept' });
  assert.equal((await engineState(s)).settings.playbackSpeed, 1.5, 'the podcast speed stays');
  await openShow(desktop);
  await playRow(desktop, EP2);
  assert.equal(await rate(), 1.5);
  await desktop.click('#play-toggle');
});

test('the queue shows what plays and its total time; an empty queue hides the hint and "Clear queue"', async () => {
  await put({ player: null });
  await open(desktop, '#/queue');
  assert.equal(await desktop.locator('#pb-title').innerText(), 'Nothing playing');
  await desktop.click('#play-toggle');
  await until(async () => /Nothing to play yet/.test(await desktop.locator('#toast').innerText()),
    { what: 'play with nothing loaded saying so' });
  assert.equal(await desktop.locator('#clear-queue').isVisible(), false);
  assert.equal(await desktop.locator('#queue-hint').isVisible(), false);
  await put({ queue: [
    { id: 'a', title: 'First queued', kind: 'episode', duration: 1800, audioUrl: `${s.fixtures.base}/audio/tone.wav?ep=a` },
    { id: 'b', title: 'Second queued', kind: 'episode', duration: 2700, audioUrl: `${s.fixtures.base}/audio/tone.wav?ep=b` },
  ], progress: { a: { pos: 600, dur: 1800, updatedAt: Date.now() } } });
  await openShow(desktop);
  await playRow(desktop, EP1);
  await desktop.evaluate(() => { location.hash = '#/queue'; });
  await desktop.waitForSelector('.queue-item');
  assert.equal(await desktop.locator('#queue-total').innerText(), '2 episodes, 1 h 5 min in all');
  assert.match(await desktop.locator('#queue-now').innerText(), new RegExp(`Playing[\\s\\S]*${EP1}`));
  assert.ok(await desktop.locator('#clear-queue').isVisible());
  assert.ok(await desktop.locator('#queue-hint').isVisible());
  await desktop.click('#play-toggle');
  await shootThemes(desktop, 'queue-summary');
});

test('the theme is chosen per device; the shared setting is only its first default', async () => {
  const theme = (page) => page.evaluate(() => document.documentElement.dataset.theme);
  await put({ settings: { ...(await engineState(s)).settings, theme: 'light' } });
  await Promise.all([open(desktop, '#/settings'), open(phone, '#/settings')]);
  assert.equal(await theme(desktop), 'light');
  assert.equal(await theme(phone), 'light');
  assert.equal(await phone.locator('#set-device-name').inputValue(), 'Kitchen phone');
  try {
    await phone.selectOption('#set-theme', 'dark');
    assert.equal(await theme(phone), 'dark');
    await open(phone, '#/discover');
    assert.equal(await theme(phone), 'dark', 'kept on this device');
    await open(desktop, '#/settings');
    assert.equal(await theme(desktop), 'light', 'the other device keeps its own');
    assert.equal((await engineState(s)).settings.theme, 'light', 'the shared setting is left alone');
  } finally {
    await phone.evaluate(() => localStorage.removeItem('quarlo.theme'));
  }
});

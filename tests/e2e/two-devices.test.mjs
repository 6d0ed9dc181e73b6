// Two devices on one engine, a desktop window and a phone: one plays after the other, both
// queue, both bookmark, both subscribe, and a phone left idle is used again with its old copy of
// the state. Every change of both devices is kept by the engine and shown on both screens within
// 2 s, and the other device's changes never interrupt what is playing.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchPhone } from './helpers/browser.mjs';
import { openSession, closeSession, openApp, putPatch, engineState, until, audioState } from './helpers/session.mjs';

const SHOWN_WITHIN_MS = 2000;

let s;
let desktop;
let phone;
let phoneBrowser;

before(async () => {
  s = await openSession();
  desktop = s.page;
  // The phone: a browser of its own with a phone's screen and touch.
  phoneBrowser = await launchPhone();
  phone = await phoneBrowser.newPage();
});

after(async () => {
  await phoneBrowser?.close();
  await closeSession(s);
});

const FEED = () => `${s.fixtures.base}/feeds/show.xml`;
const ATOM = () => `${s.fixtures.base}/feeds/show.atom`;

const put = (patch) => putPatch(s, patch);
const open = (page, hash) => openApp(s, hash, page);

async function openPodcast(page, feedUrl) {
  await open(page, `#/podcast/${encodeURIComponent(feedUrl)}`);
  await page.waitForSelector('.episode');
}

// Moves to another screen without loading the page again (the state stays the page's own).
async function show(page, hash, selector) {
  await page.evaluate((h) => { location.hash = h; }, hash);
  if (selector) await page.waitForSelector(selector);
}

// The engine's revision: every write raises it.
async function revision() {
  return (await (await fetch(`${s.engine.url}api/state/changes?since=0`)).json()).rev;
}

async function titles(page) {
  return page.locator('.episode .ep-title').allInnerTexts();
}

function shownOnBoth(what, check) {
  return Promise.all([desktop, phone].map((page) => until(() => check(page),
    { timeout: SHOWN_WITHIN_MS, interval: 100, what: `${what} on the ${page === phone ? 'phone' : 'desktop'}` })));
}

// The phone's player bar has no room for the bookmark button; its keyboard shortcut opens the
// same dialog.
async function bookmark(page, note) {
  if (await page.locator('#bookmark-btn').isVisible()) {
    await page.click('#bookmark-btn');
  } else {
    await page.locator('body').click({ position: { x: 5, y: 300 } });
    await page.keyboard.press('b');
  }
  await page.waitForSelector('#bookmark-dialog[open]');
  await page.fill('#bookmark-note', note);
  await page.click('#bookmark-save');
}

beforeEach(async () => {
  await put({ queue: [], subscriptions: [], bookmarks: [], progress: {}, downloads: [], history: [] });
  await Promise.all([openPodcast(desktop, FEED()), openPodcast(phone, FEED())]);
});

// A phone's row keeps its actions behind the row's menu: open it, then choose.
async function phoneAction(row, action) {
  await row.locator('.row-menu-btn').click();
  await row.locator(action).click();
}

test('both queue at once: the two entries are kept and both queues show them', async () => {
  const names = await titles(desktop);
  await Promise.all([
    desktop.locator('.episode .add-queue').nth(0).click(),
    phoneAction(phone.locator('.episode').nth(1), '.add-queue'),
  ]);
  await phoneAction(phone.locator('.episode').nth(2), '.play-next');
  await until(async () => (await engineState(s)).queue.length === 3, { what: 'three entries stored' });
  const stored = (await engineState(s)).queue.map((q) => q.title);
  assert.equal(stored[0], names[2], 'play next goes first');
  assert.deepEqual([...stored].sort(), [...names].sort());
  await Promise.all([show(desktop, '#/queue'), show(phone, '#/queue')]);
  await shownOnBoth('the three queued entries', async (page) =>
    JSON.stringify(await page.locator('.queue-item .q-title').allInnerTexts()) === JSON.stringify(stored));

  // One removes an entry while the other moves one: both happen. Where the moved entry lands
  // depends on whether the phone saw the removal before its click; nothing else does.
  const before = await revision();
  await Promise.all([
    desktop.getByRole('button', { name: `Remove from queue: ${stored[1]}` }).click(),
    phone.getByRole('button', { name: `Move up: ${stored[2]}` }).click(),
  ]);
  await until(async () => (await revision()) >= before + 2, { what: 'both changes stored' });
  const kept = (await engineState(s)).queue.map((q) => q.title);
  assert.deepEqual([...kept].sort(), [stored[0], stored[2]].sort());
  await shownOnBoth('the queue after a removal and a move', async (page) =>
    JSON.stringify(await page.locator('.queue-item .q-title').allInnerTexts()) === JSON.stringify(kept));
});

test('both subscribe at once: both subscriptions are kept and both libraries show them', async () => {
  await openPodcast(phone, ATOM());
  await Promise.all([desktop.click('#subscribe-btn'), phone.click('#subscribe-btn')]);
  await until(async () => (await engineState(s)).subscriptions.length === 2, { what: 'two subscriptions stored' });
  const feeds = (await engineState(s)).subscriptions.map((p) => p.feedUrl).sort();
  assert.deepEqual(feeds, [FEED(), ATOM()].sort());
  await Promise.all([show(desktop, '#/library', '#subscription-grid'), show(phone, '#/library', '#subscription-grid')]);
  await shownOnBoth('both subscriptions', async (page) => {
    const text = await page.locator('#subscription-grid').innerText();
    // The catalogue's name, or the feed's own title once the library has refreshed it.
    return /Fixture Radio Hour/.test(text) && /Atom Fixture Show|Fixture Atom Show/.test(text);
  });
  // Unsubscribing on the phone leaves the desktop's subscription.
  await show(phone, `#/podcast/${encodeURIComponent(ATOM())}`, '#subscribe-btn[aria-pressed="true"]');
  await phone.click('#subscribe-btn');
  await until(async () => (await engineState(s)).subscriptions.length === 1, { what: 'one unsubscribed' });
  assert.equal((await engineState(s)).subscriptions[0].feedUrl, FEED());
  await shownOnBoth('the remaining subscription', async (page) => {
    if (page === phone) return (await page.locator('#subscribe-btn').getAttribute('aria-pressed')) === 'false';
    const text = await page.locator('#subscription-grid').innerText();
    return /Fixture Radio Hour/.test(text) && !/Atom Fixture Show|Fixture Atom Show/.test(text);
  });
});

// One player at a time: the phone starting an episode takes over from the desktop, which
// pauses; both places and both bookmarks are kept.
test('one plays after the other and both bookmark: both places and bookmarks are kept', async () => {
  const names = await titles(desktop);
  await desktop.locator('.episode .play-ep').nth(0).click();
  await until(async () => (await audioState(desktop)).time > 4, { timeout: 30000, what: 'the desktop playing past 4 s' });
  await until(async () => Object.values((await engineState(s)).progress).some((p) => p.pos > 2),
    { timeout: 10000, what: 'the desktop\'s place stored' });
  await bookmark(desktop, 'Desktop note');

  await phone.locator('.episode .play-ep').nth(1).click();
  await until(async () => (await audioState(phone)).time > 4 && (await audioState(desktop)).paused,
    { timeout: 30000, what: 'the phone playing past 4 s and the desktop paused' });
  await until(async () => Object.values((await engineState(s)).progress).filter((p) => p.pos > 2).length === 2,
    { timeout: 10000, what: 'both places stored' });
  const phoneSrc = (await audioState(phone)).src;
  await bookmark(phone, 'Phone note');
  await until(async () => (await engineState(s)).bookmarks.length === 2, { what: 'two bookmarks stored' });
  // The desktop queues something while the phone plays: the phone keeps playing.
  await desktop.locator('.episode .add-queue').nth(2).click();
  await until(async () => (await engineState(s)).queue.length === 1, { what: 'queued from the desktop' });
  const playing = await audioState(phone);
  assert.equal(playing.paused, false);
  assert.equal(playing.src, phoneSrc);

  await phone.getByRole('button', { name: 'Pause', exact: true }).click();
  const state = await engineState(s);
  const byTitle = Object.fromEntries(Object.values(state.progress).map((p) => [p.title, p]));
  assert.ok(byTitle[names[0]].pos > 2 && byTitle[names[1]].pos > 2, JSON.stringify(state.progress));
  assert.deepEqual(state.history.map((h) => h.title).sort(), [names[0], names[1]].sort());
  await shownOnBoth('both resume points', async (page) => {
    const meta = await page.locator('.episode .ep-meta').allInnerTexts();
    return /Resume at/.test(meta[0]) && /Resume at/.test(meta[1]);
  });
  await Promise.all([show(desktop, '#/library', '#subscription-grid'), show(phone, '#/library', '#subscription-grid')]);
  await shownOnBoth('both bookmarks', async (page) => {
    const text = await page.locator('section[aria-labelledby="bm-h"]').innerText();
    return /Desktop note/.test(text) && /Phone note/.test(text);
  });
});

// The phone keeps its old copy while it is away; used again, its changes join the desktop's
// instead of replacing them, and it catches up with what the desktop did meanwhile.
test('a phone left idle and used again keeps every change of both devices', async () => {
  const names = await titles(desktop);
  await phoneBrowser.context.setOffline(true);
  await desktop.locator('.episode .add-queue').nth(0).click();
  await desktop.locator('.episode').nth(0).getByRole('button', { name: /Save offline/ }).click();
  await desktop.click('#subscribe-btn');
  await until(async () => {
    const st = await engineState(s);
    return st.queue.length === 1 && st.downloads.length === 1 && st.subscriptions.length === 1;
  }, { timeout: 15000, what: 'the desktop\'s changes stored' });
  // The phone still shows its old copy.
  assert.equal(await phone.locator('#subscribe-btn').getAttribute('aria-pressed'), 'false');

  await phoneBrowser.context.setOffline(false);
  await phoneAction(phone.locator('.episode').nth(1), '.add-queue');
  await phoneAction(phone.locator('.episode').nth(1), '.save-ep');
  await until(async () => {
    const st = await engineState(s);
    return st.queue.length === 2 && st.downloads.length === 2;
  }, { timeout: 15000, what: 'the phone\'s changes stored beside the desktop\'s' });
  const st = await engineState(s);
  assert.deepEqual(st.queue.map((q) => q.title), [names[0], names[1]]);
  assert.deepEqual(st.downloads.map((d) => d.title).sort(), [names[0], names[1]].sort());
  assert.equal(st.subscriptions.length, 1);

  await shownOnBoth('both downloads and the subscription', async (page) => {
    const meta = await page.locator('.episode .ep-meta').allInnerTexts();
    const pressed = await page.locator('#subscribe-btn').getAttribute('aria-pressed');
    return /Saved offline/.test(meta[0]) && /Saved offline/.test(meta[1]) && pressed === 'true';
  });
  await Promise.all([show(desktop, '#/queue'), show(phone, '#/queue')]);
  await shownOnBoth('both queued entries', async (page) =>
    JSON.stringify(await page.locator('.queue-item .q-title').allInnerTexts()) === JSON.stringify([names[0], names[1]]));
  assert.deepEqual(s.pageErrors, []);
  assert.deepEqual(phone.errors, []);
});

// A whole-section write carries the revision its edit was made on. Here the desktop's poll is
// held back, so it has not seen the phone's queue entry when it writes the queue whole: the
// engine refuses (409), the desktop makes its edit again on the engine's value, and both
// entries are kept. Clearing the queue removes only the entries the listener saw.
test('a whole write made on an old copy is made again on the current value', async () => {
  let held = [];
  await desktop.route('**/api/state/changes*', (route) => { held.push(route); });
  const statuses = [];
  const onResponse = (res) => { if (res.url().endsWith('/api/state/put')) statuses.push(res.status()); };
  desktop.on('response', onResponse);
  try {
    // The poll on its way is ended, so the next one is held.
    await desktop.evaluate(() => window.dispatchEvent(new Event('online')));
    await until(() => held.length > 0, { what: 'the desktop\'s poll held' });
    const res = await fetch(`${s.engine.url}api/state/change`, { method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ section: 'queue', ops: [{ op: 'insert', item: { id: 'from-phone', title: 'P' } }] }) });
    assert.equal(res.status, 200);
    const saved = await desktop.evaluate(async () => {
      const store = await import('/js/core/state.js');
      return store.save('queue', (q) => [...(Array.isArray(q) ? q : []), { id: 'from-desktop', title: 'D' }]);
    });
    assert.equal(saved, true);
    assert.deepEqual(statuses, [409, 200]);
    assert.deepEqual((await engineState(s)).queue.map((q) => q.id), ['from-phone', 'from-desktop']);

    // The desktop still has not heard of the phone's next entry; its clear leaves it.
    await fetch(`${s.engine.url}api/state/change`, { method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ section: 'queue', ops: [{ op: 'insert', item: { id: 'later', title: 'L' } }] }) });
    const cleared = await desktop.evaluate(async () => (await import('/js/player/queue.js')).clearAll());
    assert.equal(cleared, true);
    assert.deepEqual((await engineState(s)).queue.map((q) => q.id), ['later']);
  } finally {
    desktop.off('response', onResponse);
    await desktop.unroute('**/api/state/changes*');
    for (const route of held) await route.abort().catch(() => {});
    held = [];
  }
  assert.deepEqual(s.pageErrors, []);
});

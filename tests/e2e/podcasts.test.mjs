// Browsing and listening against the real engine: discover, a podcast page, playing with the
// position kept across an engine restart, subscribing, the queue, presets, a failing feed and
// "Add by address" bringing its field into view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, openApp, restartEngine, engineState, until, shoot, audioState }
  from './helpers/session.mjs';
import { PHONE, DESKTOP } from './helpers/shots.mjs';
import fs from 'node:fs';
import path from 'node:path';
import { corpusDir } from './helpers/paths.mjs';

let s;
before(async () => { s = await openSession(); });
after(async () => { await closeSession(s); });

const FIXTURE_FEED = () => `${s.fixtures.base}/feeds/show.xml`;

async function openFixturePodcast() {
  await openApp(s, '#/discover');
  await s.page.getByRole('link', { name: /Fixture Radio Hour/ }).click();
  await s.page.waitForSelector('.episode');
}

test('discover lists the catalogue with artwork and finds shows as you type', async () => {
  const page = s.page;
  await page.waitForSelector('#podcast-grid .card');
  assert.equal(await page.locator('#podcast-grid .card').count(), 4);
  // Artwork comes through the engine's icon proxy and really loads.
  await until(() => page.evaluate(() => {
    const img = document.querySelector('#podcast-grid .card img');
    return img && img.complete && img.naturalWidth > 0 && img.src.includes('/api/media/icon?url=');
  }), { what: 'cover art through the icon proxy' });
  await page.fill('#discover-search', 'json');
  await until(async () => (await page.locator('#podcast-grid .card').count()) === 1, { what: 'search result' });
  assert.match(await page.locator('#podcast-grid').innerText(), /JSON Fixture Show/);
  await page.fill('#discover-search', 'kjv');
  await page.waitForSelector('.bible-results .card');
  assert.match(await page.locator('.bible-results').innerText(), /Fixture Bible/);
  await page.fill('#discover-search', '');
  await page.getByRole('button', { name: 'Faith' }).click();
  assert.equal(await page.locator('#podcast-grid .card').count(), 1);
  await page.getByRole('button', { name: 'All' }).click();
  await shoot(page, 'discover');
});

test('a podcast page lists the episodes of RSS, Atom and JSON feeds, notes sanitised', async () => {
  await openFixturePodcast();
  const page = s.page;
  assert.equal(await page.locator('.episode').count(), 3);
  assert.match(await page.locator('h1').innerText(), /Fixture Radio Hour/);
  const meta = await page.locator('.episode .ep-meta').first().innerText();
  assert.match(meta, /\d+:\d\d/, 'duration shown');
  assert.match(meta, /\d{4}/, 'date shown');
  await page.evaluate(() => { window.__pwned = 0; });
  for (const d of await page.locator('.ep-notes').all()) await d.locator('summary').click();
  await page.waitForTimeout(300);
  const notes = await page.evaluate(() => [...document.querySelectorAll('.notes')].map((n) => n.innerHTML).join('\n'));
  assert.ok(notes.length > 0);
  assert.doesNotMatch(notes, /<script|onerror|onload|javascript:/i);
  await shoot(page, 'podcast');
  // The same page reads Atom and JSON feeds.
  for (const [name, count] of [[/Atom Fixture Show/, 2], [/JSON Fixture Show/, 2]]) {
    await openApp(s, '#/discover');
    await page.getByRole('link', { name }).click();
    await page.waitForSelector('.episode');
    assert.equal(await page.locator('.episode').count(), count);
    assert.equal(await page.locator('.episode .play-ep:not([disabled])').count(), count);
  }
});

test('playing an episode advances time, and the position survives an engine restart', async () => {
  await openFixturePodcast();
  const page = s.page;
  const firstTitle = await page.locator('.episode .ep-title').first().innerText();
  await page.locator('.episode .play-ep').first().click();
  await until(async () => (await audioState(page)).time > 3, { timeout: 20000, what: 'playback time to pass 3 s' });
  assert.match(await page.locator('#pb-title').innerText(), new RegExp(firstTitle));
  assert.notEqual(await page.locator('#time-current').innerText(), '0:00');
  await shoot(page, 'playing');
  await page.getByRole('button', { name: 'Pause', exact: true }).click();
  const pausedAt = (await audioState(page)).time;
  // The pause saves the place; the engine holds it.
  const saved = await until(async () => {
    const st = await engineState(s);
    const entry = Object.values(st.progress || {}).find((p) => p.pos >= 3);
    return entry;
  }, { what: 'progress saved in the engine' });
  assert.ok(Math.abs(saved.pos - pausedAt) < 1.5, `saved ${saved.pos}, paused at ${pausedAt}`);

  await restartEngine(s);
  await openFixturePodcast();
  assert.match(await page.locator('.episode .ep-meta').first().innerText(), /Resume at 0:0[3-9]/);
  // The player bar comes back with the episode, paused at its place.
  assert.match(await page.locator('#pb-title').innerText(), new RegExp(firstTitle));
  await page.locator('.episode .play-ep').first().click();
  await until(async () => {
    const a = await audioState(page);
    return !a.paused && a.time >= saved.pos - 0.5;
  }, { timeout: 15000, what: 'playback resuming at the saved place' });
  await page.getByRole('button', { name: 'Pause', exact: true }).click();
  const st = await engineState(s);
  assert.ok(st.history.some((h) => h.title === firstTitle), 'history records the episode');
});

test('player controls: skips by the settings, speed, keyboard, media session, bookmarks, sleep timer', async () => {
  await openFixturePodcast();
  const page = s.page;
  const playingTitle = await page.locator('.episode .ep-title').nth(1).innerText();
  await page.locator('.episode .play-ep').nth(1).click();
  await until(async () => (await audioState(page)).time > 0.5, { timeout: 15000, what: 'playback' });
  const before = (await audioState(page)).time;
  await page.click('#skip-fwd');
  const after = (await audioState(page)).time;
  assert.ok(after - before >= 29 && after - before < 32, `skip forward moved ${after - before} s`);
  await page.click('#skip-back');
  const back = (await audioState(page)).time;
  assert.ok(after - back >= 14 && after - back < 17, `skip back moved ${after - back} s`);
  await page.selectOption('#speed', '1.5');
  assert.equal(await page.evaluate(() => document.getElementById('audio-remote').playbackRate), 1.5);
  // Keyboard: B opens the bookmark dialog at the current time.
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press('b');
  await page.waitForSelector('#bookmark-dialog[open]');
  await page.fill('#bookmark-note', 'Great quote here');
  await page.click('#bookmark-save');
  const mark = await until(async () => (await engineState(s)).bookmarks[0], { what: 'bookmark saved' });
  assert.equal(mark.note, 'Great quote here');
  assert.ok(mark.pos >= 14, `bookmark at ${mark.pos}`);
  await page.keyboard.press('k');
  await until(async () => (await audioState(page)).paused, { what: 'paused by keyboard' });
  await page.keyboard.press('k');
  await until(async () => !(await audioState(page)).paused, { what: 'playing again by keyboard' });
  assert.equal(await page.evaluate(() => navigator.mediaSession.metadata?.title), playingTitle);
  await page.selectOption('#speed', '1');

  // Sleep timer at the end of the episode: playback stops there and the queue waits.
  await page.locator('.episode .add-queue').first().click();
  await until(async () => (await engineState(s)).queue.length === 1, { what: 'one queued' });
  await page.selectOption('#sleep', 'end');
  assert.equal(await page.locator('#sleep-left').innerText(), 'Stops at end');
  await page.evaluate(() => { const el = document.getElementById('audio-remote'); el.currentTime = el.duration - 1; });
  await page.waitForSelector('#toast:has-text("Sleep timer")', { timeout: 15000 });
  assert.equal((await audioState(page)).paused, true);
  assert.equal((await engineState(s)).queue.length, 1, 'the queue did not advance');
  await page.goto('about:blank');
  await fetch(`${s.engine.url}api/state/put`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ section: 'queue', data: [] }) });
  await openApp(s, '#/library');
  assert.match(await page.locator('section[aria-labelledby="bm-h"]').innerText(), /Great quote here/);
});

test('subscribing shows the podcast in the library, unsubscribing removes it', async () => {
  await openFixturePodcast();
  const page = s.page;
  await page.click('#subscribe-btn');
  await until(async () => (await page.locator('#subscribe-btn').getAttribute('aria-pressed')) === 'true');
  await until(async () => (await engineState(s)).subscriptions.length === 1, { what: 'subscription saved' });
  await openApp(s, '#/library');
  await page.waitForSelector('#subscription-grid .card');
  assert.match(await page.locator('#subscription-grid').innerText(), /Fixture Radio Hour/);
  await shoot(page, 'library');
  await page.locator('#subscription-grid .card-link').first().click();
  await page.click('#subscribe-btn');
  await until(async () => (await engineState(s)).subscriptions.length === 0, { what: 'unsubscribed' });
});

test('subscribing by address reads the feed first and refuses one that fails', async () => {
  const page = s.page;
  await openApp(s, '#/library');
  await page.fill('#feed-address', `${s.fixtures.base}/feeds/error500`);
  await page.click('#add-feed-form button[type=submit]');
  await page.waitForSelector('#add-feed-form .error-text');
  assert.match(await page.locator('#add-feed-form .error-text').innerText(), /Could not load that online feed/);
  assert.equal((await engineState(s)).subscriptions.length, 0);
  // A page that is not a feed is refused in words too; a feed after blank lines is fine.
  await page.fill('#feed-address', `${s.fixtures.base}/feeds/plain.txt`);
  await page.click('#add-feed-form button[type=submit]');
  await page.waitForSelector('#add-feed-form .error-text:has-text("did not return a podcast feed")');
  await page.fill('#feed-address', `${s.fixtures.base}/feeds/leading-blanks.xml`);
  await page.click('#add-feed-form button[type=submit]');
  await page.waitForSelector('.episode');
  await page.click('#subscribe-btn');
  await until(async () => (await engineState(s)).subscriptions.length === 0, { what: 'unsubscribed' });
  await openApp(s, '#/library');
  await page.fill('#feed-address', `${s.fixtures.base}/feeds/show.atom`);
  await page.click('#add-feed-form button[type=submit]');
  await page.waitForSelector('.episode');
  assert.equal(await page.locator('.episode').count(), 2);
  const subs = (await engineState(s)).subscriptions;
  assert.deepEqual(subs.map((p) => p.feedUrl), [`${s.fixtures.base}/feeds/show.atom`]);
  await page.click('#subscribe-btn');
  await until(async () => (await engineState(s)).subscriptions.length === 0, { what: 'unsubscribed' });
});

test('the queue is reordered by keyboard and buttons and the order survives a reload', async () => {
  await openFixturePodcast();
  const page = s.page;
  const titles = await page.locator('.episode .ep-title').allInnerTexts();
  for (const b of await page.locator('.episode .add-queue').all()) await b.click();
  // Three quick writes of the same section land complete and in order.
  await until(async () => (await engineState(s)).queue.length === 3, { what: 'three queued' });
  assert.deepEqual((await engineState(s)).queue.map((q) => q.title), titles);
  await openApp(s, '#/queue');
  await page.waitForSelector('.queue-item');
  // Keyboard: move the first entry down one place.
  await page.locator('.queue-item').first().focus();
  await page.keyboard.press('Alt+ArrowDown');
  await until(async () => (await page.locator('.queue-item .q-title').allInnerTexts())[1] === titles[0]);
  // Button: move the last entry up.
  await page.getByRole('button', { name: `Move up: ${titles[2]}` }).click();
  const want = [titles[1], titles[2], titles[0]];
  await until(async () => JSON.stringify(await page.locator('.queue-item .q-title').allInnerTexts()) === JSON.stringify(want),
    { what: 'reordered queue' });
  await shoot(page, 'queue');
  await page.reload();
  await page.waitForSelector('.queue-item');
  assert.deepEqual(await page.locator('.queue-item .q-title').allInnerTexts(), want);
  assert.deepEqual((await engineState(s)).queue.map((q) => q.title), want);
  await page.getByRole('button', { name: `Remove from queue: ${titles[2]}` }).click();
  await until(async () => (await engineState(s)).queue.length === 2, { what: 'removed' });
  await page.getByRole('button', { name: 'Clear queue' }).click();
});

test('a listening preset changes the settings, and the screen shows them', async () => {
  const page = s.page;
  await openApp(s, '#/settings');
  await page.waitForSelector('.preset');
  await page.locator('.preset[data-preset="study_speed_pod"]').click();
  await until(async () => (await engineState(s)).settings.preset_type === 'study_speed_pod', { what: 'preset saved' });
  const st = (await engineState(s)).settings;
  assert.equal(st.playbackSpeed, 1.5);
  assert.equal(st.eqPreset, 'crisp');
  assert.equal(st.defaultCountry, 'us');
  await until(async () => (await page.locator('#set-speed').inputValue()) === '1.5', { what: 'speed shown' });
  assert.equal(await page.locator('#set-eq').inputValue(), 'crisp');
  assert.equal(await page.locator('.preset[data-preset="study_speed_pod"]').getAttribute('aria-pressed'), 'true');
  // A single preference merges without touching the preset's values.
  await page.selectOption('#set-back', '10');
  await until(async () => (await engineState(s)).settings.skipBackSecs === 10, { what: 'skip back saved' });
  assert.equal((await engineState(s)).settings.playbackSpeed, 1.5);
  // The theme is this device's own: applied at once, and not saved for every device.
  await page.selectOption('#set-theme', 'dark');
  await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === 'dark',
    { what: 'dark theme applied' });
  assert.notEqual((await engineState(s)).settings.theme, 'dark');
  await shoot(page, 'settings');
  await page.locator('.preset[data-preset="kenya_faith_pod"]').click();
  await page.selectOption('#set-theme', 'system');
});

test('a feed whose host fails shows the engine\'s error in words, with a retry', async () => {
  const page = s.page;
  await openApp(s, '#/discover');
  await page.getByRole('link', { name: /Broken Feed Show/ }).click();
  await page.waitForSelector('.pod-body .error-text');
  assert.equal(await page.locator('.pod-body .error-text').innerText(),
    'Could not load that online feed right now. Check your connection and try again.');
  assert.equal(await page.locator('.pod-body').getByRole('button', { name: 'Try again' }).count(), 1);
  await shoot(page, 'feed-error');
  assert.deepEqual(s.pageErrors, []);
});

test('"Add by address" brings the address field into view and focuses it, on a phone and a PC', async () => {
  const page = s.page;
  const original = page.viewportSize();
  try {
    for (const [label, size] of [['phone', PHONE], ['desktop', DESKTOP]]) {
      await page.setViewportSize(size);
      await openApp(s, '#/discover');
      await page.getByRole('button', { name: 'Add by address' }).click();
      await until(() => page.evaluate(() => document.activeElement?.id === 'feed-address'),
        { what: `the address field focused (${label})` });
      const box = await page.locator('#feed-address').boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= size.height, `${label}: ${JSON.stringify(box)}`);
      await shoot(page, `add-by-address-${label}`);
    }
  } finally {
    if (original) await page.setViewportSize(original);
  }
});

test('a summary read from the cut-down text is the summary of the whole feed, for every feed of the corpus', async () => {
  const page = s.page;
  await openApp(s, '#/settings');
  const files = fs.readdirSync(corpusDir).filter((f) => f.endsWith('.rss')).sort();
  // Long feeds too: a generated one with 300 items in shuffled date order.
  const items = Array.from({ length: 300 }, (_, i) => ((i * 7919) % 300));
  const long = '<?xml version="1.0"?><rss version="2.0"><channel><title>Long</title>'
    + items.map((n) => `<item><title>E${n}</title><guid>g${n}</guid>`
      + `<pubDate>${new Date(Date.UTC(2026, 0, 1) + n * 86400000).toUTCString()}</pubDate></item>`).join('')
    + '<image><url>http://x/cover.png</url></image></channel></rss>';
  const sources = [...files.map((f) => [f, fs.readFileSync(path.join(corpusDir, f), 'latin1')]), ['long', long]];
  const differences = await page.evaluate(async (list) => {
    const { parseFeed } = await import('/js/podcasts/feed-parser.js');
    const { sliceFeed } = await import('/js/podcasts/feed-slice.js');
    const pick = { newest: 1, since: Date.UTC(2026, 9, 1) / 1000, most: 5 };
    // What a summary holds: the feed's details and the ids of the episodes it keeps.
    const view = (feed, episodes) => JSON.stringify([feed.title, feed.artwork, feed.author,
      episodes.map((e) => e.id).sort()]);
    const out = [];
    let cut = 0;
    for (const [name, text] of list) {
      let whole;
      try { whole = parseFeed(text, { feedUrl: 'http://example.org/feed.xml' }); } catch { continue; }
      const sliced = sliceFeed(text, pick);
      if (!sliced) continue;
      cut += 1;
      let part;
      try { part = parseFeed(sliced.text, { feedUrl: 'http://example.org/feed.xml', summary: pick }); } catch (e) {
        out.push(`${name}: ${e.message}`);
        continue;
      }
      const newest = whole.episodes.slice().sort((x, y) => (y.published || 0) - (x.published || 0));
      const kept = newest.filter((ep, i) => i < pick.newest || ep.published >= pick.since).slice(0, pick.most);
      if (view(part, part.episodes) !== view(whole, kept)) {
        out.push(`${name}: ${view(part, part.episodes)} != ${view(whole, kept)}`);
      }
      if (sliced.total < whole.episodes.length) out.push(`${name}: counted ${sliced.total} of ${whole.episodes.length}`);
    }
    return { out, cut };
  }, sources);
  assert.deepEqual(differences.out, []);
  assert.ok(differences.cut >= 5, `only ${differences.cut} feeds were cut`);
});

test('the engine cuts a long feed for a summary exactly as the page would, and keeps the whole feed\'s validator', async () => {
  const page = s.page;
  await openApp(s, '#/settings');
  const feed = `${s.fixtures.base}/feeds/many.xml?n=300`;
  const result = await page.evaluate(async (url) => {
    const { sliceFeed } = await import('/js/podcasts/feed-slice.js');
    const route = `/api/media/feed?url=${encodeURIComponent(url)}`;
    const whole = await fetch(route, { cache: 'no-store' });
    const wholeText = await whole.text();
    const cut = await fetch(`${route}&summary=1`, { cache: 'no-store' });
    const mine = sliceFeed(wholeText, { newest: 20, since: Date.now() / 1000 - 30 * 86400, most: 200 });
    const again = await fetch(`${route}&summary=1`, { cache: 'no-store', headers: { 'If-None-Match': cut.headers.get('ETag') } });
    return { same: (await cut.text()) === (mine && mine.text), total: cut.headers.get('X-Quarlo-Feed-Items'),
      mineTotal: mine && mine.total, tags: [whole.headers.get('ETag'), cut.headers.get('ETag')], again: again.status };
  }, feed);
  assert.equal(result.same, true, 'the engine\'s cut is the page\'s cut');
  assert.equal(result.total, '300');
  assert.equal(result.mineTotal, 300);
  assert.equal(result.tags[0], result.tags[1]);
  assert.equal(result.again, 304);
});

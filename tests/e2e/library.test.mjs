// The library against the real engine and loopback hosts: subscriptions refreshed from their
// feeds, the "New" inbox, episode sort, filter and played marks with the now-playing marker,
// auto-download keeping the last N, catalogue covers found in the background, your own radio
// stations, the refresh interval, a 3,000-episode feed drawn a page at a time, a refresh telling
// what it could not reach, and a subscription read from the engine's offline copy once its host
// is gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { openSession, closeSession, openApp, engineState, until } from './helpers/session.mjs';
import { shootThemes, PHONE } from './helpers/shots.mjs';

let s;
before(async () => { s = await openSession(); });
after(async () => { await closeSession(s); });

const feed = (p) => `${s.fixtures.base}${p}`;
const podcastHash = (url) => `#/podcast/${encodeURIComponent(url)}`;

async function post(path, body) {
  const res = await fetch(`${s.engine.url}${path.replace(/^\//, '')}`, { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  assert.equal(res.status, 200, `${path}: ${await res.clone().text()}`);
  return res.json();
}

const change = (section, ops) => post('/api/state/change', { section, ops });

test('a subscription added with only its address takes title, author and artwork from its feed', async () => {
  const page = s.page;
  // As an OPML import leaves it: the outline's text and no artwork.
  await change('subscriptions', [{ op: 'insert', item: { id: 'opml-1', name: 'opml text', artist: '',
    feedUrl: feed('/feeds/show.xml'), artwork: '', subscribedAt: Date.now() } }]);
  await openApp(s, '#/library');
  const sub = await until(async () => {
    const it = (await engineState(s)).subscriptions[0];
    return it && it.name === 'Fixture Radio Hour' && it.artwork ? it : null;
  }, { timeout: 15000, what: 'the subscription updated from its feed' });
  assert.equal(sub.artist, 'Fixture Studio');
  assert.equal(sub.artwork, feed('/img/cover.png'));
  assert.equal(sub.id, 'opml-1', 'the rest of the record is kept');
  await until(() => page.evaluate(() => {
    const img = document.querySelector('#subscription-grid .card img');
    return img && img.complete && img.naturalWidth > 0;
  }), { what: 'the cover in the library grid' });
  assert.match(await page.locator('#subscription-grid').innerText(), /Fixture Radio Hour/);
});

test('the New inbox gathers unplayed episodes newest first, by podcast, and empties as they are played', async () => {
  const page = s.page;
  await change('subscriptions', [{ op: 'insert', item: { id: 'atom', name: 'Atom', feedUrl: feed('/feeds/show.atom'),
    artwork: '', subscribedAt: Date.now() } }]);
  await openApp(s, '#/library');
  await until(async () => (await page.locator('#inbox-list .episode').count()) === 5, { timeout: 15000,
    what: 'five new episodes (three RSS, two Atom)' });
  const titles = await page.locator('#inbox-list .ep-title').allInnerTexts();
  assert.equal(titles[0], 'Episode 3: Fixture Tones');
  assert.deepEqual(titles.slice(3).sort(), ['Atom Episode 1', 'Episode 1: Fixture Tones']);
  assert.match(await page.locator('#inbox-h').innerText(), /New · 5/);
  assert.match(await page.locator('#inbox .chips').innerText(), /Fixture Radio Hour \(3\)/);
  // The podcast's tile carries its count too.
  assert.equal(await page.locator('#subscription-grid .new-badge').first().innerText(), '3');
  await shootThemes(page, 'library-inbox');

  // One podcast's chip narrows the list.
  await page.getByRole('button', { name: /^(Fixture Atom Show|Atom) \(2\)$/ }).click();
  assert.equal(await page.locator('#inbox-list .episode').count(), 2);
  await page.getByRole('button', { name: 'All', exact: true }).click();

  await page.getByRole('button', { name: 'Mark played: Episode 3: Fixture Tones' }).click();
  await until(async () => (await engineState(s)).progress['fixture-episode-3']?.done === true,
    { what: 'played mark saved' });
  await until(async () => (await page.locator('#inbox-list .episode').count()) === 4, { what: 'played episode left the inbox' });

  await page.click('#inbox-all-played');
  await page.waitForSelector('#inbox-empty:has-text("all caught up")');
  const progress = (await engineState(s)).progress;
  for (const id of ['fixture-episode-1', 'fixture-episode-2', 'urn:fixture:atom:1', 'urn:fixture:atom:2']) {
    assert.equal(progress[id]?.done, true, id);
  }
  // Unplayed again, for the tests that follow.
  await change('progress', Object.keys(progress).map((key) => ({ op: 'set', key, value: null })));
});

test('a podcast page sorts and filters its episodes, marks played, and marks the one playing', async () => {
  const page = s.page;
  await openApp(s, podcastHash(feed('/feeds/show.xml')));
  await page.waitForSelector('#episode-list .episode');
  const order = () => page.locator('#episode-list .ep-title').allInnerTexts();
  assert.deepEqual(await order(), ['Episode 3: Fixture Tones', 'Episode 2: Fixture Tones', 'Episode 1: Fixture Tones']);
  await page.selectOption('#episode-sort', 'oldest');
  assert.deepEqual((await order())[0], 'Episode 1: Fixture Tones');
  await page.selectOption('#episode-sort', 'newest');

  // "This and older": episode 2 and episode 1.
  const row2 = page.locator('.episode[data-id="fixture-episode-2"]');
  await row2.locator('.ep-menu summary').click();
  await row2.getByRole('button', { name: 'Mark this and older played' }).click();
  await until(async () => {
    const p = (await engineState(s)).progress;
    return p['fixture-episode-2']?.done && p['fixture-episode-1']?.done && !p['fixture-episode-3'];
  }, { what: 'episodes 1 and 2 played, 3 not' });
  await page.selectOption('#episode-filter', 'unplayed');
  assert.deepEqual(await order(), ['Episode 3: Fixture Tones']);
  await page.selectOption('#episode-filter', 'downloaded');
  await page.waitForSelector('#episodes-empty');
  await page.selectOption('#episode-filter', 'all');
  await page.getByRole('button', { name: 'Mark unplayed: Episode 1: Fixture Tones' }).click();
  await until(async () => !(await engineState(s)).progress['fixture-episode-1'], { what: 'episode 1 unplayed' });
  assert.equal(await page.locator('.episode.played').count(), 1);

  // Episode artwork in the list, and the now-playing marker.
  assert.ok(await page.locator('.episode .ep-art').count() >= 3);
  await page.locator('.episode[data-id="fixture-episode-3"] .play-ep').click();
  await page.waitForSelector('.episode.now-playing[data-id="fixture-episode-3"] .now-badge:not([hidden])');
  assert.equal(await page.locator('.episode.now-playing').count(), 1);
  await shootThemes(page, 'podcast-episodes');
  await page.evaluate(() => document.querySelectorAll('audio').forEach((a) => a.pause()));
  await change('progress', ['fixture-episode-1', 'fixture-episode-2', 'fixture-episode-3']
    .map((key) => ({ op: 'set', key, value: null })));
});

test('auto-download keeps the newest N episodes of a subscription', async () => {
  const page = s.page;
  await openApp(s, podcastHash(feed('/feeds/show.xml')));
  await page.waitForSelector('#auto-dl-on');
  await page.selectOption('#auto-dl-keep', '2').catch(() => {});  // disabled until switched on
  await page.check('#auto-dl-on');
  await until(async () => (await engineState(s)).subscriptions.find((x) => x.id === 'opml-1')?.autoDownload === true,
    { what: 'auto-download switched on' });
  await page.selectOption('#auto-dl-keep', '2');
  await until(async () => {
    const ids = (await engineState(s)).downloads.map((d) => d.id).sort();
    return ids.join() === 'fixture-episode-2,fixture-episode-3';
  }, { timeout: 30000, what: 'the two newest episodes downloaded' });
  assert.ok((await engineState(s)).downloads.every((d) => d.auto === true && d.title.startsWith('Episode')));
  await page.selectOption('#auto-dl-keep', '1');
  await until(async () => {
    const files = (await (await fetch(`${s.engine.url}api/media/files`)).json()).files;
    const ids = (await engineState(s)).downloads.map((d) => d.id);
    return ids.join() === 'fixture-episode-3' && files.length === 1;
  }, { timeout: 20000, what: 'the older auto-download deleted' });
  await page.uncheck('#auto-dl-on');
  await until(async () => (await engineState(s)).subscriptions.find((x) => x.id === 'opml-1')?.autoDownload === false);
});

test('catalogue podcasts without covers get them from their feeds in the background', async () => {
  const page = s.page;
  const st = await engineState(s);
  const podcasts = st.catalog.podcasts.map((p) => (p.id === 'fixture-hour' || p.id === 'fixture-json'
    ? { ...p, artwork: '' } : p));
  await change('catalog', [{ op: 'set', key: 'podcasts', value: podcasts }]);
  await page.evaluate(() => localStorage.clear());
  await openApp(s, '#/discover');
  const covers = await until(async () => {
    const list = (await engineState(s)).catalog.podcasts;
    const hour = list.find((p) => p.id === 'fixture-hour');
    const json = list.find((p) => p.id === 'fixture-json');
    return hour.artwork && json.artwork ? { hour: hour.artwork, json: json.artwork } : null;
  }, { timeout: 15000, what: 'covers stored in the catalogue' });
  assert.equal(covers.hour, feed('/img/cover.png'));
  assert.equal(covers.json, feed('/img/cover.png'));
  // The tiles on screen took them without a reload, and search results carry them.
  await until(() => page.evaluate((hrefs) => hrefs.every((href) => document.querySelector(`#podcast-grid a[href="${href}"] img`)),
    [podcastHash(feed('/feeds/show.xml')), podcastHash(feed('/feeds/show.json'))]), { what: 'both tiles with their covers' });
  const found = await (await fetch(`${s.engine.url}api/podcasts/search?q=json`)).json();
  assert.equal(found.podcasts[0].artwork, feed('/img/cover.png'));
  await shootThemes(page, 'discover-covers');
});

test('your own radio stations are kept, listened to, marked while playing and removed', async () => {
  const page = s.page;
  await openApp(s, '#/radio');
  await page.click('.add-station summary');
  await page.fill('#station-name', 'My Loopback');
  await page.fill('#station-url', 'not an address');
  await page.click('#add-station-form button[type=submit]');
  // The browser's own check or ours refuses it; nothing is saved.
  assert.equal(((await engineState(s)).userStations || []).length, 0);
  await page.fill('#station-url', feed('/audio/live'));
  await page.fill('#station-art', feed('/img/cover.jpg'));
  await page.click('#add-station-form button[type=submit]');
  await page.waitForSelector('#user-station-list li.station');
  const saved = (await engineState(s)).userStations;
  assert.equal(saved.length, 1);
  assert.equal(saved[0].name, 'My Loopback');
  assert.equal(saved[0].streamUrl, feed('/audio/live'));
  await page.getByRole('button', { name: 'Listen live: My Loopback' }).click();
  await page.waitForSelector('#user-station-list li.station.now-playing .now-badge:not([hidden])');
  assert.ok(await page.getByRole('button', { name: 'Record My Loopback' }).isVisible());
  await shootThemes(page, 'radio-stations');
  await page.evaluate(() => document.querySelectorAll('audio').forEach((a) => a.pause()));
  await page.getByRole('button', { name: 'Remove station: My Loopback' }).click();
  await until(async () => (await engineState(s)).userStations.length === 0, { what: 'station removed' });
});

test('the refresh interval is a setting', async () => {
  const page = s.page;
  await openApp(s, '#/settings');
  await page.selectOption('#set-refresh', '15');
  await until(async () => (await engineState(s)).settings.refreshMinutes === 15, { what: 'interval saved' });
});

test('a 3,000-episode feed shows its first page at once and draws more as it scrolls', async () => {
  const page = s.page;
  await openApp(s, podcastHash(feed('/feeds/many.xml')));
  await page.waitForSelector('#episode-list .episode', { timeout: 20000 });
  assert.match(await page.locator('#episode-count').innerText(), /^3000 episodes/);
  const first = await page.locator('#episode-list .episode').count();
  assert.ok(first > 0 && first <= 60, `${first} rows drawn first`);
  assert.equal(await page.locator('#episode-list .ep-title').first().innerText(), 'Numbered Episode 3000');
  await page.locator('#more-episodes').scrollIntoViewIfNeeded();
  await until(async () => (await page.locator('#episode-list .episode').count()) > first, { what: 'more rows drawn' });
  // A second visit uses the parsed feed: no second fetch of it.
  await fetch(`${s.fixtures.base}/__reset`);
  await page.evaluate(() => { location.hash = '#/library'; });
  await page.waitForSelector('#inbox');
  await page.evaluate((h) => { location.hash = h; }, podcastHash(feed('/feeds/many.xml')));
  await page.waitForSelector('#episode-list .episode');
  const log = await (await fetch(`${s.fixtures.base}/__log`)).json();
  assert.ok(!log.includes('/feeds/many.xml'), JSON.stringify(log));
});

// A loopback host of small feeds, one per path, that the test can take away.
async function feedHost(titles) {
  const server = http.createServer((req, res) => {
    const title = titles[req.url];
    if (!title) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'Content-Type': 'application/rss+xml' });
    res.end(`<?xml version="1.0"?><rss version="2.0"><channel><title>${title}</title>`
      + `<item><title>${title} one</title><guid>${req.url}-1</guid></item></channel></rss>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: (p) => `http://127.0.0.1:${server.address().port}${p}`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }) };
}

test('a refresh says how many feeds it could not reach, which copies are shown and which feeds are gone', async () => {
  const page = s.page;
  const host = await feedHost({ '/a.xml': 'Kept A', '/b.xml': 'Kept B' });
  const kept = [host.url('/a.xml'), host.url('/b.xml')];
  // Each feed read once through the engine, so it keeps a copy; then the host goes away.
  for (const url of kept) {
    const res = await fetch(`${s.engine.url}api/media/feed?url=${encodeURIComponent(url)}`);
    assert.equal(res.status, 200);
  }
  await host.close();
  const added = [...kept, 'http://127.0.0.1:9/nothing-listens.xml', feed('/status/404')];
  await change('subscriptions', added.map((feedUrl, i) => ({ op: 'insert',
    item: { id: `problem-${i}`, name: `Problem ${i}`, feedUrl, subscribedAt: Date.now() } })));
  await openApp(s, '#/library');
  await page.waitForSelector('#refresh-all:not([disabled])', { timeout: 20000 });
  await page.click('#refresh-all');
  const line = await until(async () => {
    const text = await page.locator('#refresh-status').innerText();
    return /^Checked /.test(text) && text;
  }, { timeout: 30000, what: 'the refresh to end' });
  assert.match(line, /^Checked today .+\. 3 feeds could not be reached; kept copies of 2 are shown\. /);
  assert.match(line, / The host of 1 feed answered that the feed is not there\.$/);
  await shootThemes(page, 'library-refresh-problems');

  // The gone feed's own page says so, not "check your connection".
  await openApp(s, podcastHash(feed('/status/404')));
  await page.waitForSelector('.pod-body .error-text');
  assert.match(await page.locator('.pod-body .error-text').innerText(),
    /^The podcast's host answered that this feed is not there\./);
  await change('subscriptions', added.map((feedUrl) => ({ op: 'remove', id: feedUrl })));
});

test('a phone opening the app takes the engine\'s recent copies; its Refresh button still asks the hosts', async () => {
  const page = s.page;
  const ours = (await engineState(s)).subscriptions.filter((p) => p.feedUrl.startsWith(s.fixtures.base));
  assert.ok(ours.length > 0);
  // The PC's refresh has just kept a copy of every feed.
  await openApp(s, '#/library');
  await page.waitForSelector('#refresh-all:not([disabled])', { timeout: 20000 });
  await page.click('#refresh-all');
  await page.waitForSelector('#refresh-all:not([disabled])', { timeout: 20000 });
  const original = page.viewportSize();
  try {
    await page.setViewportSize(PHONE);
    await fetch(`${s.fixtures.base}/__reset`);
    await openApp(s, '#/library');
    await page.waitForSelector('#refresh-status:has-text("Checked")', { timeout: 20000 });
    const asked = async () => (await (await fetch(`${s.fixtures.base}/__log`)).json())
      .filter((p) => p.startsWith('/feeds/'));
    assert.deepEqual(await asked(), []);
    assert.ok(await page.locator('#inbox-list .episode').count() > 0, 'the inbox is filled from the copies');
    await page.click('#refresh-all');
    await until(async () => (await asked()).length >= ours.length, { timeout: 20000, what: 'the hosts asked' });
  } finally {
    if (original) await page.setViewportSize(original);
  }
});

test('with its host gone, a subscription is read from the offline copy and its download still plays', async () => {
  const page = s.page;
  const url = feed('/feeds/show.xml');
  await openApp(s, podcastHash(url));
  await page.waitForSelector('.episode[data-id="fixture-episode-3"] .ep-meta:has-text("Saved offline")', { timeout: 20000 });
  await s.fixtures.stop();
  await openApp(s, podcastHash(url));
  await page.waitForSelector('#offline-note:not([hidden])', { timeout: 20000 });
  assert.match(await page.locator('#offline-note').innerText(), /^Offline copy from .+\. Downloaded episodes still play\.$/);
  assert.equal(await page.locator('#episode-list .episode').count(), 3);
  await shootThemes(page, 'podcast-offline');
  await page.locator('.episode[data-id="fixture-episode-3"] .play-ep').click();
  await until(() => page.evaluate(() => {
    const el = document.getElementById('audio-local');
    return el.currentTime > 0.5 && /\/api\/media\/file\//.test(el.src);
  }), { timeout: 20000, what: 'the offline file playing' });
  await page.evaluate(() => document.querySelectorAll('audio').forEach((a) => a.pause()));
});

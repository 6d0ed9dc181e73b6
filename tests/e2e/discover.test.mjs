// Discover against the real engine and the loopback fake directory: directory results with
// artwork from the iTunes-style directory and, once a key is saved in Settings, from the
// Podcast Index-style one; subscribing in one tap; the catalogue ordered by the default
// country; "1 result". Screenshots at phone and desktop sizes; axe on the results.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, openApp, engineState, until } from './helpers/session.mjs';
import { shootThemes } from './helpers/shots.mjs';
import { axeFindings } from './helpers/axe.mjs';
import { startFakeDirectory, DIRECTORY_KEY, DIRECTORY_SECRET } from './helpers/fake-directory.mjs';

let s;
let dir;
before(async () => {
  s = await openSession();
  dir = await startFakeDirectory();
  s.cleanups.push(() => dir.stop());
  await settings({ directoryItunesBase: dir.base, directoryPodcastIndexBase: `${dir.base}/pi`, defaultCountry: 'ke' });
});
after(async () => { await closeSession(s); });

async function settings(patch) {
  const res = await fetch(`${s.engine.url}api/settings`, { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(patch) });
  assert.equal(res.status, 200);
}

// Typing searches the catalogue; Enter asks the directory too.
async function searchFor(text) {
  await s.page.fill('#discover-search', text);
  await s.page.press('#discover-search', 'Enter');
  await until(async () => /in the podcast directory|has nothing/.test(await s.page.locator('#directory-status').innerText()),
    { what: `directory answer for ${text}` });
}

const imagesLoaded = () => s.page.evaluate(() => {
  const imgs = [...document.querySelectorAll('#directory-grid img')];
  return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
});

test('directory results show with artwork and subscribe in one tap', async () => {
  const page = s.page;
  await openApp(s, '#/discover');
  await searchFor('tech');
  assert.match(await page.locator('#directory-status').innerText(), /^2 shows in the podcast directory/);
  const cards = page.locator('#directory-grid .dir-card');
  assert.deepEqual(await cards.locator('.card-title').allInnerTexts(), ['Nairobi Tech Weekly', 'Tech Talk Africa']);
  assert.match(await cards.first().innerText(), /Savannah Media[\s\S]*120 episodes · Technology/);
  await until(imagesLoaded, { what: 'directory artwork' });
  const asked = await dir.log();
  assert.equal(asked.at(-1).path, '/search');
  assert.equal(asked.at(-1).query.country, 'ke', 'the default country is the directory country');
  await shootThemes(page, 'discover-directory');
  assert.deepEqual(await axeFindings(page), []);

  await page.getByRole('button', { name: 'Subscribe to Tech Talk Africa' }).click();
  const sub = await until(async () => (await engineState(s)).subscriptions
    ?.find((p) => p.feedUrl === `${dir.base}/feed/1.xml`), { what: 'the subscription' });
  assert.equal(sub.name, 'Tech Talk Africa');
  assert.equal(sub.artist, 'Lagos Voices');
  assert.equal(sub.artwork, `${dir.base}/art/1.png`);
  await page.getByRole('button', { name: 'Subscribed to Tech Talk Africa' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Subscribe to Nairobi Tech Weekly' }).isEnabled(), true);
});

test('with a Podcast Index key saved in Settings the search goes there, signed', async () => {
  const page = s.page;
  await openApp(s, '#/settings');
  await until(async () => /iTunes/.test(await page.locator('#dir-key-state').innerText()), { what: 'key state' });
  await page.fill('#dir-key', DIRECTORY_KEY);
  await page.fill('#dir-secret', DIRECTORY_SECRET);
  await page.click('#dir-key-form button[type=submit]');
  await until(async () => /Podcast Index with your key ••••4321/.test(await page.locator('#dir-key-state').innerText()),
    { what: 'the masked key' });
  assert.equal(await page.inputValue('#dir-secret'), '', 'the secret leaves the page');
  assert.ok(!JSON.stringify(await engineState(s)).includes(DIRECTORY_SECRET));
  await page.locator('#directory-panel').scrollIntoViewIfNeeded();
  await shootThemes(page, 'settings-directory-key');

  await openApp(s, '#/discover');
  await searchFor('devotion');
  assert.deepEqual(await page.locator('#directory-grid .card-title').allInnerTexts(), ['Morning Devotion']);
  assert.match(await page.locator('#directory-status').innerText(), /^1 show in/);
  await until(imagesLoaded, { what: 'Podcast Index artwork' });
  const last = (await dir.log()).at(-1);
  assert.equal(last.path, '/pi/search/byterm');
  assert.equal(last.headers['x-auth-key'], DIRECTORY_KEY);

  await openApp(s, '#/settings');
  await page.click('#dir-key-remove');
  await until(async () => /iTunes/.test(await page.locator('#dir-key-state').innerText()), { what: 'key removed' });
});

test('the catalogue puts the default country first and counts in the singular', async () => {
  const page = s.page;
  const catalog = (await engineState(s)).catalog;
  const kenyan = { id: 'ke-show', name: 'Kenyan Mornings', artist: 'Nairobi Voices', cat: 'Talk',
    desc: 'Breakfast radio.', feedUrl: `${s.fixtures.base}/feeds/show.xml?ke`, artwork: '' };
  const ugandan = { id: 'ug-show', name: 'Kampala Calling', artist: 'Pearl FM', cat: 'Talk', country: 'UG',
    desc: 'News.', feedUrl: `${s.fixtures.base}/feeds/show.xml?ug`, artwork: '' };
  const res = await fetch(`${s.engine.url}api/state/change`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ section: 'catalog', ops: [{ op: 'set', key: 'podcasts', value: [...catalog.podcasts, ugandan, kenyan] }] }) });
  assert.equal(res.status, 200);
  await openApp(s, '#/discover');
  const first = () => page.locator('#podcast-grid .card-title').first().innerText();
  assert.equal(await first(), 'Kenyan Mornings');
  await settings({ defaultCountry: 'ug' });
  await openApp(s, '#/discover');
  assert.equal(await first(), 'Kampala Calling');

  await page.fill('#discover-search', 'Kampala');
  await until(async () => /^1 result for/.test(await page.locator('#search-status').innerText()), { what: '1 result' });
  await page.fill('#discover-search', '');
  await page.getByRole('button', { name: 'Faith' }).click();
  assert.equal(await page.locator('#search-status').innerText(), '1 podcast in Faith');
});

test('a directory that fails says so and offers to try again', async () => {
  const page = s.page;
  await settings({ directoryItunesBase: 'http://127.0.0.1:9' });
  await openApp(s, '#/discover');
  await page.fill('#discover-search', 'garden');
  // Typing alone never asks the directory; its button does.
  await page.locator('#directory-search').waitFor();
  assert.equal(await page.locator('#directory-search').innerText(), 'Search the podcast directory for “garden”');
  const asked = (await dir.log()).length;
  await page.waitForTimeout(400);
  assert.equal((await dir.log()).length, asked);
  await page.click('#directory-search');
  await page.locator('.directory-results .error-box').waitFor();
  assert.match(await page.locator('.directory-results .error-text').innerText(), /not answering/);
  await settings({ directoryItunesBase: dir.base });
  await page.locator('.directory-results').getByRole('button', { name: 'Try again' }).click();
  await until(async () => (await page.locator('#directory-grid .dir-card').count()) === 1, { what: 'retried' });
  assert.deepEqual(s.pageErrors, []);
});

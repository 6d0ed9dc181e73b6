// OPML: subscriptions exported from one engine and imported into a fresh one come out the same,
// and imported feeds load at once, with progress, their titles and artwork filling in.
import { test, before, after } from 'node:test';
import http from 'node:http';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openSession, closeSession, openApp, engineState, until } from './helpers/session.mjs';
import { makeAppDir, removeAppDir, startEngine } from './helpers/engine.mjs';
import { fixtureSeed } from './helpers/catalogue.mjs';
import { shootThemes } from './helpers/shots.mjs';

let s;
let second;
let secondDir;
let tmp;

before(async () => {
  s = await openSession();
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-e2e-opml-'));
});

after(async () => {
  await second?.stop();
  removeAppDir(secondDir);
  await closeSession(s);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('OPML export then import into a fresh engine gives the same subscriptions', async () => {
  const page = s.page;
  for (const name of [/Fixture Radio Hour/, /JSON Fixture Show/]) {
    await openApp(s, '#/discover');
    await page.getByRole('link', { name }).click();
    await page.click('#subscribe-btn');
    await until(async () => (await page.locator('#subscribe-btn').getAttribute('aria-pressed')) === 'true');
  }
  const exported = await until(async () => {
    const subs = (await engineState(s)).subscriptions;
    return subs.length === 2 && subs;
  }, { what: 'two subscriptions' });

  await openApp(s, '#/library');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#opml-export')]);
  const file = path.join(tmp, 'subs.opml');
  await download.saveAs(file);
  const opml = fs.readFileSync(file, 'utf8');
  assert.match(opml, /<opml version="2.0">/);
  for (const p of exported) assert.ok(opml.includes(`xmlUrl="${p.feedUrl}"`), p.feedUrl);

  secondDir = makeAppDir({ seed: fixtureSeed(s.fixtures.base) });
  second = await startEngine(secondDir);
  await page.goto(`${second.url}#/library`);
  await page.waitForSelector('body[data-ready="true"]');
  await page.setInputFiles('#opml-file', file);
  const state = async () => (await fetch(`${second.url}api/state`)).json();
  const imported = await until(async () => {
    const subs = (await state()).subscriptions;
    return subs.length === 2 && subs;
  }, { what: 'imported subscriptions' });
  const view = (list) => list.map((p) => [p.feedUrl, p.name]).sort();
  assert.deepEqual(view(imported), view(exported));
  await page.waitForSelector('#subscription-grid .card');
  assert.equal(await page.locator('#subscription-grid .card').count(), 2);
  // Importing the same file again adds nothing.
  await page.setInputFiles('#opml-file', file);
  await page.waitForSelector('#toast:has-text("Imported 0 new")');
  assert.equal((await state()).subscriptions.length, 2);
});

// A loopback host whose feeds are held back until the test lets them go.
async function heldHost(count) {
  const waiting = [];
  let open = false;
  const server = http.createServer((req, res) => {
    const m = /^\/show-(\d+)\.xml$/.exec(req.url);
    if (!m) { res.writeHead(404).end(); return; }
    const send = () => {
      res.writeHead(200, { 'Content-Type': 'application/rss+xml' });
      res.end(`<?xml version="1.0"?><rss version="2.0"><channel><title>Feed title ${m[1]}</title>`
        + `<item><title>Episode ${m[1]}</title><guid>held-${m[1]}</guid></item></channel></rss>`);
    };
    if (open) send(); else waiting.push(send);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    urls: Array.from({ length: count }, (_, i) => `${base}/show-${i + 1}.xml`),
    release() { open = true; waiting.splice(0).forEach((send) => send()); },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

test('imported feeds load at once with progress, titles filling in; before that nothing says "Checked"', async () => {
  const page = s.page;
  const dir = makeAppDir({ seed: fixtureSeed(s.fixtures.base) });
  const eng = await startEngine(dir);
  const host = await heldHost(3);
  try {
    await page.goto(`${eng.url}#/library`);
    await page.waitForSelector('body[data-ready="true"]');
    // No subscriptions: a refresh has nothing to check, and says nothing about it.
    await page.click('#refresh-all');
    await page.waitForSelector('#refresh-all:not([disabled])');
    assert.equal(await page.locator('#refresh-status').innerText(), '');

    const opml = '<?xml version="1.0"?><opml version="2.0"><body>'
      + host.urls.map((u, i) => `<outline type="rss" text="Outline ${i + 1}" xmlUrl="${u}"/>`).join('')
      + '</body></opml>';
    const file = path.join(tmp, 'held.opml');
    fs.writeFileSync(file, opml);
    await page.setInputFiles('#opml-file', file);
    await page.waitForSelector('#toast:has-text("Imported 3 new subscriptions")');
    await page.waitForSelector('#refresh-status:has-text("Loading 0 of 3…")');
    await shootThemes(page, 'opml-import-loading');
    host.release();
    await page.waitForSelector('#refresh-status:has-text("Checked")', { timeout: 20000 });
    const titles = await page.locator('#subscription-grid .card-title').allInnerTexts();
    assert.deepEqual(titles.sort(), ['Feed title 1', 'Feed title 2', 'Feed title 3']);
    assert.doesNotMatch(await page.locator('#refresh-status').innerText(), /could not/);
  } finally {
    await host.close();
    await eng.stop();
    removeAppDir(dir);
  }
});

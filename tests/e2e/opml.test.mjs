// OPML: subscriptions exported from one engine and imported into a fresh one come out the same.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openSession, closeSession, openApp, engineState, until } from './helpers/session.mjs';
import { makeAppDir, removeAppDir, startEngine } from './helpers/engine.mjs';
import { fixtureSeed } from './helpers/catalogue.mjs';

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

// Through the real engine: feeds in legacy encodings, fetched by the engine's feed proxy from
// the loopback fixture server (which labels them UTF-8 or not at all), show their titles on
// the podcast page; another app's OPML export imports with the right count and says what it
// left out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openSession, closeSession, openApp, engineState, until } from './helpers/session.mjs';
import { fixturesDir } from './helpers/paths.mjs';

let s;

before(async () => {
  s = await openSession();
});

after(async () => {
  await closeSession(s);
});

test('feeds in ISO-8859-1, Windows-1251 and EUC-KR show their titles on the podcast page', async () => {
  const page = s.page;
  const cases = [
    ['latin1', 'Émissions du Café Crème', ["Épisode 2 : où est l'été ?", 'Épisode 1 : la crème brûlée']],
    ['cp1251', 'Новости дня', ['Выпуск 2: Погода в Москве', 'Выпуск 1: Привет, мир']],
    ['euc-kr', '한국어 팟캐스트', ['제2화: 서울의 날씨', '제1화: 안녕하세요']],
  ];
  for (const [key, title, episodes] of cases) {
    const url = `${s.fixtures.base}/feeds/enc/${key}.xml`;
    await openApp(s, `#/podcast/${encodeURIComponent(url)}`);
    await page.waitForSelector('.episode .ep-title');
    assert.equal(await page.locator('.pod-info h1').textContent(), title, key);
    assert.deepEqual(await page.locator('.episode .ep-title').allTextContents(), episodes, key);
  }
  assert.deepEqual(s.pageErrors, []);
});

test('an ISO-8859-1 OPML export with odd-case attributes and HTML entities imports and names what it skipped', async () => {
  const page = s.page;
  await openApp(s, '#/library');
  await page.setInputFiles('#opml-file', path.join(fixturesDir, 'opml', 'odd-case-latin1.opml'));
  const toast = page.locator('#toast .toast-text');
  await toast.waitFor();
  assert.equal(await toast.textContent(), 'Imported 4 new subscriptions from 4 in the file. ' +
    'Skipped 3: 1 link to another list, 1 without a feed address, 1 listed twice.');
  const subs = await until(async () => {
    const list = (await engineState(s)).subscriptions;
    return list.length === 4 && list;
  }, { what: 'four imported subscriptions' });
  assert.deepEqual(subs.map((p) => [p.name, p.feedUrl]), [
    ['Les Prévisions', 'http://127.0.0.1:9/feeds/previsions.xml'],
    ['Knækbrød & Co', 'http://127.0.0.1:9/feeds/knaekbrod.xml'],
    ['Café Müller', 'http://127.0.0.1:9/feeds/cafe.xml'],
    ['Tom & Jerry', 'http://127.0.0.1:9/feeds/tom.xml?a=1&b=2'],
  ]);
  await page.waitForSelector('#subscription-grid .card');
  assert.equal(await page.locator('#subscription-grid .card').count(), 4);
});

// The phone and the small things, against the real engine: the compact episode row on a phone
// (play in sight, the rest behind one menu that works by keyboard), row Play turning Pause,
// mark played with undo, "Queue all" saying how many, summaries whose blocks stay apart, the
// "not answering" message giving way once the engine answers, and Settings' About, speeds and
// preset highlight.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { openSession, closeSession, openApp, engineState, until, audioState } from './helpers/session.mjs';
import { PHONE, DESKTOP, shootThemes } from './helpers/shots.mjs';

// A feed whose notes are a paragraph and a list of times, as many shows write them.
const LIST_NOTES = '<p>This week: listener mail.</p><ul><li>00:00 Intro</li><li>01:00 News<br>and weather</li></ul>'
  + '<table><tr><td>Host</td><td>Guest</td></tr></table>';

let s;
let feedServer;
let listFeed = '';

function startListFeed(audioBase) {
  const body = `<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>Listed Notes Show</title>
<item><title>Mailbag</title><guid isPermaLink="false">listed-1</guid><pubDate>Mon, 07 Dec 2026 09:00:00 +0000</pubDate>
<description><![CDATA[${LIST_NOTES}]]></description>
<enclosure url="${audioBase}/audio/tone.wav?listed=1" type="audio/wav" length="1000"/></item>
</channel></rss>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' }).end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  s = await openSession();
  feedServer = await startListFeed(s.fixtures.base);
  listFeed = `http://127.0.0.1:${feedServer.address().port}/feed.xml`;
});
after(async () => {
  feedServer?.close();
  await closeSession(s);
});

const SHOW = () => `${s.fixtures.base}/feeds/show.xml`;
const post = async (p, body) => (await fetch(`${s.engine.url}${p.slice(1)}`, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).json();

async function openShow(feed = SHOW()) {
  await openApp(s, `#/podcast/${encodeURIComponent(feed)}`);
  await s.page.waitForSelector('.episode');
}

const toastText = () => s.page.locator('#toast').innerText();

test('on a phone a row shows play and one menu; the menu works by touch and keyboard', async () => {
  const page = s.page;
  await page.setViewportSize(PHONE);
  await openShow();
  const row = page.locator('.episode').first();
  const menuBtn = row.locator('.row-menu-btn');
  assert.ok(await row.locator('.play-ep').isVisible());
  assert.ok(await menuBtn.isVisible());
  assert.equal(await row.locator('.add-queue').isVisible(), false, 'the other actions wait in the menu');
  assert.equal(await menuBtn.getAttribute('aria-haspopup'), 'true');
  assert.equal(await menuBtn.getAttribute('aria-expanded'), 'false');
  // Several rows to a phone screen, and the row's actions take one line.
  const heights = await page.locator('.episode').evaluateAll((rows) => rows.map((r) => r.getBoundingClientRect().height));
  assert.ok(heights.every((h) => h < PHONE.height / 3.5), `row heights ${heights}`);
  const actions = await row.locator('.ep-actions').boundingBox();
  assert.ok(actions.height < 60, `actions ${actions.height} px high`);

  // Keyboard: Enter opens on the first action, the arrows and End move, Escape closes and
  // gives focus back to the menu button.
  await menuBtn.focus();
  await page.keyboard.press('Enter');
  assert.equal(await menuBtn.getAttribute('aria-expanded'), 'true');
  const focused = () => page.evaluate(() => document.activeElement.getAttribute('aria-label')
    || document.activeElement.textContent.trim());
  assert.match(await focused(), /^Add to queue: Episode 3/);
  await page.keyboard.press('ArrowDown');
  assert.match(await focused(), /^Play next: Episode 3/);
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.match(await focused(), /older played/i, 'Up from the first wraps to the last');
  await page.keyboard.press('Escape');
  assert.equal(await menuBtn.getAttribute('aria-expanded'), 'false');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('row-menu-btn')), true);
  assert.equal(await row.locator('.add-queue').isVisible(), false);

  // Near the bottom of the screen the menu opens upwards, clear of the player and the
  // navigation bar: every action in it can be tapped where it shows.
  const last = page.locator('.episode').last();
  await last.locator('.row-menu-btn').click();
  const tappable = await last.locator('.row-menu').evaluate((menu) => [...menu.querySelectorAll('button')]
    .filter((b) => b.getClientRects().length).map((b) => {
      const r = b.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('button') === b;
    }));
  assert.ok(tappable.length >= 4 && tappable.every(Boolean), `tappable: ${tappable}`);
  await page.keyboard.press('Escape');

  // A tap opens it over the row; a tap outside closes it; choosing an action does the action.
  await menuBtn.click();
  assert.ok(await row.locator('.add-queue').isVisible());
  await shootThemes(page, 'phone-row-menu', [['phone', PHONE]]);
  await page.mouse.click(5, PHONE.height / 2);
  assert.equal(await menuBtn.getAttribute('aria-expanded'), 'false');
  await menuBtn.click();
  await row.locator('.add-queue').click();
  assert.equal(await menuBtn.getAttribute('aria-expanded'), 'false');
  await until(async () => (await engineState(s)).queue?.some((q) => q.id === 'fixture-episode-3'),
    { what: 'the queued episode' });
  await post('/api/state/put', { section: 'queue', data: [] });

  // A desktop keeps its row of buttons and has no menu button.
  await page.setViewportSize(DESKTOP);
  assert.equal(await menuBtn.isVisible(), false);
  assert.ok(await row.locator('.add-queue').isVisible());
  assert.ok(await row.locator('.mark-played').isVisible());
  await shootThemes(page, 'phone-rows');
});

test('the row of the playing episode offers Pause, and Play again once paused', async () => {
  const page = s.page;
  await page.setViewportSize(DESKTOP);
  await openShow();
  const first = page.locator('.episode').nth(0).locator('.play-ep');
  const second = page.locator('.episode').nth(1).locator('.play-ep');
  await first.click();
  await until(async () => (await audioState(page)).time > 0.2, { timeout: 20000, what: 'playback' });
  await until(async () => (await first.innerText()).trim() === 'Pause', { what: 'Pause on the playing row' });
  assert.match(await first.getAttribute('aria-label'), /^Pause Episode/);
  assert.equal((await second.innerText()).trim(), 'Play');
  await first.click();
  await until(async () => (await audioState(page)).paused, { what: 'paused' });
  await until(async () => (await first.innerText()).trim() === 'Play', { what: 'Play after pausing' });
  const at = (await audioState(page)).time;
  // Play on the paused row goes on from where it was, not from the top.
  await first.click();
  await until(async () => !(await audioState(page)).paused, { what: 'playing again' });
  assert.ok((await audioState(page)).time >= at - 0.05);
  await first.click();
  await until(async () => (await audioState(page)).paused, { what: 'paused again' });
});

test('marking one episode played can be undone and brings its resume position back', async () => {
  const page = s.page;
  await page.setViewportSize(DESKTOP);
  const resume = { pos: 30, dur: 60, at: Date.now(), title: 'Episode 2: Fixture Tones' };
  await post('/api/state/change', { section: 'progress', ops: [{ op: 'set', key: 'fixture-episode-2', value: resume }] });
  await openShow();
  const row = page.locator('.episode[data-id="fixture-episode-2"]');
  assert.match(await row.locator('.ep-meta').innerText(), /Resume at 0:30/);
  await row.locator('.mark-played').click();
  await page.waitForSelector('#undo-toast.show');
  assert.match(await page.locator('#undo-toast').innerText(), /Marked “Episode 2: Fixture Tones” played/);
  await until(async () => (await engineState(s)).progress?.['fixture-episode-2']?.done === true, { what: 'played' });
  // The mark carries its moment, so a stale position another device still sends does not undo it.
  const marked = (await engineState(s)).progress['fixture-episode-2'];
  assert.equal(typeof marked.updatedAt, 'number');
  const stale = await post('/api/state/change', { section: 'progress',
    ops: [{ op: 'set', key: 'fixture-episode-2', value: { ...resume, pos: 12, updatedAt: marked.updatedAt - 60000 } }] });
  assert.deepEqual(stale.ignored, ['fixture-episode-2']);
  assert.equal((await engineState(s)).progress['fixture-episode-2'].done, true);
  await page.locator('#undo-toast .undo-btn').click();
  await until(async () => {
    const p = (await engineState(s)).progress?.['fixture-episode-2'];
    return p && !p.done && p.pos === 30;
  }, { what: 'the resume position back' });
  assert.match(await row.locator('.ep-meta').innerText(), /Resume at 0:30/);

  // Unmarking has its undo too: the played entry comes back.
  await row.locator('.mark-played').click();
  await until(async () => (await engineState(s)).progress?.['fixture-episode-2']?.done === true, { what: 'played' });
  await row.locator('.mark-played').click();
  await until(async () => !(await engineState(s)).progress?.['fixture-episode-2'], { what: 'unplayed' });
  assert.match(await page.locator('#undo-toast').innerText(), /unplayed/);
  await page.locator('#undo-toast .undo-btn').click();
  await until(async () => (await engineState(s)).progress?.['fixture-episode-2']?.done === true, { what: 'played again' });
});

test('"Queue all" adds what is not queued yet and says how many', async () => {
  const page = s.page;
  await post('/api/state/put', { section: 'queue', data: [] });
  await openShow();
  await page.locator('.episode[data-id="fixture-episode-2"] .add-queue').click();
  await until(async () => (await engineState(s)).queue?.length === 1, { what: 'one queued' });
  await page.click('#queue-all');
  await until(async () => /Added 2 episodes to the queue \(1 already queued\)/.test(await toastText()),
    { what: 'the count' });
  const ids = (await engineState(s)).queue.map((q) => q.id);
  assert.deepEqual(ids, ['fixture-episode-2', 'fixture-episode-3', 'fixture-episode-1']);
  await page.click('#queue-all');
  await until(async () => /All 3 episodes are already in the queue/.test(await toastText()), { what: 'nothing to add' });
  assert.equal((await engineState(s)).queue.length, 3);
  await post('/api/state/put', { section: 'queue', data: [] });
});

test('summaries keep a line between blocks and list items', async () => {
  const page = s.page;
  await page.setViewportSize(DESKTOP);
  await openShow(listFeed);
  const summary = await page.locator('.episode .ep-summary').innerText();
  assert.match(summary, /listener mail\.\s+00:00 Intro\s+01:00 News\s+and weather\s+Host Guest/);
  // The flattening itself, case by case.
  const cases = await page.evaluate(async () => {
    const { htmlToText } = await import('/js/core/sanitize.js');
    return [
      '<p>One.</p><p>Two.</p>', 'a<br>b<br/><br>c', '<ul><li>x</li><li><b>y</b>z</li></ul>',
      '<div><div>deep</div>er</div>', 'in<b>line</b> <i>words</i>', '<table><tr><td>a</td><td>b</td></tr></table>',
      '<p>kept</p><script>dropped()</script><style>p{}</style>', '  \n ', '&lt;b&gt; &amp;',
    ].map((html) => htmlToText(html));
  });
  assert.deepEqual(cases, ['One.\nTwo.', 'a\nb\nc', 'x\nyz', 'deep\ner', 'inline words', 'a b', 'kept', '', '<b> &']);
});

test('"not answering" gives way to a reconnected note once the engine answers again', async () => {
  const page = s.page;
  await openShow();
  // The engine goes quiet: every request to it fails as a stopped engine's would.
  await page.route(`${s.engine.url}**`, (route) => route.abort('connectionrefused'));
  await page.locator('.episode .add-queue').first().click();
  await until(async () => /engine is not answering/.test(await toastText()), { what: 'the not-answering message' });
  assert.equal(await page.locator('#toast').getAttribute('role'), 'alert');
  await page.waitForTimeout(1500);
  assert.match(await toastText(), /engine is not answering/, 'it stays while the engine is away');
  await page.unroute(`${s.engine.url}**`);
  await until(async () => /Reconnected/.test(await toastText()), { timeout: 15000, what: 'the reconnected note' });
  assert.doesNotMatch(await toastText(), /not answering/);
  await until(async () => !(await page.locator('#toast').evaluate((t) => t.classList.contains('show'))),
    { what: 'the note fading' });

  // The same words shown by a screen of its own (not as the request's error) go as well.
  await page.route(`${s.engine.url}**`, (route) => route.abort('connectionrefused'));
  await page.evaluate(async () => {
    const [{ notify }, { api }] = await Promise.all([import('/js/core/dom.js'), import('/js/core/api.js')]);
    await api.state().catch((e) => notify(e.message, 'error'));
  });
  assert.match(await toastText(), /engine is not answering/);
  await page.unroute(`${s.engine.url}**`);
  await until(async () => /Reconnected/.test(await toastText()), { timeout: 15000, what: 'the reconnected note' });
});

test('Settings: About names the version, address and folders; speeds reach 3×; presets show while in force', async () => {
  const page = s.page;
  await page.setViewportSize(DESKTOP);
  await openApp(s, '#/settings');
  await until(async () => /\d+\.\d+\.\d+/.test(await page.locator('#about-version').innerText()), { what: 'the version' });
  assert.equal(await page.locator('#about-version').innerText(), '1.2.0');
  assert.equal(await page.locator('#about-address').innerText(), s.engine.url);
  assert.equal(await page.locator('#about-data').innerText(), path.join(s.appDir, 'data'));
  assert.equal(await page.locator('#about-downloads').innerText(), path.join(s.appDir, 'data', 'media'));

  const speeds = await page.locator('#set-speed option').evaluateAll((o) => o.map((x) => Number(x.value)));
  assert.equal(Math.min(...speeds), 0.5);
  assert.equal(Math.max(...speeds), 3);

  const pressed = () => page.locator('.preset[aria-pressed="true"]').evaluateAll((b) => b.map((x) => x.dataset.preset));
  await page.locator('.preset[data-preset="study_speed_pod"]').click();
  await until(async () => (await pressed()).join() === 'study_speed_pod', { what: 'the preset chosen' });
  await page.selectOption('#set-speed', '3');
  await until(async () => (await engineState(s)).settings.playbackSpeed === 3, { what: 'speed 3 saved' });
  await until(async () => (await pressed()).length === 0, { what: 'no preset while its speed is not in force' });
  await page.selectOption('#set-speed', '1.5');
  await until(async () => (await pressed()).join() === 'study_speed_pod', { what: 'the preset back in force' });
  for (const [label, size] of [['phone', PHONE], ['desktop', DESKTOP]]) {
    await page.setViewportSize(size);
    // To the end of the page, as a listener scrolls to read About.
    await page.evaluate(() => {
      for (const el of [document.scrollingElement, document.getElementById('view')]) el.scrollTop = el.scrollHeight;
    });
    await shootThemes(page, 'settings-about', [[label, size]]);
  }
});

// Library benchmarks in Debian's Chromium against the real engine and the loopback fixture
// host: (1) load to interactive with 500 subscriptions (Library drawn with every tile, the
// refresh of all 500 feeds starting behind it), (2) a 3,000-episode feed's page showing its
// list, on the first visit (fetch and parse) and on a later one (the parsed feed kept).
// Target for both: under 1 s. Prints medians; exits non-zero when a median misses it.
//   node bench/ui_library.mjs [runs]     (QUARLO_APP_DIR picks the built app, default build/app)
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, '..', 'tests', 'e2e', 'helpers');
const { launchBrowser } = await import(path.join(e2e, 'browser.mjs'));
const { makeAppDir, removeAppDir, startEngine } = await import(path.join(e2e, 'engine.mjs'));
const { startFixtureServer } = await import(path.join(e2e, 'fixture-server.mjs'));

const RUNS = Number(process.argv[2]) || 5;
const TARGET_MS = 1000;
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const fixtures = await startFixtureServer();
const dir = makeAppDir({ seed: { podcasts: [], bibles: [], stations: [] } });
const engine = await startEngine(dir);
const browser = await launchBrowser();
let failed = false;

async function post(pathName, body) {
  const res = await fetch(`${engine.url}${pathName}`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body) });
  if (res.status !== 200) throw new Error(`${pathName}: ${res.status} ${await res.text()}`);
}

function report(label, xs) {
  const m = median(xs);
  const ok = m < TARGET_MS;
  if (!ok) failed = true;
  console.log(`  ${label}: median ${m} ms, min ${Math.min(...xs)} ms, max ${Math.max(...xs)} ms`
    + ` (target < ${TARGET_MS} ms: ${ok ? 'met' : 'MISSED'})`);
}

try {
  // 500 subscriptions, each its own address on the loopback host (the host ignores the query).
  const subs = [];
  for (let i = 0; i < 500; i += 1) {
    subs.push({ id: `bench-sub-${i}`, name: `Bench Subscription ${i}`, artist: `Host ${i % 41}`, cat: 'News',
      desc: '', feedUrl: `${fixtures.base}/feeds/show.xml?sub=${i}`, artwork: `${fixtures.base}/img/cover.png?sub=${i % 50}`,
      subscribedAt: Date.now() });
  }
  await post('api/state/put', { section: 'subscriptions', data: subs });
  const page = await browser.context.newPage();

  const load = [];
  for (let run = 0; run < RUNS + 1; run += 1) {
    await page.goto('about:blank');
    const t0 = Date.now();
    await page.goto(`${engine.url}#/library`);
    await page.waitForFunction(() => document.body.dataset.ready === 'true'
      && document.querySelectorAll('#subscription-grid .card').length === 500);
    await page.locator('#feed-address').focus();
    if (run > 0) load.push(Date.now() - t0); // the first run warms the engine and the disk
  }
  console.log(`ui_library: ${RUNS} runs after one warm-up`);
  report('500 subscriptions, navigation -> Library interactive', load);

  const many = `${fixtures.base}/feeds/many.xml?n=3000`;
  const hash = `#/podcast/${encodeURIComponent(many)}`;
  const first = [];
  const again = [];
  for (let run = 0; run < RUNS + 1; run += 1) {
    await page.goto('about:blank');
    await page.goto(`${engine.url}#/settings`);
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    for (const list of [first, again]) {
      await page.evaluate(() => { location.hash = '#/settings'; });
      await page.waitForSelector('#set-theme');
      const ms = await page.evaluate(async (h) => {
        const t0 = performance.now();
        location.hash = h;
        await new Promise((resolve) => {
          const look = () => (document.querySelector('#episode-list .episode') ? resolve() : requestAnimationFrame(look));
          look();
        });
        // Until the rows are painted.
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        return Math.round(performance.now() - t0);
      }, hash);
      if (run > 0) list.push(ms);
    }
  }
  report('3,000-episode feed page, first visit (fetch + parse + first rows)', first);
  report('3,000-episode feed page, later visit (parsed feed kept)', again);
} finally {
  await browser.close();
  await engine.stop();
  await fixtures.stop();
  removeAppDir(dir);
}
process.exit(failed ? 1 : 0);

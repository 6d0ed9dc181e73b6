// Load-time benchmark of the interface: with a 300-podcast catalogue, the time from
// navigation until the Discover screen is interactive (state loaded, grid drawn, search box
// usable). Runs the real engine in a temp app folder and Debian's Chromium; prints figures.
//   node bench/ui_load.mjs [runs]        (QUARLO_APP_DIR picks the built app, default build/app)
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, '..', 'tests', 'e2e', 'helpers');
const { launchBrowser } = await import(path.join(e2e, 'browser.mjs'));
const { makeAppDir, removeAppDir, startEngine } = await import(path.join(e2e, 'engine.mjs'));

const RUNS = Number(process.argv[2]) || 7;
const CATS = ['News', 'Faith', 'Talk', 'Society', 'Science', 'Business', 'Learning', 'Sport'];

function seed() {
  const podcasts = [];
  for (let i = 0; i < 300; i += 1) {
    podcasts.push({ id: `bench-${i}`, name: `Bench Show ${i}`, artist: `Host ${i % 37}`, cat: CATS[i % CATS.length],
      desc: `A benchmark podcast number ${i} about news, faith and talk in East Africa.`,
      // Loopback addresses nobody answers: the icon proxy fails fast, as for a missing logo.
      feedUrl: `http://127.0.0.1:9/feeds/${i}.xml`, artwork: `http://127.0.0.1:9/img/${i}.png` });
  }
  return { podcasts, bibles: [], stations: [] };
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const dir = makeAppDir({ seed: seed() });
const engine = await startEngine(dir);
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  const figures = [];
  for (let run = 0; run < RUNS + 1; run += 1) {
    await page.goto('about:blank');
    const t0 = Date.now();
    await page.goto(`${engine.url}#/discover`);
    await page.waitForFunction(() => document.body.dataset.ready === 'true' &&
      document.querySelectorAll('#podcast-grid .card').length === 300);
    await page.locator('#discover-search').focus();
    const ms = Date.now() - t0;
    const nav = await page.evaluate(() => Math.round(performance.getEntriesByName('quarlo-ready')[0].startTime));
    if (run > 0) figures.push({ ms, nav }); // the first run warms the engine and the disk
  }
  const wall = figures.map((f) => f.ms);
  const inPage = figures.map((f) => f.nav);
  console.log(`ui_load: 300-podcast catalogue, ${RUNS} runs after one warm-up`);
  console.log(`  navigation -> interactive (wall clock): median ${median(wall)} ms, min ${Math.min(...wall)} ms, max ${Math.max(...wall)} ms`);
  console.log(`  navigation start -> app ready mark:     median ${median(inPage)} ms, min ${Math.min(...inPage)} ms`);
} finally {
  await browser.close();
  await engine.stop();
  removeAppDir(dir);
}

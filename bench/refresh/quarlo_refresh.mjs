// The interface's refresh of every subscription, measured in Debian's headless Chromium against
// the real engine and the benchmark's feed host: the first refresh (the one at start-up, no kept
// copies yet) and a second one (the Refresh button in the same page). For each: wall time, CPU
// seconds of the engine with its children (curl) and of the browser's processes (from /proc),
// the browser's peak memory (all its processes' proportional memory, and the page's JS heap), the
// page's long tasks, and what the host sent. Prints one JSON line.
//   node bench/refresh/quarlo_refresh.mjs HOST_BASE FEEDS     (QUARLO_APP_DIR picks the app)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, '..', '..', 'tests', 'e2e', 'helpers');
const { launchBrowser } = await import(path.join(e2e, 'browser.mjs'));
const { makeAppDir, removeAppDir, startEngine } = await import(path.join(e2e, 'engine.mjs'));

const [hostBase, feedCount = '500'] = process.argv.slice(2);
const FEEDS = Number(feedCount);
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat on Linux

// utime + stime + cutime + cstime of one process, in seconds (0 when it is gone).
function cpuOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / TICKS;
  } catch {
    return 0;
  }
}

// The browser's processes: this script's descendants other than the engine (and its curls).
function browserPids(enginePid) {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const mine = (pid) => {
    for (let at = pid; at > 1; at = parent.get(at) ?? 0) {
      if (at === enginePid) return false;
      if (at === process.pid) return pid !== process.pid;
    }
    return false;
  };
  return [...parent.keys()].filter(mine);
}

// A process's proportional share of memory (its own pages, and shared ones divided among
// the processes sharing them), so the browser's processes add up without counting twice.
function pssOf(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

const hostStats = async () => (await fetch(`${hostBase}/__stats`)).json();
const hostReset = () => fetch(`${hostBase}/__reset`);

const dir = makeAppDir({ seed: { podcasts: [], bibles: [], stations: [] } });
const engine = await startEngine(dir);
const browser = await launchBrowser();
const out = {};
try {
  const subs = Array.from({ length: FEEDS }, (_, i) => ({ id: `bench-${i}`, name: `Bench ${i}`,
    feedUrl: `${hostBase}/feed/${i}.xml`, subscribedAt: Date.now() }));
  const res = await fetch(`${engine.url}api/state/put`, { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ section: 'subscriptions', data: subs }) });
  if (res.status !== 200) throw new Error(`state put: ${res.status}`);

  // The context's own first tab: a second one would leave an idle renderer in the figures.
  const page = browser.context.pages()[0] || await browser.context.newPage();
  await page.addInitScript(() => {
    window.__bench = { longtasks: [], ends: [], starts: [] };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__bench.longtasks.push(e.duration);
    }).observe({ type: 'longtask', buffered: true });
    let was = false;
    window.addEventListener('quarlo-refresh', (e) => {
      if (e.detail.running && !was) window.__bench.starts.push(performance.now());
      if (!e.detail.running && was) window.__bench.ends.push(performance.now());
      was = e.detail.running;
    });
  });
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const pids = () => browserPids(engine.pid);

  // CPU by the browser's process kinds too (renderer, gpu-process, utility, the browser).
  const kindOf = (pid) => {
    try {
      return /--type=([a-z-]+)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'))?.[1] || 'browser';
    } catch {
      return 'gone';
    }
  };
  // Samples the memory until stopped; answers the peaks.
  const watchMemory = () => {
    let rss = 0;
    let page = 0;
    let heap = 0;
    let on = true;
    const look = async () => {
      while (on) {
        const all = pids();
        rss = Math.max(rss, all.reduce((sum, pid) => sum + pssOf(pid), 0));
        // The page's own process is the largest renderer: the others are the browser's idle
        // spare renderers, counted in the total only.
        page = Math.max(page, ...all.filter((pid) => kindOf(pid) === 'renderer').map(pssOf), 0);
        try {
          const { metrics } = await cdp.send('Performance.getMetrics');
          const used = metrics.find((m) => m.name === 'JSHeapUsedSize');
          if (used) heap = Math.max(heap, used.value);
        } catch { /* page busy navigating */ }
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    };
    const running = look();
    return async () => { on = false; await running; return { rss, page, heap }; };
  };
  const cpuNow = () => {
    const kinds = {};
    for (const pid of pids()) kinds[kindOf(pid)] = (kinds[kindOf(pid)] || 0) + cpuOf(pid);
    return { engine: cpuOf(engine.pid), browser: Object.values(kinds).reduce((a, b) => a + b, 0), kinds };
  };
  const minus = (a, b) => Object.fromEntries(Object.keys(a).map((k) => [k, +(a[k] - (b[k] || 0)).toFixed(2)]));

  async function measure(label, start, endsBefore) {
    await hostReset();
    const stopMemory = watchMemory();
    const cpu0 = cpuNow();
    await page.evaluate(() => { if (window.__bench) window.__bench.longtasks = []; });
    await start();
    await page.waitForFunction((n) => window.__bench.ends.length > n, endsBefore, { timeout: 900000, polling: 250 });
    const cpu1 = cpuNow();
    const memory = await stopMemory();
    const bench = await page.evaluate(() => window.__bench);
    const status = await page.locator('#refresh-status').innerText();
    out[label] = {
      seconds: (bench.ends[endsBefore] - bench.starts[endsBefore]) / 1000,
      cpuEngine: cpu1.engine - cpu0.engine,
      cpuBrowser: cpu1.browser - cpu0.browser,
      cpuBrowserByKind: minus(cpu1.kinds, cpu0.kinds),
      peakMemoryMB: memory.rss / 1048576,
      peakPageMB: memory.page / 1048576,
      peakHeapMB: memory.heap / 1048576,
      longTasks: bench.longtasks.length,
      longestTaskMs: bench.longtasks.length ? Math.max(...bench.longtasks) : 0,
      host: await hostStats(),
      status,
    };
  }

  await measure('first', async () => {
    await page.goto(`${engine.url}#/library`);
  }, 0);
  await measure('second', async () => {
    await page.click('#refresh-all');
  }, 1);
  console.log(JSON.stringify(out));
} finally {
  await browser.close();
  await engine.stop();
  removeAppDir(dir);
}

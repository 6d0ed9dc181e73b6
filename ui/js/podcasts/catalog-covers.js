// Covers for the catalogue: the seed carries no artwork addresses, so while the engine is
// online each catalogue podcast without a cover has its feed read in the background (a few at
// a time) and the feed's artwork is stored in the catalogue, once: covers found are written in
// one change a moment later, and a feed without artwork (or whose host failed) is not asked
// again for a day on this device. Discover's tiles take each cover as it arrives.
import * as store from '../core/state.js';
import { artImg } from '../core/dom.js';
import { loadFeed, eachLimited } from './feed-cache.js';

const TRIED = 'quarlo-covers-tried'; // localStorage: feed key -> when it was tried without luck
const RETRY_AFTER_MS = 86400000;
const AT_ONCE = 3;
const WRITE_AFTER_MS = 1500;

const key = (url) => String(url || '').trim().toLowerCase();
const found = new Map(); // feed key -> artwork not yet written
let writeTimer = 0;
let running = null;

function triedMap() {
  try {
    return JSON.parse(localStorage.getItem(TRIED) || '{}') || {};
  } catch {
    return {};
  }
}

function markTried(url) {
  const map = triedMap();
  map[key(url)] = Date.now();
  try {
    localStorage.setItem(TRIED, JSON.stringify(map));
  } catch { /* storage full or off: the cover is only asked again */ }
}

function catalogPodcasts() {
  const catalog = store.get('catalog', {});
  return catalog && Array.isArray(catalog.podcasts) ? catalog.podcasts : [];
}

// Writes the covers found into the catalogue's podcast list as it is now (so covers another
// device wrote meanwhile stay), only into entries still without one.
function writeFound() {
  clearTimeout(writeTimer);
  if (!found.size) return Promise.resolve(true);
  let changed = false;
  const podcasts = catalogPodcasts().map((p) => {
    const art = !p.artwork && found.get(key(p.feedUrl));
    if (!art) return p;
    changed = true;
    return { ...p, artwork: art };
  });
  found.clear();
  if (!changed) return Promise.resolve(true);
  return store.change('catalog', [{ op: 'set', key: 'podcasts', value: podcasts }]);
}

// Discover's tile of this podcast shows the cover at once.
function paintTile(feedUrl, artwork) {
  const href = `#/podcast/${encodeURIComponent(feedUrl)}`;
  for (const link of document.querySelectorAll('a.card-link')) {
    if (link.getAttribute('href') !== href) continue;
    const blank = link.querySelector('.art-missing');
    if (blank) blank.replaceWith(artImg(artwork, ''));
  }
}

// A cover learnt elsewhere (a podcast's page read its feed).
export function rememberCover(feedUrl, artwork) {
  if (!artwork || !catalogPodcasts().some((p) => key(p.feedUrl) === key(feedUrl) && !p.artwork)) return;
  found.set(key(feedUrl), artwork);
  clearTimeout(writeTimer);
  writeTimer = setTimeout(writeFound, WRITE_AFTER_MS);
}

function whenOnline() {
  if (navigator.onLine) return Promise.resolve();
  return new Promise((resolve) => window.addEventListener('online', resolve, { once: true }));
}

export function resolveCovers() {
  if (running) return running;
  running = (async () => {
    await whenOnline();
    const tried = triedMap();
    const todo = catalogPodcasts().filter((p) => p && !p.artwork && /^https?:\/\//i.test(p.feedUrl || '')
      && !(Date.now() - (tried[key(p.feedUrl)] || 0) < RETRY_AFTER_MS));
    await eachLimited(todo, AT_ONCE, async (p) => {
      try {
        const { feed } = await loadFeed(p.feedUrl, { keepCopy: false });
        if (!feed.artwork) {
          markTried(p.feedUrl);
          return;
        }
        found.set(key(p.feedUrl), feed.artwork);
        paintTile(p.feedUrl, feed.artwork);
        clearTimeout(writeTimer);
        writeTimer = setTimeout(writeFound, WRITE_AFTER_MS);
      } catch {
        markTried(p.feedUrl);
      }
    });
    await writeFound();
    running = null;
  })();
  return running;
}

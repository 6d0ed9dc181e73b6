// Keeps subscriptions current: every subscription's feed is fetched again at start-up, on the
// interval the listener chose ("refreshMinutes", 0 = only by hand) and when asked, a few at a
// time through the engine (which keeps the offline copies). Each subscription then takes its
// title, author and artwork from its feed, and auto-download runs. Listeners hear
// "quarlo-refresh" (detail: { running, done, total }).
import * as store from '../core/state.js';
import * as subs from './subscriptions.js';
import { loadFeed, eachLimited } from './feed-cache.js';
import { afterRefresh } from './auto-download.js';

export const REFRESH_CHOICES = [0, 15, 30, 60, 180, 720];
export const DEFAULT_REFRESH_MINUTES = 60;
const AT_ONCE = 4;

let status = { running: false, done: 0, total: 0, lastAt: 0 };
let running = null;
let timer = 0;
let scheduledFor = -1;

function tell() {
  window.dispatchEvent(new CustomEvent('quarlo-refresh', { detail: { ...status } }));
}

export function refreshStatus() {
  return { ...status };
}

export function refreshMinutes() {
  const v = store.settings().refreshMinutes;
  return Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : DEFAULT_REFRESH_MINUTES;
}

// What a feed says about its podcast, for the subscription record.
export function metaFromFeed(sub, feed) {
  const patch = {};
  if (feed.title && feed.title !== sub.name) patch.name = feed.title;
  if (feed.author && feed.author !== sub.artist) patch.artist = feed.author;
  if (feed.artwork && feed.artwork !== sub.artwork) patch.artwork = feed.artwork;
  return patch;
}

async function refreshOne(sub) {
  const { feed } = await loadFeed(sub.feedUrl, { force: true });
  const patch = metaFromFeed(sub, feed);
  if (Object.keys(patch).length) await subs.update(sub.feedUrl, patch);
  afterRefresh(subs.find(sub.feedUrl) || sub, feed);
}

// Refreshes every subscription (or only `only`); a refresh already running is joined.
export function refreshAll(only) {
  if (running && !only) return running;
  const list = only ? [only] : subs.all().slice();
  if (!only) {
    status = { running: true, done: 0, total: list.length, lastAt: status.lastAt };
    tell();
  }
  const work = eachLimited(list, AT_ONCE, async (sub) => {
    try {
      await refreshOne(sub);
    } finally {
      if (!only) {
        status.done += 1;
        tell();
      }
    }
  }).then(() => {
    if (only) return;
    status = { running: false, done: list.length, total: list.length, lastAt: Date.now() };
    running = null;
    tell();
  });
  if (!only) running = work;
  return work;
}

function schedule() {
  const minutes = refreshMinutes();
  if (minutes === scheduledFor) return;
  scheduledFor = minutes;
  clearInterval(timer);
  if (minutes > 0) timer = setInterval(() => refreshAll(), minutes * 60000);
}

// Start-up: one refresh now, then on the chosen interval (followed when the setting changes).
export function startRefreshing() {
  schedule();
  store.onChange((section) => { if (section === 'settings' || section === '*') schedule(); });
  return refreshAll();
}

// Keeps subscriptions current: every subscription's feed is checked again at start-up, on the
// interval the listener chose ("refreshMinutes", 0 = only by hand) and when asked. The engine
// checks them in batches (one run of its download tool asks many hosts, conditionally, and
// keeps the offline copies) and answers each feed's validator; only feeds whose validator
// differs from the one the page holds are fetched from the engine and read again. Each subscription then takes its title, author and artwork from its feed, and
// auto-download runs. A phone leaves the hosts to the PC: on its own schedule it takes the
// engine's copies while they are recent, and asks the hosts only when the listener presses
// Refresh. Feeds just imported load as a batch of their own ("Loading 3 of 12…").
// Listeners hear "quarlo-refresh" (detail: the status below).
import * as store from '../core/state.js';
import { postJson } from '../core/api.js';
import * as subs from './subscriptions.js';
import { loadFeed, cachedFeed, eachLimited } from './feed-cache.js';
import { afterRefresh } from './auto-download.js';

export const REFRESH_CHOICES = [0, 15, 30, 60, 180, 720];
export const DEFAULT_REFRESH_MINUTES = 60;
// Feeds per engine check, checks at once, and feeds fetched at once from the engine (the
// browser opens at most six connections to it).
const CHECK_SIZE = 25;
const CHECKS_AT_ONCE = 4;
const LOADS_AT_ONCE = 4;
// Seconds within which the engine answers a feed from the copy its check just kept.
const JUST_CHECKED_SECS = 600;
// How old a copy a phone takes without asking the host.
const PHONE_FRESH_SECS = 6 * 3600;

const idle = () => ({ running: false, kind: 'check', done: 0, total: 0, lastAt: 0,
  unreachable: 0, offline: 0, missing: 0, failed: 0 });
let status = idle();
let running = null;
let timer = 0;
let scheduledFor = -1;

// Listeners hear a running refresh at most every 250 ms (each feed would redraw the
// progress and the lists that follow it); its start and end at once.
let toldAt = 0;
let tellTimer = 0;
function tell() {
  clearTimeout(tellTimer);
  tellTimer = 0;
  const now = Date.now();
  if (status.running && status.done > 0 && now - toldAt < 250) {
    tellTimer = setTimeout(tell, 250 - (now - toldAt));
    return;
  }
  toldAt = now;
  window.dispatchEvent(new CustomEvent('quarlo-refresh', { detail: { ...status } }));
}

export function refreshStatus() {
  return { ...status };
}

// A phone or tablet: a narrow screen or a touch screen without a fine pointer.
export function isPhone() {
  return typeof matchMedia === 'function'
    && matchMedia('(max-width: 700px), (pointer: coarse) and (not (any-pointer: fine))').matches;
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

// Loads one subscription's feed; answers how it went: 'ok', 'offline' (the host could not be
// reached, the kept copy is shown), 'missing' (the host says the feed is not there),
// 'unreachable' (no host and no copy) or 'failed' (anything else).
async function refreshOne(sub, fresh, offline = false) {
  let entry;
  try {
    entry = await loadFeed(sub.feedUrl, { force: true, fresh, offline });
  } catch (e) {
    if (e && e.reason === 'not-found') return 'missing';
    return e && e.status === 502 ? 'unreachable' : 'failed';
  }
  await tookFeed(sub, entry.feed);
  return entry.offlineAt ? 'offline' : 'ok';
}

// A subscription's feed was just read: its record follows the feed, and auto-download runs.
export async function tookFeed(sub, feed) {
  const patch = metaFromFeed(sub, feed);
  if (Object.keys(patch).length) await subs.update(sub.feedUrl, patch);
  afterRefresh(subs.find(sub.feedUrl) || sub, feed);
}

// How a checked feed went, from the engine's answer for it: the page's copy kept when its
// validator is still the engine's, else the feed fetched (from the copy the check kept).
async function takeChecked(sub, row) {
  if (row.state === 'missing' || row.state === 'unreachable' || row.state === 'failed') return row.state;
  if (row.state === 'retry') return refreshOne(sub, 0);
  const have = cachedFeed(sub.feedUrl);
  if (have && row.tag && have.etag === row.tag) {
    have.fetchedAt = Date.now();
    return have.offlineAt ? 'offline' : 'ok';
  }
  return refreshOne(sub, row.state === 'ok' ? JUST_CHECKED_SECS : 0, row.state === 'offline');
}

async function checkGroup(group, fresh, counted) {
  let rows = null;
  try {
    const reply = await postJson('/api/media/feeds/check', { feeds: group.map((sub) => ({ url: sub.feedUrl })), fresh });
    if (reply && Array.isArray(reply.feeds) && reply.feeds.length === group.length) rows = reply.feeds;
  } catch { /* an engine without the check: each feed on its own */ }
  await eachLimited(group, LOADS_AT_ONCE, async (sub) => {
    const row = rows && rows[group.indexOf(sub)];
    counted(await (row ? takeChecked(sub, row) : refreshOne(sub, fresh)).catch(() => 'failed'));
  });
}

function runBatch(list, kind, fresh) {
  status = { ...idle(), running: true, kind, total: list.length, lastAt: status.lastAt };
  tell();
  const groups = [];
  for (let i = 0; i < list.length; i += CHECK_SIZE) groups.push(list.slice(i, i + CHECK_SIZE));
  const counted = (how) => {
    if (how !== 'ok') status[how] += 1;
    status.done += 1;
    tell();
  };
  return eachLimited(groups, CHECKS_AT_ONCE, (group) => checkGroup(group, fresh, counted)).then(() => {
    status = { ...status, running: false, done: list.length, lastAt: Date.now() };
    tell();
  });
}

// Runs `start` after the batch already running (if any); the page runs one batch at a time.
function queued(start) {
  const work = (running || Promise.resolve()).then(start);
  const settled = work.finally(() => { if (running === settled) running = null; });
  running = settled;
  return settled;
}

// Refreshes every subscription; a refresh already running is joined. `fresh` (seconds) takes
// engine copies that recent as they are.
export function refreshAll({ fresh = 0 } = {}) {
  if (running) return running;
  return queued(() => runBatch(subs.all().slice(), 'check', fresh));
}

// Loads subscriptions just added (an OPML import), after a refresh already running.
export function loadNew(list) {
  if (!list.length) return Promise.resolve();
  return queued(() => runBatch(list, 'load', 0));
}

// The scheduled refresh: a phone takes the engine's recent copies, a PC asks the hosts.
function scheduledRefresh() {
  return refreshAll({ fresh: isPhone() ? Math.max(PHONE_FRESH_SECS, refreshMinutes() * 60) : 0 });
}

function schedule() {
  const minutes = refreshMinutes();
  if (minutes === scheduledFor) return;
  scheduledFor = minutes;
  clearInterval(timer);
  if (minutes > 0) timer = setInterval(scheduledRefresh, minutes * 60000);
}

// Start-up: one refresh now, then on the chosen interval (followed when the setting changes).
export function startRefreshing() {
  schedule();
  store.onChange((section) => { if (section === 'settings' || section === '*') schedule(); });
  return scheduledRefresh();
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// What the last refresh found wrong, in a sentence or two ('' when nothing).
export function problemsText(st) {
  const parts = [];
  const away = st.unreachable + st.offline;
  if (away) {
    let text = `${plural(away, 'feed', 'feeds')} could not be reached`;
    if (st.offline && !st.unreachable) text += st.offline === 1 ? '; its kept copy is shown' : '; their kept copies are shown';
    else if (st.offline) text += `; kept copies of ${st.offline} are shown`;
    parts.push(`${text}.`);
  }
  if (st.missing) {
    parts.push(st.missing === 1 ? 'The host of 1 feed answered that the feed is not there.'
      : `The hosts of ${st.missing} feeds answered that the feed is not there.`);
  }
  if (st.failed) parts.push(`${plural(st.failed, 'feed', 'feeds')} could not be read.`);
  return parts.join(' ');
}

// Parsed feeds kept for the session, so a podcast's page, the "New" inbox, the refresh and
// auto-download share one fetch and one parse per feed. Subscribed podcasts are read through
// the engine's kept-copy route: when the host cannot be reached the engine answers with the
// last good copy and the time it was fetched ("offlineAt"), and the episodes still show and
// their downloads still play. Every answer of that route carries a validator; asking again
// with it, an unchanged feed comes back as a 304 and is not read again.
// What the page keeps is what its screens show: for most feeds a summary (the podcast's
// details and its newest episodes); the whole episode list only for the few podcast pages
// opened last. A summary is parsed from the feed's text without the episodes it leaves out.
// Parsing runs one feed per task, so a refresh never holds the page for long.
// Listeners hear "quarlo-feed" (detail: feedUrl) on every update.
import { ApiError } from '../core/api.js';
import { decodeText } from '../core/text-decode.js';
import { parseFeed } from './feed-parser.js';
import { sliceFeed } from './feed-slice.js';

// A summary keeps the newest episodes and every one of the last weeks (for the inbox and
// auto-download), within a bound.
const SUMMARY_NEWEST = 20;
const SUMMARY_DAYS = 30;
const SUMMARY_MOST = 200;
// Whole feeds kept at once (the podcast pages opened last).
const FULL_KEPT = 3;

const key = (url) => String(url || '').trim().toLowerCase();
const kept = new Map(); // key -> { feed, fetchedAt, offlineAt, etag, full }
const inFlight = new Map(); // key -> promise of the entry
const fullOrder = []; // keys of the entries kept whole, oldest first

// `summary` asks the engine for the feed already cut to what a summary keeps (it answers
// the whole feed when it cannot cut it), so a refresh of hundreds of long feeds brings only
// their newest episodes into the page.
async function fetchText(url, keepCopy, { etag = '', fresh = 0, offline = false, summary = false } = {}) {
  let path = `/api/media/${keepCopy ? 'feed' : 'fetch'}?url=${encodeURIComponent(url)}`;
  if (keepCopy && fresh > 0) path += `&fresh=${Math.floor(fresh)}`;
  if (keepCopy && offline) path += '&kept=offline';
  if (keepCopy && summary) path += '&summary=1';
  let res;
  try {
    res = await fetch(path, { cache: 'no-store', headers: etag ? { 'If-None-Match': etag } : {} });
  } catch {
    throw new ApiError('The Quarlo Pod engine is not answering. Make sure the app is still running.', 0);
  }
  if (res.status === 304) return { unchanged: true };
  const bytes = new Uint8Array(await res.arrayBuffer());
  if (!res.ok) {
    let message = `The engine could not load that feed (status ${res.status}).`;
    let reason = '';
    try {
      const data = JSON.parse(new TextDecoder().decode(bytes));
      if (data && typeof data.error === 'string' && data.error) message = data.error;
      if (data && typeof data.reason === 'string') reason = data.reason;
    } catch { /* not a JSON reply */ }
    const error = new ApiError(message, res.status);
    error.reason = reason;
    throw error;
  }
  const items = Number(res.headers.get('X-Quarlo-Feed-Items'));
  return { bytes, offlineAt: res.headers.get('X-Quarlo-Offline-Copy') || '',
    etag: res.headers.get('ETag') || '', cutTotal: Number.isInteger(items) && items > 0 ? items : 0 };
}

// Parses wait their turn, each in a task of its own, so the page can draw and answer clicks
// between two feeds.
let parsing = Promise.resolve();
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));
function parseSoon(bytes, url, whole, cutTotal = 0) {
  const summary = whole ? null : { newest: SUMMARY_NEWEST, since: Date.now() / 1000 - SUMMARY_DAYS * 86400,
    most: SUMMARY_MOST };
  const run = parsing.then(nextTask).then(() => {
    const text = decodeText(bytes);
    if (summary && cutTotal) {
      // The engine has cut it already.
      const feed = parseFeed(text, { feedUrl: url, summary });
      feed.episodeCount = cutTotal;
      return feed;
    }
    // A summary parses the text without the items it leaves out; the whole text when that
    // cannot be read.
    const cut = summary && sliceFeed(text, summary);
    if (cut) {
      try {
        const feed = parseFeed(cut.text, { feedUrl: url, summary });
        feed.episodeCount = cut.total;
        return feed;
      } catch { /* read whole below */ }
    }
    return parseFeed(text, { feedUrl: url, summary });
  });
  parsing = run.catch(() => {});
  return run;
}

// The feed with only what the lists show: its newest episodes and those of the last weeks.
export function summarize(feed, now = Date.now()) {
  const since = now / 1000 - SUMMARY_DAYS * 86400;
  const newest = feed.episodes.slice().sort((a, b) => (b.published || 0) - (a.published || 0));
  const episodes = newest.filter((ep, i) => i < SUMMARY_NEWEST || ep.published >= since)
    .slice(0, SUMMARY_MOST);
  return { ...feed, episodes, episodeCount: feed.episodeCount ?? feed.episodes.length };
}

function markFull(k) {
  const at = fullOrder.indexOf(k);
  if (at >= 0) fullOrder.splice(at, 1);
  fullOrder.push(k);
  while (fullOrder.length > FULL_KEPT) {
    const old = kept.get(fullOrder.shift());
    if (old && old.full) {
      old.feed = summarize(old.feed);
      old.full = false;
    }
  }
}

function announce(url) {
  window.dispatchEvent(new CustomEvent('quarlo-feed', { detail: { feedUrl: url } }));
}

// The kept entry of a feed without fetching it; null when it was never loaded. Its feed may
// be a summary (entry.full false).
export function cachedFeed(url) {
  return kept.get(key(url)) || null;
}

// A feed's parsed entry, fetched when it is not kept yet, older than maxAgeMs, or when force
// is set; `full` asks for every episode (a podcast's page), else a summary will do. Two asks
// for one feed at once share one fetch. keepCopy reads through the engine's offline copy
// (for subscriptions); `fresh` (seconds) lets the engine answer from a copy that recent
// without asking the host, and `offline` takes the kept copy as an offline one.
export function loadFeed(url, { maxAgeMs = Infinity, force = false, keepCopy = true, full = false,
  fresh = 0, offline = false } = {}) {
  const k = key(url);
  const have = kept.get(k);
  const enough = have && (have.full || !full);
  if (enough && !force && Date.now() - have.fetchedAt <= maxAgeMs) {
    if (have.full) markFull(k);
    return Promise.resolve(have);
  }
  if (inFlight.has(k)) {
    // A summary being fetched does not do for a page that needs the whole feed.
    const pending = inFlight.get(k);
    if (!full || pending.full) return pending;
  }
  const wantFull = full || Boolean(have && have.full);
  const run = (async () => {
    try {
      const got = await fetchText(url, keepCopy,
        { etag: enough && keepCopy ? have.etag : '', fresh, offline, summary: !wantFull });
      if (got.unchanged) {
        have.fetchedAt = Date.now();
        return have;
      }
      const feed = await parseSoon(got.bytes, url, wantFull, got.cutTotal);
      const entry = { feed: wantFull ? feed : summarize(feed), fetchedAt: Date.now(),
        offlineAt: got.offlineAt, etag: got.etag, full: wantFull };
      kept.set(k, entry);
      if (wantFull) markFull(k);
      announce(url);
      return entry;
    } finally {
      if (inFlight.get(k) === run) inFlight.delete(k);
    }
  })();
  run.full = wantFull;
  inFlight.set(k, run);
  return run;
}

// Runs fn over the items, at most `width` at a time; resolves when all have settled.
export async function eachLimited(items, width, fn) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const item = items[next++];
      try {
        await fn(item);
      } catch { /* one failure does not stop the others */ }
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, worker));
}

// "Offline copy from …" in the listener's words, for an ISO 8601 time.
export function offlineNote(iso) {
  const at = Date.parse(iso);
  if (!Number.isFinite(at)) return 'Offline copy';
  return `Offline copy from ${new Date(at).toLocaleString(undefined,
    { dateStyle: 'medium', timeStyle: 'short' })}`;
}

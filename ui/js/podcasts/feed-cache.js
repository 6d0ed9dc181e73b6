// Parsed feeds kept for the session, so a podcast's page, the "New" inbox, the refresh and
// auto-download share one fetch and one parse per feed. Subscribed podcasts are read through
// the engine's kept-copy route: when the host cannot be reached the engine answers with the
// last good copy and the time it was fetched ("offlineAt"), and the episodes still show and
// their downloads still play. Listeners hear "quarlo-feed" (detail: feedUrl) on every update.
import { ApiError } from '../core/api.js';
import { decodeText } from '../core/text-decode.js';
import { parseFeed } from './feed-parser.js';

const key = (url) => String(url || '').trim().toLowerCase();
const kept = new Map(); // key -> { feed, fetchedAt, offlineAt }
const inFlight = new Map(); // key -> promise of the entry

async function fetchText(url, keepCopy) {
  const path = `/api/media/${keepCopy ? 'feed' : 'fetch'}?url=${encodeURIComponent(url)}`;
  let res;
  try {
    res = await fetch(path, { cache: 'no-store' });
  } catch {
    throw new ApiError('The Quarlo Pod engine is not answering. Make sure the app is still running.', 0);
  }
  const bytes = new Uint8Array(await res.arrayBuffer());
  if (!res.ok) {
    let message = `The engine could not load that feed (status ${res.status}).`;
    try {
      const data = JSON.parse(new TextDecoder().decode(bytes));
      if (data && typeof data.error === 'string' && data.error) message = data.error;
    } catch { /* not a JSON reply */ }
    throw new ApiError(message, res.status);
  }
  return { text: decodeText(bytes), offlineAt: res.headers.get('X-Quarlo-Offline-Copy') || '' };
}

function announce(url) {
  window.dispatchEvent(new CustomEvent('quarlo-feed', { detail: { feedUrl: url } }));
}

// The kept entry of a feed without fetching it; null when it was never loaded.
export function cachedFeed(url) {
  return kept.get(key(url)) || null;
}

// A feed's parsed entry, fetched when it is not kept yet, older than maxAgeMs, or when force
// is set. Two asks for one feed at once share one fetch. keepCopy reads through the engine's
// offline copy (for subscriptions).
export function loadFeed(url, { maxAgeMs = Infinity, force = false, keepCopy = true } = {}) {
  const k = key(url);
  const have = kept.get(k);
  if (have && !force && Date.now() - have.fetchedAt <= maxAgeMs) return Promise.resolve(have);
  if (inFlight.has(k)) return inFlight.get(k);
  const run = (async () => {
    try {
      const { text, offlineAt } = await fetchText(url, keepCopy);
      const entry = { feed: parseFeed(text, { feedUrl: url }), fetchedAt: Date.now(), offlineAt };
      kept.set(k, entry);
      announce(url);
      return entry;
    } finally {
      inFlight.delete(k);
    }
  })();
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

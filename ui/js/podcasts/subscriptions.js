// Subscriptions, kept in the "subscriptions" section: subscribe, unsubscribe (with undo),
// adding a list of feeds (by address or from OPML) without duplicates, and changing one
// subscription (its title, author and artwork from its feed, its auto-download choice). Each
// is one change, found by its feed address, so another device's subscriptions are never undone.
import * as store from '../core/state.js';
import { notify } from '../core/dom.js';
import { offerUndo } from '../core/undo.js';

const key = (url) => String(url || '').trim().toLowerCase();

function list() {
  const subs = store.get('subscriptions', []);
  return Array.isArray(subs) ? subs : [];
}

function record(p) {
  return { id: p.id || p.feedUrl, name: p.name || p.title || p.feedUrl, artist: p.artist || p.author || '',
    cat: p.cat || '', desc: p.desc || '', feedUrl: String(p.feedUrl).trim(), artwork: p.artwork || '',
    subscribedAt: Date.now() };
}

export function find(feedUrl) {
  const k = key(feedUrl);
  return list().find((p) => key(p.feedUrl) === k) || null;
}

export async function subscribe(podcast) {
  if (store.isSubscribed(podcast.feedUrl)) return true;
  const ok = await store.change('subscriptions', [{ op: 'insert', item: record(podcast) }]);
  if (ok) notify(`Subscribed to ${podcast.name || podcast.feedUrl}`);
  return ok;
}

// Unsubscribes at once; Undo puts the same subscription back where it was.
export async function unsubscribe(feedUrl) {
  const subs = list();
  const index = subs.findIndex((p) => key(p.feedUrl) === key(feedUrl));
  if (index < 0) return true;
  const item = subs[index];
  const ok = await store.change('subscriptions', [{ op: 'remove', id: String(feedUrl || '') }]);
  if (ok) {
    offerUndo(`Unsubscribed from ${item.name || item.feedUrl}.`, () => {
      if (!store.isSubscribed(item.feedUrl)) store.change('subscriptions', [{ op: 'insert', item, index }]);
    });
  }
  return ok;
}

// Changes members of one subscription in place; nothing is sent when nothing differs.
export function update(feedUrl, patch) {
  const subs = list();
  const index = subs.findIndex((p) => key(p.feedUrl) === key(feedUrl));
  if (index < 0) return Promise.resolve(false);
  const old = subs[index];
  const changed = Object.entries(patch).some(([k, v]) => JSON.stringify(old[k]) !== JSON.stringify(v));
  if (!changed) return Promise.resolve(true);
  return store.change('subscriptions', [{ op: 'insert', item: { ...old, ...patch }, index }]);
}

// Add many feeds at once; answers how many were new.
export async function addMany(podcasts) {
  const have = new Set(list().map((p) => key(p.feedUrl)));
  const fresh = [];
  for (const p of podcasts) {
    if (!p.feedUrl || have.has(key(p.feedUrl))) continue;
    have.add(key(p.feedUrl));
    const known = store.findPodcast(p.feedUrl);
    fresh.push(record({ ...(known || {}), ...p, artwork: p.artwork || (known && known.artwork) || '' }));
  }
  if (fresh.length) await store.change('subscriptions', fresh.map((item) => ({ op: 'insert', item })));
  return fresh.length;
}

export function all() {
  return list();
}

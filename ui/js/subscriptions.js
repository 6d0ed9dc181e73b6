// Subscriptions, kept in the "subscriptions" section: subscribe, unsubscribe, and adding a
// list of feeds (by address or from OPML) without duplicates. Each subscription is one change,
// found by its feed address, so another device's subscriptions are never undone.
import * as store from './state.js';
import { notify } from './dom.js';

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

export async function subscribe(podcast) {
  if (store.isSubscribed(podcast.feedUrl)) return true;
  const ok = await store.change('subscriptions', [{ op: 'insert', item: record(podcast) }]);
  if (ok) notify(`Subscribed to ${podcast.name || podcast.feedUrl}`);
  return ok;
}

export async function unsubscribe(feedUrl) {
  const ok = await store.change('subscriptions', [{ op: 'remove', id: String(feedUrl || '') }]);
  if (ok) notify('Unsubscribed.');
  return ok;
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

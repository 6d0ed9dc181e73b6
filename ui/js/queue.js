// The play queue, kept in the "queue" section: add, play next, remove, move, take the next.
import * as store from './state.js';
import { notify } from './dom.js';

export function items() {
  const q = store.get('queue', []);
  return Array.isArray(q) ? q : [];
}

function keep(list) {
  return store.save('queue', list);
}

// What a queue entry stores: enough to play and show it without the feed.
export function entryOf(item) {
  const { id, title, subtitle, audioUrl, playUrl, artwork, feedUrl, duration, kind, album } = item;
  return { id, title, subtitle: subtitle || '', audioUrl: audioUrl || '', playUrl: playUrl || '',
    artwork: artwork || '', feedUrl: feedUrl || '', duration: duration || 0, kind: kind || 'episode',
    album: album || '' };
}

export function add(item) {
  const list = items().filter((x) => x.id !== item.id);
  list.push(entryOf(item));
  notify(`Added to queue: ${item.title}`);
  return keep(list);
}

export function playNext(item) {
  const list = items().filter((x) => x.id !== item.id);
  list.unshift(entryOf(item));
  notify(`Plays next: ${item.title}`);
  return keep(list);
}

export function remove(index) {
  const list = items().slice();
  list.splice(index, 1);
  return keep(list);
}

export function move(from, to) {
  const list = items().slice();
  if (from < 0 || from >= list.length || to < 0 || to >= list.length || from === to) {
    return Promise.resolve(false);
  }
  const [it] = list.splice(from, 1);
  list.splice(to, 0, it);
  return keep(list);
}

// Take the first entry off the queue (after dropping the one that just finished).
export function takeNext(finishedId) {
  const list = items().filter((x) => x.id !== finishedId);
  const next = list.shift() || null;
  keep(list);
  return next;
}

export function clearAll() {
  return keep([]);
}

// The play queue, kept in the "queue" section: add, play next, remove, move, take the next.
// Each is one change to one entry, so another device's queue changes are never undone.
import * as store from './state.js';
import { notify } from './dom.js';

export function items() {
  const q = store.get('queue', []);
  return Array.isArray(q) ? q : [];
}

function change(ops) {
  return ops.length ? store.change('queue', ops) : Promise.resolve(true);
}

// What a queue entry stores: enough to play and show it without the feed.
export function entryOf(item) {
  const { id, title, subtitle, audioUrl, playUrl, artwork, feedUrl, duration, kind, album } = item;
  return { id, title, subtitle: subtitle || '', audioUrl: audioUrl || '', playUrl: playUrl || '',
    artwork: artwork || '', feedUrl: feedUrl || '', duration: duration || 0, kind: kind || 'episode',
    album: album || '' };
}

// An entry already queued moves (to the end, or to the front for "play next").
export function add(item) {
  notify(`Added to queue: ${item.title}`);
  return change([{ op: 'insert', item: entryOf(item) }]);
}

export function playNext(item) {
  notify(`Plays next: ${item.title}`);
  return change([{ op: 'insert', item: entryOf(item), index: 0 }]);
}

export function remove(index) {
  const it = items()[index];
  if (!it) return Promise.resolve(false);
  return change([{ op: 'remove', id: it.id }]);
}

export function move(from, to) {
  const list = items();
  if (from < 0 || from >= list.length || to < 0 || to >= list.length || from === to) {
    return Promise.resolve(false);
  }
  return change([{ op: 'move', id: list[from].id, index: to }]);
}

// Take the first entry off the queue (after dropping the one that just finished).
export function takeNext(finishedId) {
  const list = items().filter((x) => x.id !== finishedId);
  const next = list[0] || null;
  const ops = [];
  if (finishedId !== undefined && items().some((x) => x.id === finishedId)) ops.push({ op: 'remove', id: finishedId });
  if (next) ops.push({ op: 'remove', id: next.id });
  change(ops);
  return next;
}

// The listener empties the whole list: the one whole write of the queue.
export function clearAll() {
  return store.save('queue', []);
}

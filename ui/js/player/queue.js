// The play queue, kept in the "queue" section: add, play next, remove, move, take the next.
// Each is one change to one entry, so another device's queue changes are never undone.
import * as store from '../core/state.js';
import { notify } from '../core/dom.js';

export function items() {
  const q = store.get('queue', []);
  return Array.isArray(q) ? q : [];
}

function change(ops) {
  return ops.length ? store.change('queue', ops) : Promise.resolve(true);
}

// What a queue entry stores: enough to play and show it without the feed.
// Chapters and transcript addresses come along (the player shows them); a local track keeps
// what finds it again after the engine restarted.
export function entryOf(item) {
  const { id, title, subtitle, audioUrl, playUrl, artwork, feedUrl, duration, kind, album } = item;
  const entry = { id, title, subtitle: subtitle || '', audioUrl: audioUrl || '', playUrl: playUrl || '',
    artwork: artwork || '', feedUrl: feedUrl || '', duration: duration || 0, kind: kind || 'episode',
    album: album || '' };
  if (Array.isArray(item.chapters) && item.chapters.length) entry.chapters = item.chapters.slice(0, 500);
  if (item.chaptersUrl) entry.chaptersUrl = item.chaptersUrl;
  if (Array.isArray(item.transcripts) && item.transcripts.length) entry.transcripts = item.transcripts.slice(0, 8);
  if (item.local) entry.local = item.local;
  return entry;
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

export function removeId(id) {
  return items().some((x) => x.id === id) ? change([{ op: 'remove', id }]) : Promise.resolve(false);
}

// Plays an entry; it leaves the queue only once playback started (a failure keeps it there).
export async function playEntry(item, play) {
  const started = await play(item);
  if (started) await removeId(item.id);
  return started;
}

// The next entry after the one that just finished, which leaves the queue; the next one
// leaves it when it starts playing (see playEntry).
export function peekNext(finishedId) {
  if (finishedId !== undefined) removeId(finishedId);
  return items().find((x) => x.id !== finishedId) || null;
}

// Takes the whole list back in (after an undone clear or removal): each entry one insert at
// its old place, so what other devices queued meanwhile stays.
export function restore(entries) {
  return change(entries.map(({ item, index }) => ({ op: 'insert', item, index })));
}

// The listener empties the whole list: each entry shown leaves it, so what another device
// queued meanwhile stays.
export function clearAll() {
  return change(items().map((x) => ({ op: 'remove', id: x.id })));
}

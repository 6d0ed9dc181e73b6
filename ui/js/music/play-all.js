// Playing a run of tracks: the first one now, the rest at the front of the queue in order (or
// shuffled), all in one change so another device's queue entries stay where they are.
import * as store from '../core/state.js';
import { notify } from '../core/dom.js';
import { player } from '../player/player.js';
import { entryOf } from '../player/queue.js';
import { trackItem } from './music-library.js';

// A queue of a whole library stays a size one change can carry.
export const MOST_QUEUED = 500;

export function shuffled(list, random = Math.random) {
  const out = list.slice();
  for (let i = out.length - 1; i > 0; i -= 1) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

export async function playTracks(tracks, { shuffle = false } = {}) {
  const list = (shuffle ? shuffled(tracks) : tracks.slice()).slice(0, MOST_QUEUED + 1).map(trackItem);
  if (!list.length) return false;
  const [first, ...rest] = list;
  const started = player.load(first);
  if (rest.length) {
    await store.change('queue', rest.map((item, index) => ({ op: 'insert', item: entryOf(item), index })));
    notify(`${shuffle ? 'Shuffled' : 'Playing'} ${tracks.length} tracks${tracks.length > list.length
      ? `: the first ${list.length} are in the queue` : ''}.`);
  }
  return started;
}

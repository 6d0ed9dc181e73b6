// "Queue all" of a list (a podcast's episodes, a group of music tracks): the items that can
// play and are not queued yet go to the end of the queue, in the list's order, as one change
// (one entry each, so another device's queue changes stand), and the listener is told how
// many were added.
import * as store from '../core/state.js';
import { notify } from '../core/dom.js';
import { entryOf, items } from '../player/queue.js';

const playable = (item) => !!item && !!item.id && !!(item.audioUrl || item.playUrl);

// `noun` names one item ("episode", "track"). Resolves to how many were added.
export async function queueAll(list, { noun = 'episode' } = {}) {
  const nouns = (n) => `${n} ${noun}${n === 1 ? '' : 's'}`;
  const queued = new Set(items().map((it) => it.id));
  const canPlay = list.filter(playable);
  const adding = [];
  for (const item of canPlay) {
    if (queued.has(item.id)) continue;
    queued.add(item.id);
    adding.push(item);
  }
  if (!adding.length) {
    notify(canPlay.length === 1 ? `This ${noun} is already in the queue.`
      : canPlay.length ? `All ${nouns(canPlay.length)} are already in the queue.` : `None of these ${noun}s can be played.`);
    return 0;
  }
  const stored = await store.change('queue', adding.map((item) => ({ op: 'insert', item: entryOf(item) })));
  if (!stored) return 0;
  const skipped = canPlay.length - adding.length;
  notify(`Added ${nouns(adding.length)} to the queue` + (skipped ? ` (${skipped} already queued).` : '.'));
  return adding.length;
}

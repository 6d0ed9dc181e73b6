// "Queue all" of a list: the episodes that can play and are not queued yet go to the end of
// the queue, in the list's order, as one change (one entry each, so another device's queue
// changes stand), and the listener is told how many were added.
import * as store from '../core/state.js';
import { notify } from '../core/dom.js';
import { entryOf, items } from '../player/queue.js';

export async function queueAll(list) {
  const queued = new Set(items().map((it) => it.id));
  const adding = [];
  for (const item of list) {
    if (!item || !item.id || !item.audioUrl || queued.has(item.id)) continue;
    queued.add(item.id);
    adding.push(item);
  }
  const playable = list.filter((item) => item && item.audioUrl).length;
  if (!adding.length) {
    notify(playable === 1 ? 'This episode is already in the queue.'
      : playable ? `All ${playable} episodes are already in the queue.` : 'None of these episodes can be played.');
    return 0;
  }
  const stored = await store.change('queue', adding.map((item) => ({ op: 'insert', item: entryOf(item) })));
  if (!stored) return 0;
  const skipped = playable - adding.length;
  notify(`Added ${adding.length} episode${adding.length === 1 ? '' : 's'} to the queue`
    + (skipped ? ` (${skipped} already queued).` : '.'));
  return adding.length;
}

// The "history" section: what was played, newest first, at most HISTORY_LIMIT entries; each
// play is one insert at the front (and the removal of what falls past the limit).
import * as store from '../core/state.js';

const HISTORY_LIMIT = 200;

export function addToHistory(item) {
  const entry = { id: item.id, title: item.title, subtitle: item.subtitle || '',
    artwork: item.artwork || '', feedUrl: item.feedUrl || '', audioUrl: item.audioUrl || '',
    kind: item.kind, playedAt: Date.now() };
  const rest = store.get('history', []).filter((h) => h.id !== item.id);
  const ops = [{ op: 'insert', item: entry, index: 0 }];
  for (const old of rest.slice(HISTORY_LIMIT - 1)) ops.push({ op: 'remove', id: old.id });
  store.change('history', ops);
}

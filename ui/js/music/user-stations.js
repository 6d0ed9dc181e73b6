// The listener's own radio stations, kept in the "userStations" section (one change per
// station): name, stream address and optional artwork. Removing one offers Undo.
import * as store from '../core/state.js';
import { offerUndo } from '../core/undo.js';

const SECTION = 'userStations';

export function all() {
  const list = store.get(SECTION, []);
  return Array.isArray(list) ? list : [];
}

// Checks and adds a station; answers the message to show when the input is not usable.
export async function add({ name, streamUrl, artwork }) {
  const title = String(name || '').trim();
  const address = String(streamUrl || '').trim();
  const art = String(artwork || '').trim();
  if (!title) return 'Give the station a name.';
  if (!/^https?:\/\/\S+$/i.test(address)) return 'Enter the stream address, starting with http:// or https://.';
  if (art && !/^https?:\/\/\S+$/i.test(art)) return 'The artwork address must start with http:// or https://.';
  if (all().some((s) => s.streamUrl.toLowerCase() === address.toLowerCase())) return 'That station is already in your list.';
  const id = `user-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 7)}`;
  const ok = await store.change(SECTION, [{ op: 'insert', item: { id, name: title, streamUrl: address,
    artwork: art, genre: 'Your station', addedAt: Date.now() } }]);
  return ok ? '' : 'The station could not be saved. Try again.';
}

export async function remove(id) {
  const list = all();
  const index = list.findIndex((s) => s.id === id);
  if (index < 0) return;
  const item = list[index];
  if (!(await store.change(SECTION, [{ op: 'remove', id }]))) return;
  offerUndo(`Removed ${item.name}.`, () => store.change(SECTION, [{ op: 'insert', item, index }]));
}

// Catalogue stations the listener removed, kept in the "hiddenStations" section (one change per
// station, so every device hides the same ones): the catalogue itself is never rewritten.
const HIDDEN = 'hiddenStations';

export function hiddenIds() {
  const list = store.get(HIDDEN, []);
  return new Set((Array.isArray(list) ? list : []).map((x) => x && x.id).filter(Boolean));
}

export async function hide(station) {
  const id = String(station.id || station.streamUrl || '');
  if (!id || hiddenIds().has(id)) return;
  if (!(await store.change(HIDDEN, [{ op: 'insert', item: { id, name: station.name || '', hiddenAt: Date.now() } }]))) return;
  offerUndo(`Removed ${station.name}.`, () => store.change(HIDDEN, [{ op: 'remove', id }]));
}

// Brings every removed catalogue station back: the listener replaces the whole list.
export function unhideAll() {
  return store.save(HIDDEN, []);
}

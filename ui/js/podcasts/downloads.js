// Offline episodes: saving through the engine (with the title and expected size, so every
// device's download list can name it and fill its progress bar), cancelling a running save,
// the "downloads" section that maps episodes to their files, deleting (with undo), and
// removing played episodes when "autoDeletePlayed" is on.
import { api, postJson } from '../core/api.js';
import * as store from '../core/state.js';
import { notify, notifyError } from '../core/dom.js';
import { offerUndo } from '../core/undo.js';

// episode id -> { title, expectedBytes, startedAt, cancelled } while this device saves it
const pending = new Map();
const hidden = new Set(); // file names waiting for their undo time to run out

export function savedEntry(id) {
  return store.get('downloads', []).find((d) => d.id === id) || null;
}

export function isSaving(id) {
  return pending.has(id);
}

export function savingInfo(id) {
  return pending.get(id) || null;
}

export function isHidden(fileName) {
  return hidden.has(fileName);
}

function changed() {
  window.dispatchEvent(new Event('quarlo-downloads'));
}

function extOf(url, type) {
  const m = /\.([a-z0-9]{2,4})(?:[?#]|$)/i.exec(new URL(url, location.href).pathname);
  if (m) return m[1].toLowerCase();
  if (/mp4|m4a|aac/i.test(type || '')) return 'm4a';
  if (/ogg|opus/i.test(type || '')) return 'ogg';
  if (/wav/i.test(type || '')) return 'wav';
  return 'mp3';
}

// Save an episode for offline listening. The engine answers when the file is complete.
// `auto` marks saves made by auto-download (only those are trimmed to "keep the last N");
// `quiet` leaves out the notices.
export async function saveOffline(item, { auto = false, quiet = false } = {}) {
  if (pending.has(item.id)) return null;
  if (!item.audioUrl) {
    if (!quiet) notify('This episode has no audio to save.', 'error');
    return null;
  }
  const expectedBytes = Number(item.sizeBytes) > 0 ? Math.floor(Number(item.sizeBytes)) : 0;
  const info = { title: item.title || '', expectedBytes, startedAt: Date.now(), cancelled: false };
  pending.set(item.id, info);
  changed();
  if (!quiet) notify(`Saving offline: ${item.title}`);
  try {
    const reply = await api.download({ url: item.audioUrl, id: item.id, title: item.title || '',
      expectedBytes, ext: extOf(item.audioUrl, item.audioType), fileName: item.title });
    const entry = { id: item.id, fileName: reply.fileName, localUrl: reply.localUrl,
      sizeBytes: reply.sizeBytes, title: item.title, subtitle: item.subtitle || '',
      artwork: item.artwork || '', feedUrl: item.feedUrl || '', audioUrl: item.audioUrl,
      duration: item.duration || 0, published: item.published || 0, auto, savedAt: Date.now() };
    // An earlier record of the same episode is replaced.
    await store.change('downloads', [{ op: 'insert', item: entry, index: 0 }]);
    if (!quiet) notify(`Saved offline: ${item.title}`);
    return entry;
  } catch (e) {
    if (info.cancelled) notify(`Download cancelled: ${item.title}`);
    else if (!quiet) notifyError(e);
    return null;
  } finally {
    pending.delete(item.id);
    changed();
  }
}

// Stops a running save (this device's or another's); the engine keeps no file of it.
export async function cancel(id) {
  const info = pending.get(id);
  if (info) info.cancelled = true;
  try {
    await postJson('/api/media/download/cancel', { id });
  } catch (e) {
    // Finished or stopped meanwhile: the list shows what is true on its next look.
    if (e.status !== 404) notifyError(e);
  }
  changed();
}

export async function deleteFile(fileName) {
  await api.deleteFile(fileName);
  const ops = store.get('downloads', []).filter((d) => d.fileName === fileName)
    .map((d) => ({ op: 'remove', id: d.id }));
  if (ops.length) await store.change('downloads', ops);
}

// Deletes a download once the listener has had the chance to take it back: the file stays
// until then, so Undo loses nothing.
export async function deleteWithUndo(fileName, title) {
  hidden.add(fileName);
  changed();
  const undone = await offerUndo(`Deleted ${title || 'the download'}.`, () => {});
  hidden.delete(fileName);
  if (!undone) {
    try {
      await deleteFile(fileName);
    } catch (e) {
      notifyError(e);
    }
  }
  changed();
}

// Called when an episode ends: a played offline copy goes when the listener asked for that.
export async function afterPlayed(item) {
  if (!item || !store.settings().autoDeletePlayed) return;
  const entry = savedEntry(item.id);
  if (!entry) return;
  try {
    await deleteFile(entry.fileName);
    notify(`Removed played download: ${entry.title}`);
  } catch (e) {
    notifyError(e);
  }
}

export function anySaving() {
  return pending.size > 0;
}

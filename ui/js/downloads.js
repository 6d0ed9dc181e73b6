// Offline episodes: saving through the engine, the "downloads" section that maps episodes
// to their files, deleting, and removing played episodes when "autoDeletePlayed" is on.
import { api } from './api.js';
import * as store from './state.js';
import { notify, notifyError } from './dom.js';

const pending = new Map(); // episode id -> start time, for the "saving" state of buttons

export function savedEntry(id) {
  return store.get('downloads', []).find((d) => d.id === id) || null;
}

export function isSaving(id) {
  return pending.has(id);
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
export async function saveOffline(item) {
  if (pending.has(item.id)) return null;
  if (!item.audioUrl) {
    notify('This episode has no audio to save.', 'error');
    return null;
  }
  pending.set(item.id, Date.now());
  window.dispatchEvent(new Event('quarlo-downloads'));
  notify(`Saving offline: ${item.title}`);
  try {
    const reply = await api.download({ url: item.audioUrl, id: item.id,
      ext: extOf(item.audioUrl, item.audioType), fileName: item.title });
    const entry = { id: item.id, fileName: reply.fileName, localUrl: reply.localUrl,
      sizeBytes: reply.sizeBytes, title: item.title, subtitle: item.subtitle || '',
      artwork: item.artwork || '', feedUrl: item.feedUrl || '', audioUrl: item.audioUrl,
      duration: item.duration || 0, savedAt: Date.now() };
    // An earlier record of the same episode is replaced.
    await store.change('downloads', [{ op: 'insert', item: entry, index: 0 }]);
    notify(`Saved offline: ${item.title}`);
    return entry;
  } catch (e) {
    notifyError(e);
    return null;
  } finally {
    pending.delete(item.id);
    window.dispatchEvent(new Event('quarlo-downloads'));
  }
}

export async function deleteFile(fileName) {
  await api.deleteFile(fileName);
  const ops = store.get('downloads', []).filter((d) => d.fileName === fileName)
    .map((d) => ({ op: 'remove', id: d.id }));
  if (ops.length) await store.change('downloads', ops);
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

// Offline episodes: saving through the engine (with the title and expected size, so every
// device's download list can name it and fill its progress bar, and the episode's record,
// chapters and transcript addresses, so the engine can finish it alone), following the
// engine's download list (a save it resumes after a lost connection or a restart, and how
// each one ends), cancelling a running save, the "downloads" section that maps episodes to
// their files, the chapters and transcript kept with a download, deleting (with undo), and
// removing played episodes when "autoDeletePlayed" is on.
import { api, postJson } from '../core/api.js';
import * as store from '../core/state.js';
import { notify, notifyError } from '../core/dom.js';
import { offerUndo } from '../core/undo.js';
import { decodeText } from '../core/text-decode.js';
import { pickTranscript } from '../player/timed-text.js';

// episode id -> { title, expectedBytes, startedAt, cancelled } while this device saves it
const pending = new Map();
const hidden = new Set(); // file names waiting for their undo time to run out
// episode id -> the engine's download row as last seen ({ state, bytes, totalBytes, error, … })
let engineRows = new Map();
const ENDED = ['done', 'failed'];
const RECORD_FIELDS = ['title', 'subtitle', 'artwork', 'feedUrl', 'audioUrl', 'duration', 'published',
  'chaptersUrl', 'chapters', 'transcripts', 'transcriptUrl', 'auto'];

export function savedEntry(id) {
  return store.get('downloads', []).find((d) => d.id === id) || null;
}

const running = (row) => !!row && !ENDED.includes(row.state);

// Saving now: on this device, or by the engine for anyone (a save it took up again).
export function isSaving(id) {
  return pending.has(id) || running(engineRows.get(id));
}

export function savingInfo(id) {
  return pending.get(id) || null;
}

// The engine's row of a save (running, or ended with nobody told yet), or null.
export function engineRow(id) {
  return engineRows.get(id) || null;
}

export function percentOf(row) {
  const total = Number(row && row.totalBytes) || 0;
  return total > 0 ? Math.min(100, Math.floor(((Number(row.bytes) || 0) / total) * 100)) : null;
}

// What an episode's row says about its save: "Saving — 12%", "Resuming — 31%", why it failed,
// or '' when there is nothing to say.
export function statusText(id) {
  const row = engineRows.get(id);
  if (!row) return pending.has(id) ? 'Saving…' : '';
  return rowText(row);
}

// The same for a row of the engine's download list.
export function rowText(row) {
  const pct = percentOf(row);
  const tail = pct === null ? '' : ` — ${pct}%`;
  switch (row.state) {
    case 'queued': return 'Waiting to save';
    case 'downloading': return `Saving${tail}`;
    case 'resuming': return `Resuming${tail}`;
    case 'waiting': return `Connection lost, retrying${tail}`;
    case 'failed': return `Download failed: ${row.error || 'the host did not send it'}`;
    default: return '';
  }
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

// The episode's record in the "downloads" section, without its file.
function recordOf(item, auto) {
  const transcript = pickTranscript(item.transcripts, navigator.language);
  const record = { id: item.id, title: item.title || '', subtitle: item.subtitle || '', artwork: item.artwork || '',
    feedUrl: item.feedUrl || '', audioUrl: item.audioUrl, duration: item.duration || 0,
    published: item.published || 0, auto };
  if (item.chaptersUrl) record.chaptersUrl = item.chaptersUrl;
  if (Array.isArray(item.chapters) && item.chapters.length) record.chapters = item.chapters;
  if (Array.isArray(item.transcripts) && item.transcripts.length) record.transcripts = item.transcripts;
  if (transcript) record.transcriptUrl = transcript.url;
  return record;
}

// A record the engine handed back (any device may have written it): only known members.
function cleanRecord(row) {
  const from = row.entry && typeof row.entry === 'object' ? row.entry : {};
  const record = { id: row.id };
  for (const k of RECORD_FIELDS) if (from[k] !== undefined) record[k] = from[k];
  if (typeof record.title !== 'string' || !record.title) record.title = row.title || row.fileName;
  return record;
}

// Save an episode for offline listening. The engine answers when the file is complete (and
// goes on by itself if this page goes away or the engine stops meanwhile).
// `auto` marks saves made by auto-download (only those are trimmed to "keep the last N");
// `quiet` leaves out the notices.
export async function saveOffline(item, { auto = false, quiet = false } = {}) {
  if (isSaving(item.id)) return null;
  if (!item.audioUrl) {
    if (!quiet) notify('This episode has no audio to save.', 'error');
    return null;
  }
  const expectedBytes = Number(item.sizeBytes) > 0 ? Math.floor(Number(item.sizeBytes)) : 0;
  const info = { title: item.title || '', expectedBytes, startedAt: Date.now(), cancelled: false };
  pending.set(item.id, info);
  engineRows.delete(item.id); // a failed try's row gives way to this one
  changed();
  follow();
  if (!quiet) notify(`Saving offline: ${item.title}`);
  const record = recordOf(item, auto);
  // The engine keeps a record of modest size; huge inline chapters stay in this one only.
  const sent = JSON.stringify(record).length > 15000 ? { ...record, chapters: undefined } : record;
  try {
    const reply = await api.download({ url: item.audioUrl, id: item.id, title: item.title || '',
      expectedBytes, ext: extOf(item.audioUrl, item.audioType), fileName: item.title,
      chaptersUrl: record.chaptersUrl || '', transcriptUrl: record.transcriptUrl || '', entry: sent });
    const entry = { ...record, fileName: reply.fileName, localUrl: reply.localUrl,
      sizeBytes: reply.sizeBytes, savedAt: Date.now() };
    // An earlier record of the same episode is replaced.
    await store.change('downloads', [{ op: 'insert', item: entry, index: 0 }]);
    if (!quiet) notify(`Saved offline: ${item.title}`);
    return entry;
  } catch (e) {
    if (info.cancelled) notify(`Download cancelled: ${item.title}`);
    else if (e.status === 503) { /* the engine goes on with it; its list tells how it ends */ }
    else if (!quiet) {
      const reason = e.data && typeof e.data.reason === 'string' ? e.data.reason : '';
      if (reason) notify(`Could not save “${item.title}” offline: ${reason}.`, 'error');
      else notifyError(e);
    }
    return null;
  } finally {
    pending.delete(item.id);
    changed();
  }
}

// A save that ended with nobody waiting for it (the engine took it up after a restart, or
// the page that asked went away): a finished one is filed like any save; then it leaves
// the engine's list.
async function adopt(row) {
  if (row.state === 'done') {
    const known = savedEntry(row.id);
    if (!known || known.fileName !== row.fileName) {
      const entry = { ...cleanRecord(row), fileName: row.fileName, localUrl: row.localUrl,
        sizeBytes: row.sizeBytes, savedAt: Date.now() };
      await store.change('downloads', [{ op: 'insert', item: entry, index: 0 }]);
    }
    await postJson('/api/media/download/cancel', { id: row.id }).catch(() => {});
  }
}

let followTimer = 0;
let followRun = null;
let stateSeen = false;

// Follows the engine's download list while anything in it runs (or this device saves).
export function follow() {
  if (followRun) return followRun;
  clearTimeout(followTimer);
  followRun = (async () => {
    let rows = null;
    try {
      rows = await api.downloadsInFlight();
    } catch { /* the engine is away for a moment: look again shortly */ }
    const before = JSON.stringify([...engineRows]);
    if (rows) engineRows = new Map(rows.map((r) => [r.id, r]));
    if (JSON.stringify([...engineRows]) !== before) changed();
    if (rows && stateSeen) {
      for (const row of rows) {
        if (row.state === 'done' && !pending.has(row.id)) await adopt(row).catch(() => {});
      }
    }
    if (!rows || [...engineRows.values()].some(running) || pending.size) {
      followTimer = setTimeout(follow, rows ? 1000 : 3000);
    }
  })().finally(() => { followRun = null; });
  return followRun;
}

// Once the sections are loaded (and whenever another device files a download) the list is
// looked at again.
store.onChange((section) => {
  if (section === '*') stateSeen = true;
  if (section === '*' || section === 'downloads') follow();
});

// Takes a failed save off the engine's list.
export async function dismiss(id) {
  await postJson('/api/media/download/cancel', { id }).catch(() => {});
  engineRows.delete(id);
  changed();
  follow();
}

// Saves again a download that failed, from the record it was started with.
export function retry(id) {
  const row = engineRows.get(id);
  if (!row) return null;
  const record = cleanRecord(row);
  return saveOffline({ ...record, kind: 'episode' }, { auto: !!record.auto });
}

// The chapters or transcript kept with an episode's download (text), or null when none is
// kept for that address.
export async function offlineText(item, kind, url) {
  const saved = item && savedEntry(item.id);
  const keptFor = saved && (kind === 'chapters' ? saved.chaptersUrl : saved.transcriptUrl);
  if (!saved || !saved.fileName || !url || keptFor !== url) return null;
  try {
    const res = await fetch(`/api/media/text/${encodeURIComponent(saved.fileName)}/${kind}`, { cache: 'no-store' });
    if (!res.ok) return null;
    return decodeText(new Uint8Array(await res.arrayBuffer()));
  } catch {
    return null;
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
  follow();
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
  return pending.size > 0 || [...engineRows.values()].some(running);
}

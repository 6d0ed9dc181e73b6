// The local music library as the interface keeps it: the "music" section (the folder last
// scanned and its tracks), player items for tracks, and finding a track again after the
// engine restarted. Track ids only live as long as the engine process, so a player item is
// named by the track's folder, file name and size, which a rescan gives back unchanged.
import { api, ApiError } from '../core/api.js';
import * as store from '../core/state.js';

export function trackItem(t) {
  return { id: `local:${t.folder}/${t.fileName}:${t.sizeBytes}`, title: t.title, subtitle: t.artist,
    album: t.album, playUrl: t.localUrl, audioUrl: '', kind: 'local', artwork: t.artwork || '',
    duration: Number(t.durationSecs) || 0,
    local: { folder: t.folder, fileName: t.fileName, sizeBytes: t.sizeBytes } };
}

// Album order: by track number (tracks without one after those with one), then by file name.
export function byTrackNumber(a, b) {
  const na = Number(a.trackNumber) || Infinity;
  const nb = Number(b.trackNumber) || Infinity;
  if (na !== nb) return na < nb ? -1 : 1;
  return String(a.fileName).localeCompare(String(b.fileName), undefined, { numeric: true });
}

// Within an artist or a folder: album by album, each in its own order.
export function byAlbumThenTrack(a, b) {
  return String(a.album).localeCompare(String(b.album)) || byTrackNumber(a, b);
}

export function library() {
  const music = store.get('music', {});
  return { folder: music.folder || '', tracks: Array.isArray(music.tracks) ? music.tracks : [] };
}

// Scans a folder and keeps the result: the music section is the scan's result as a whole.
export async function scan(folder) {
  const reply = await api.scanFolder(folder);
  await store.save('music', { folder: reply.folder, tracks: reply.tracks || [], scannedAt: Date.now() });
  return reply;
}

let rescanning = null;

// One rescan of the last folder at a time, whoever asks.
export function rescanLast() {
  const { folder } = library();
  if (!folder) return Promise.reject(new ApiError('Choose your music folder and scan it again.'));
  if (!rescanning) rescanning = scan(folder).finally(() => { rescanning = null; });
  return rescanning;
}

function sameTrack(t, local) {
  return t.fileName === local.fileName && t.folder === local.folder && t.sizeBytes === local.sizeBytes;
}

// Whether the engine still knows the library's tracks (it forgets them when it restarts).
export async function tracksLive() {
  const { tracks } = library();
  if (!tracks.length) return true;
  try {
    const res = await fetch(tracks[0].localUrl, { headers: { Range: 'bytes=0-0' }, cache: 'no-store' });
    await res.body?.cancel();
    return res.status !== 404;
  } catch {
    return true; // the engine is away: nothing to learn now
  }
}

// The engine's reason for not playing `url` ("Local track could not be found. Re-scan…").
// Asks for one byte only: a track the engine still has is not fetched whole.
async function reasonFor(url) {
  try {
    const res = await fetch(url, { headers: { Range: 'bytes=0-0' }, cache: 'no-store' });
    if (res.status !== 404) {
      await res.body?.cancel();
      return '';
    }
    const data = await res.json().catch(() => null);
    return (data && typeof data.error === 'string' && data.error) || 'This track could not be found.';
  } catch {
    return '';
  }
}

// After a track failed to play: when the engine no longer knows it, rescan the last folder and
// give back the same track's new item; otherwise (or when it is gone) the message to show.
export async function recoverLocalTrack(item) {
  const fallback = 'Could not play this track. The file may have been moved or deleted.';
  const reason = await reasonFor(item.playUrl);
  if (!reason) return { item: null, message: fallback };
  const local = item.local;
  if (!local) return { item: null, message: reason };
  try {
    const reply = await rescanLast();
    const found = (reply.tracks || []).find((t) => sameTrack(t, local));
    if (found) return { item: { ...item, playUrl: found.localUrl } };
  } catch (e) {
    return { item: null, message: e.message || reason };
  }
  return { item: null, message: `${reason} This track was not found in ${library().folder} any more.` };
}

// Auto-download, chosen per subscription ("autoDownload", "keepLast"): after each refresh the
// newest N unplayed episodes are saved offline one at a time, and this podcast's earlier
// auto-downloads beyond those N are deleted. Downloads the listener saved by hand are never
// touched. A save already running on another device of this engine (or resumed by the engine
// itself) is not started twice; the chapters and transcript addresses go along, so the saved
// episode is whole offline.
import { api } from '../core/api.js';
import * as store from '../core/state.js';
import * as downloads from './downloads.js';
import { isPlayed } from './episodes.js';

export const KEEP_CHOICES = [1, 2, 3, 5, 10];
export const DEFAULT_KEEP = 3;

const key = (url) => String(url || '').trim().toLowerCase();
let chain = Promise.resolve(); // one podcast at a time, so the engine gets one save at a time

export function keepLastOf(sub) {
  const n = Math.floor(Number(sub && sub.keepLast));
  return n > 0 ? n : DEFAULT_KEEP;
}

// The episodes auto-download keeps for a podcast: its newest N with audio.
export function wanted(sub, feed) {
  return feed.episodes.filter((e) => e.audioUrl)
    .slice().sort((a, b) => (b.published || 0) - (a.published || 0))
    .slice(0, keepLastOf(sub));
}

async function run(sub, feed) {
  const keep = wanted(sub, feed);
  const keepIds = new Set(keep.map((e) => e.id));
  let elsewhere = [];
  try {
    elsewhere = (await api.downloadsInFlight()).filter((d) => !['done', 'failed'].includes(d.state))
      .map((d) => d.id);
  } catch { /* the list is only a guard */ }
  for (const ep of keep) {
    if (isPlayed(ep.id) || downloads.savedEntry(ep.id) || downloads.isSaving(ep.id)
      || elsewhere.includes(ep.id)) continue;
    await downloads.saveOffline({ id: ep.id, title: ep.title, subtitle: sub.name || '', audioUrl: ep.audioUrl,
      audioType: ep.audioType, artwork: ep.image || sub.artwork || '', feedUrl: sub.feedUrl,
      duration: ep.duration, published: ep.published, sizeBytes: ep.sizeBytes, kind: 'episode',
      chapters: ep.chapters, chaptersUrl: ep.chaptersUrl, transcripts: ep.transcripts },
    { auto: true, quiet: true });
  }
  const stale = store.get('downloads', []).filter((d) => d.auto && key(d.feedUrl) === key(sub.feedUrl)
    && !keepIds.has(d.id));
  for (const d of stale) {
    try {
      await downloads.deleteFile(d.fileName);
    } catch { /* tried again after the next refresh */ }
  }
}

// After a podcast's feed was refreshed.
export function afterRefresh(sub, feed) {
  if (!sub || !sub.autoDownload || !feed) return chain;
  chain = chain.then(() => run(sub, feed)).catch(() => {});
  return chain;
}

// Downloads: saves in flight (this device's, other devices' and those the engine resumed by
// itself) with a progress bar that fills, what is happening ("Resuming", "Connection lost"),
// their titles and Cancel; saves that failed with nobody watching, with why, Try again and
// Dismiss; then the offline episodes and recordings the engine keeps,
// named by their episode or station, dated in the listener's words, with play and delete
// (Undo keeps the file).
import { api } from '../core/api.js';
import * as store from '../core/state.js';
import * as downloads from './downloads.js';
import { h, clear, artImg, iconButton, button, fmtBytes, errorBox, spinner, icon } from '../core/dom.js';
import { player } from '../player/player.js';
import { whenText } from './episodes.js';

const REC = /^rec_(.+)_(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})\.[a-z0-9]+$/i;

// What a recording's file name tells: the station and when it started (local time).
export function recordingInfo(fileName) {
  const m = REC.exec(fileName || '');
  if (!m) return null;
  const [, station, y, mo, d, hh, mm, ss] = m;
  return { station: station.replace(/_/g, ' ').trim(),
    at: new Date(Number(y), Number(mo) - 1, Number(d), Number(hh), Number(mm), Number(ss)).getTime() };
}

function parseLocal(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(text || '');
  return m ? new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]).getTime() : 0;
}

// The title, subtitle and date of a stored file.
export function describeFile(file, meta) {
  if (meta) {
    return { ...meta, kind: 'episode', playUrl: file.localUrl,
      when: `Saved ${whenText(meta.savedAt || parseLocal(file.modifiedAt)).toLowerCase()}` };
  }
  const rec = recordingInfo(file.fileName);
  if (rec) {
    return { id: `file:${file.fileName}`, title: rec.station, subtitle: 'Recording', playUrl: file.localUrl,
      audioUrl: '', kind: 'offline', when: `Recorded ${whenText(rec.at).toLowerCase()}` };
  }
  return { id: `file:${file.fileName}`, title: file.fileName.replace(/\.[^.]+$/, '').replace(/_/g, ' '),
    subtitle: 'Offline file', playUrl: file.localUrl, audioUrl: '', kind: 'offline',
    when: `Saved ${whenText(parseLocal(file.modifiedAt)).toLowerCase()}` };
}

function inflightRow(d) {
  const mine = downloads.savingInfo(d.id);
  const known = store.get('downloads', []).find((x) => x.id === d.id);
  const title = d.title || (mine && mine.title) || (known && known.title) || d.fileName || d.id;
  if (d.state === 'failed') {
    // Nobody was there when it ended: it stays until the listener has seen why.
    return h('li', { class: 'list-row inflight-row failed-row', dataset: { id: d.id } }, icon('exclamation-triangle'),
      h('div', { class: 'grow' }, h('strong', { class: 'dl-title', text: title }),
        h('p', { class: 'error-text small dl-figures', text: downloads.rowText(d) })),
      // Icons only, so the reason keeps the room on a phone; their labels name the episode.
      iconButton('refresh', `Try again: ${title}`, () => downloads.retry(d.id), { class: 'icon-btn retry-dl' }),
      iconButton('times', `Dismiss: ${title}`, () => downloads.dismiss(d.id), { class: 'icon-btn dismiss-dl' }));
  }
  const total = Number(d.totalBytes) || (mine && mine.expectedBytes) || 0;
  const bytes = Number(d.bytes) || 0;
  const bar = h('progress', { 'aria-label': `Downloading ${title}` });
  const state = downloads.rowText({ ...d, totalBytes: 0 }) || 'Saving';
  let figures = `${state} · ${fmtBytes(bytes)} so far`;
  if (total > 0) {
    bar.max = total;
    bar.value = Math.min(bytes, total);
    figures = `${state} · ${fmtBytes(bytes)} of ${fmtBytes(total)} · ${Math.min(100, Math.floor((bytes / total) * 100))}%`;
  }
  return h('li', { class: 'list-row inflight-row', dataset: { id: d.id, state: d.state || '' } }, icon('download'),
    h('div', { class: 'grow' }, h('strong', { class: 'dl-title', text: title }), bar,
      h('span', { class: 'muted small dl-figures', text: figures })),
    button('Cancel', () => downloads.cancel(d.id), { iconName: 'times', kind: 'small danger cancel-dl',
      'aria-label': `Cancel download: ${title}` }));
}

export function renderDownloads(root) {
  const inflight = h('div', { id: 'downloads-inflight', 'aria-live': 'polite' });
  const list = h('div', { id: 'downloads-list' }, spinner('Loading offline files…'));
  const total = h('p', { class: 'muted', id: 'downloads-total' });
  let alive = true;
  let timer = 0;
  let lastFiles = null;

  const paintFiles = (reply) => {
    lastFiles = reply;
    const files = (reply.files || []).filter((f) => !downloads.isHidden(f.fileName));
    const bytes = files.reduce((n, f) => n + (Number(f.sizeBytes) || 0), 0);
    total.textContent = `${files.length} file${files.length === 1 ? '' : 's'}, ${fmtBytes(bytes)} in total`;
    clear(list);
    if (!files.length) {
      list.append(h('p', { class: 'muted', text: 'Nothing saved yet. Use “Save offline” on an episode, or record a station.' }));
      return;
    }
    const saved = store.get('downloads', []);
    const rows = files.map((f) => ({ f, it: describeFile(f, saved.find((d) => d.fileName === f.fileName)) }));
    // Newest first: episodes by when they were saved, files by their time.
    rows.sort((a, b) => (b.it.savedAt || parseLocal(b.f.modifiedAt)) - (a.it.savedAt || parseLocal(a.f.modifiedAt)));
    list.append(h('ul', { class: 'plain-list' }, rows.map(({ f, it }) => h('li', { class: 'list-row download-row',
      dataset: { file: f.fileName } },
    artImg(it.artwork, '', 'art thumb'),
    h('div', { class: 'grow' }, h('strong', { class: 'dl-title', text: it.title }),
      h('span', { class: 'muted dl-sub', text: [it.subtitle, it.when, fmtBytes(f.sizeBytes)].filter(Boolean).join(' · ') })),
    iconButton('play', `Play offline: ${it.title}`, () => player.load(it), { class: 'icon-btn play-offline' }),
    iconButton('trash', `Delete download: ${it.title}`, () => downloads.deleteWithUndo(f.fileName, it.title),
      { class: 'icon-btn delete-dl' })))));
  };

  const paintInflight = (rows) => {
    clear(inflight);
    if (!rows.length) return;
    const heading = rows.some((d) => d.state !== 'failed') ? 'Saving now' : 'Not saved';
    inflight.append(h('h2', { text: heading }), h('ul', { class: 'plain-list' }, rows.map(inflightRow)));
  };

  const load = async () => {
    try {
      const [reply, listed] = await Promise.all([api.files(), api.downloadsInFlight()]);
      if (!alive) return;
      // A finished save the engine completed alone is filed by downloads.js; it shows below.
      const rows = listed.filter((d) => d.state !== 'done');
      paintFiles(reply);
      paintInflight(rows);
      clearTimeout(timer);
      // Poll while something is still being saved, here or by the engine.
      if (rows.some((d) => d.state !== 'failed') || downloads.anySaving()) timer = setTimeout(load, 700);
    } catch (e) {
      if (alive) clear(list).append(errorBox(e.message, load));
    }
  };

  const onDl = () => {
    if (lastFiles) paintFiles(lastFiles);
    load();
  };
  window.addEventListener('quarlo-downloads', onDl);
  // Another device saved or deleted an episode.
  const off = store.onChange((s) => { if (s === 'downloads' || s === '*') load(); });
  root.append(h('header', { class: 'view-head' }, h('h1', { text: 'Downloads' })), total, inflight, list);
  load();
  return () => {
    alive = false;
    clearTimeout(timer);
    off();
    window.removeEventListener('quarlo-downloads', onDl);
  };
}

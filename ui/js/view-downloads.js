// Downloads: offline episodes and recordings the engine keeps, downloads in flight with
// progress, total size, play offline and delete.
import { api } from './api.js';
import * as store from './state.js';
import * as downloads from './downloads.js';
import { h, clear, artImg, iconButton, fmtBytes, errorBox, spinner, notifyError, icon } from './dom.js';
import { player } from './player.js';

export function renderDownloads(root) {
  const inflight = h('div', { id: 'downloads-inflight', 'aria-live': 'polite' });
  const list = h('div', { id: 'downloads-list' }, spinner('Loading offline files…'));
  const total = h('p', { class: 'muted', id: 'downloads-total' });
  let alive = true;
  let timer = 0;

  const itemFor = (file) => {
    const meta = store.get('downloads', []).find((d) => d.fileName === file.fileName);
    if (meta) {
      return { ...meta, kind: 'episode', playUrl: file.localUrl };
    }
    return { id: `file:${file.fileName}`, title: file.fileName.replace(/\.[^.]+$/, '').replace(/_/g, ' '),
      subtitle: file.fileName.startsWith('rec_') ? 'Recording' : 'Offline file', playUrl: file.localUrl,
      audioUrl: '', kind: 'offline' };
  };

  const paintFiles = (reply) => {
    const files = reply.files || [];
    total.textContent = `${files.length} file${files.length === 1 ? '' : 's'}, ${fmtBytes(reply.totalBytes)} in total`;
    clear(list);
    if (!files.length) {
      list.append(h('p', { class: 'muted', text: 'Nothing saved yet. Use “Save offline” on an episode, or record a station.' }));
      return;
    }
    list.append(h('ul', { class: 'plain-list' }, files.map((f) => {
      const it = itemFor(f);
      return h('li', { class: 'list-row download-row', dataset: { file: f.fileName } },
        artImg(it.artwork, '', 'art thumb'),
        h('div', { class: 'grow' }, h('strong', { text: it.title }),
          h('span', { class: 'muted', text: ` · ${it.subtitle} · ${fmtBytes(f.sizeBytes)} · ${f.modifiedAt || ''}` })),
        iconButton('play', `Play offline: ${it.title}`, () => player.load(it), { class: 'icon-btn play-offline' }),
        iconButton('trash', `Delete download: ${it.title}`, async () => {
          try {
            await downloads.deleteFile(f.fileName);
            load();
          } catch (e) {
            notifyError(e);
          }
        }));
    })));
  };

  const paintInflight = (rows) => {
    clear(inflight);
    if (!rows.length) return;
    inflight.append(h('h2', { text: 'Saving now' }), h('ul', { class: 'plain-list' }, rows.map((d) => {
      const secs = d.startedAt ? Math.max(0, Math.round(Date.now() / 1000 - Number(d.startedAt))) : 0;
      return h('li', { class: 'list-row' }, icon('download'),
        h('div', { class: 'grow' }, h('strong', { text: d.fileName || d.id }),
          h('progress', { 'aria-label': `Downloading ${d.fileName || d.id}` }),
          h('span', { class: 'muted', text: `${fmtBytes(d.bytes)} so far${secs ? ` · ${secs} s` : ''}` })));
    })));
  };

  const load = async () => {
    try {
      const [reply, rows] = await Promise.all([api.files(), api.downloadsInFlight()]);
      if (!alive) return;
      paintFiles(reply);
      paintInflight(rows);
      clearTimeout(timer);
      // Poll while something is still being saved, here or by the engine.
      if (rows.length || downloads.anySaving()) timer = setTimeout(load, 1000);
    } catch (e) {
      if (alive) clear(list).append(errorBox(e.message, load));
    }
  };

  const onDl = () => load();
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

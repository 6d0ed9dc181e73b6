// Music: pick a folder on this computer, scan it through the engine, browse the tracks by
// artist, album or folder, play them and add them to the queue. The scan result is kept in
// the "music" section; track ids only live as long as the engine, so a restart needs a rescan.
import { api } from './api.js';
import * as store from './state.js';
import * as queue from './queue.js';
import { h, clear, icon, iconButton, button, fmtBytes, errorBox, spinner } from './dom.js';
import { player } from './player.js';

const GROUPS = [['artist', 'Artists'], ['album', 'Albums'], ['folder', 'Folders']];

function trackItem(t) {
  return { id: `local:${t.id}`, title: t.title, subtitle: t.artist, album: t.album, playUrl: t.localUrl,
    audioUrl: '', kind: 'local', artwork: '' };
}

export function renderMusic(root) {
  let groupBy = 'artist';
  const status = h('div', { class: 'form-status', 'aria-live': 'polite' });
  const folderInput = h('input', { type: 'text', id: 'music-folder', placeholder: 'Music folder on this computer' });
  const body = h('div', { id: 'music-body' });
  const tabs = h('div', { class: 'chips', role: 'group', 'aria-label': 'Group tracks by' });

  const paint = () => {
    const music = store.get('music', {});
    const tracks = Array.isArray(music.tracks) ? music.tracks : [];
    if (music.folder && !folderInput.value) folderInput.value = music.folder;
    clear(tabs).append(...GROUPS.map(([key, label]) => h('button', { type: 'button', class: 'chip',
      'aria-pressed': String(groupBy === key), onclick: () => { groupBy = key; paint(); } }, label)));
    clear(body);
    if (!tracks.length) {
      body.append(h('p', { class: 'muted', text: 'Choose your music folder and scan it to see your tracks here.' }));
      return;
    }
    const groups = new Map();
    for (const t of tracks) {
      const k = t[groupBy] || 'Unknown';
      if (!groups.has(k)) groups.set(k, []);
      groups.get(k).push(t);
    }
    body.append(h('p', { class: 'muted', text: `${tracks.length} tracks in ${music.folder}` }));
    for (const [name, list] of [...groups.entries()].sort((a, b) => a[0].localeCompare(b[0]))) {
      body.append(h('section', { class: 'music-group' },
        h('div', { class: 'row' }, h('h2', { text: name }),
          button('Queue all', () => list.forEach((t) => queue.add(trackItem(t))), { kind: 'small' })),
        h('ul', { class: 'plain-list' }, list.map((t) => h('li', { class: 'list-row track' },
          icon('music'),
          h('div', { class: 'grow' }, h('strong', { text: t.title }),
            h('span', { class: 'muted', text: ` · ${t.artist} · ${t.album} · ${fmtBytes(t.sizeBytes)}` })),
          iconButton('play', `Play ${t.title}`, () => player.load(trackItem(t)), { class: 'icon-btn play-track' }),
          iconButton('list', `Add to queue: ${t.title}`, () => queue.add(trackItem(t))))))));
    }
  };

  const scan = async (folder) => {
    clear(status).append(spinner('Scanning your music folder…'));
    try {
      const reply = await api.scanFolder(folder);
      await store.save('music', { folder: reply.folder, tracks: reply.tracks || [], scannedAt: Date.now() });
      folderInput.value = reply.folder;
      clear(status).append(h('p', { text: `Found ${reply.count} tracks.` }));
    } catch (e) {
      clear(status).append(errorBox(e.message));
    }
  };

  const pick = async () => {
    clear(status).append(spinner('Waiting for you to choose a folder…'));
    try {
      const reply = await api.pickFolder();
      if (reply.cancelled) {
        clear(status).append(h('p', { class: 'muted', text: 'No folder chosen.' }));
        return;
      }
      folderInput.value = reply.folder;
      await scan(reply.folder);
    } catch (e) {
      clear(status).append(errorBox(e.message));
    }
  };

  root.append(h('header', { class: 'view-head' }, h('h1', { text: 'Music' })),
    h('section', { class: 'panel' },
      h('label', { for: 'music-folder', text: 'Music folder' }),
      h('div', { class: 'row wrap' }, folderInput,
        button('Choose folder…', pick, { iconName: 'folder-open', id: 'pick-folder' }),
        button('Scan', () => scan(folderInput.value.trim()), { iconName: 'refresh', kind: 'primary', id: 'scan-folder' })),
      status),
    tabs, body);
  paint();
  return store.onChange((s) => { if (s === 'music' || s === '*') paint(); });
}

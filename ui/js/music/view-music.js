// Music: pick a folder on this computer, scan it through the engine, browse the tracks by
// artist, album or folder (albums in track order, with their folder's cover), play them one by
// one, all at once or shuffled, and add them to the queue. The scan result is kept in
// the "music" section; track ids only live as long as the engine, so after a restart the
// last folder is scanned again when the screen opens (or when a track fails to play).
import { api } from '../core/api.js';
import * as store from '../core/state.js';
import * as queue from '../player/queue.js';
import { h, clear, icon, iconButton, button, fmtBytes, fmtTime, artImg, errorBox, spinner } from '../core/dom.js';
import { player } from '../player/player.js';
import { trackItem, scan as scanFolder, rescanLast, tracksLive, library, byTrackNumber, byAlbumThenTrack }
  from './music-library.js';
import { playTracks } from './play-all.js';
import { queueAll } from '../podcasts/queue-all.js';

const GROUPS = [['artist', 'Artists'], ['album', 'Albums'], ['folder', 'Folders']];

// "Found 800 tracks. 57 more audio files were left out…"
export function foundText(reply) {
  const n = Number(reply.count) || 0;
  const skipped = Number(reply.skipped) || 0;
  const found = `Found ${n} ${n === 1 ? 'track' : 'tracks'}.`;
  if (!skipped) return found;
  return `${found} ${skipped} more audio ${skipped === 1 ? 'file was' : 'files were'} left out: one scan lists at most ${n}. Choose a smaller folder to see them.`;
}

export function renderMusic(root) {
  let groupBy = 'artist';
  const status = h('div', { class: 'form-status', 'aria-live': 'polite' });
  const folderInput = h('input', { type: 'text', id: 'music-folder', class: 'folder-input', placeholder: 'Music folder on this computer',
    autocomplete: 'off', spellcheck: 'false' });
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
    const order = groupBy === 'album' ? byTrackNumber : byAlbumThenTrack;
    const sorted = [...groups.entries()].sort((a, b) => a[0].localeCompare(b[0]))
      .map(([name, list]) => [name, list.slice().sort(order)]);
    const everything = sorted.flatMap(([, list]) => list);
    body.append(h('div', { class: 'row wrap music-all' },
      h('p', { class: 'muted grow', text: `${tracks.length} ${tracks.length === 1 ? 'track' : 'tracks'} in ${music.folder}` }),
      button('Play all', () => playTracks(everything), { iconName: 'play', kind: 'small primary', id: 'music-play-all' }),
      button('Shuffle', () => playTracks(everything, { shuffle: true }), { kind: 'small', id: 'music-shuffle' })));
    sorted.forEach(([name, list], n) => {
      const cover = groupBy === 'album' ? (list.find((t) => t.artwork) || {}).artwork : '';
      const headId = `music-group-${n}`;
      body.append(h('section', { class: 'music-group', 'aria-labelledby': headId },
        h('div', { class: 'row' }, cover ? artImg(cover, '', 'art thumb album-cover') : null,
          h('h2', { id: headId, class: 'grow', text: name })),
        h('div', { class: 'row wrap group-actions' },
          button('Play', () => playTracks(list), { iconName: 'play', kind: 'small', 'aria-label': `Play all of ${name}` }),
          button('Shuffle', () => playTracks(list, { shuffle: true }), { kind: 'small', 'aria-label': `Shuffle ${name}` }),
          button('Queue all', () => queueAll(list.map(trackItem), { noun: 'track' }), { kind: 'small',
            'aria-label': `Queue all of ${name}` })),
        h('ol', { class: 'plain-list' }, list.map((t) => h('li', { class: 'list-row track', dataset: { file: t.fileName } },
          t.artwork && groupBy !== 'album' ? artImg(t.artwork, '', 'art thumb') : icon('music'),
          h('div', { class: 'grow' }, h('strong', { text: t.trackNumber ? `${t.trackNumber}. ${t.title}` : t.title }),
            h('span', { class: 'muted', text: ` · ${t.artist} · ${t.album} · ` }),
            h('span', { class: 'muted track-length', text: Number(t.durationSecs) > 0 ? fmtTime(t.durationSecs) : fmtBytes(t.sizeBytes) })),
          iconButton('play', `Play ${t.title}`, () => player.load(trackItem(t)), { class: 'icon-btn play-track' }),
          iconButton('list', `Add to queue: ${t.title}`, () => queue.add(trackItem(t))))))));
    });
  };

  const scan = async (folder) => {
    clear(status).append(spinner('Scanning your music folder…'));
    try {
      const reply = await scanFolder(folder);
      folderInput.value = reply.folder;
      clear(status).append(h('p', { id: 'scan-result', text: foundText(reply) }));
    } catch (e) {
      clear(status).append(errorBox(e.message));
    }
  };

  const pick = async () => {
    clear(status).append(spinner('Waiting for you to choose a folder…'));
    try {
      const reply = await api.pickFolder();
      if (reply.noPicker) {
        clear(status).append(h('p', { id: 'no-picker', text: 'No folder picker is installed on this computer. '
          + 'Type the folder’s path in the box above and press Scan.' }));
        folderInput.focus();
        return;
      }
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
  // The engine forgets its tracks when it restarts: find them again before one is pressed.
  let alive = true;
  if (library().tracks.length) {
    tracksLive().then((live) => {
      if (live || !alive) return;
      clear(status).append(spinner('Finding your tracks again…'));
      rescanLast().then((reply) => { if (alive) clear(status).append(h('p', { text: foundText(reply) })); })
        .catch((e) => { if (alive) clear(status).append(errorBox(e.message)); });
    });
  }
  const off = store.onChange((s) => { if (s === 'music' || s === '*') paint(); });
  return () => { alive = false; off(); };
}

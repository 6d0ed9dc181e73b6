// Radio and Bible audio: the listener's own stations and the catalogue's (those of the default
// country first; any of them can be removed, with Undo), Bible editions, listening live through the engine's stream address (the
// playing station is marked), and recording a station into Downloads.
import { api, streamUrl } from '../core/api.js';
import * as store from '../core/state.js';
import { h, clear, icon, button, iconButton, artImg, fmtBytes, fmtTime, errorBox, notifyError, spinner } from '../core/dom.js';
import { player } from '../player/player.js';
import { go } from '../core/router.js';
import * as userStations from './user-stations.js';
import { defaultCountry } from '../podcasts/directory.js';

function stationItem(s) {
  return { id: `radio:${s.id || s.streamUrl}`, title: s.name, subtitle: [s.country, s.genre].filter(Boolean).join(' · ') || 'Live radio',
    audioUrl: s.streamUrl, playUrl: streamUrl(s.streamUrl), artwork: s.artwork || '', kind: 'radio' };
}

// The form that adds one of the listener's own stations.
function addStationForm() {
  const name = h('input', { type: 'text', id: 'station-name', required: true, autocomplete: 'off', maxlength: '120' });
  const stream = h('input', { type: 'url', id: 'station-url', required: true, inputmode: 'url',
    placeholder: 'https://example.org/live.mp3' });
  const art = h('input', { type: 'url', id: 'station-art', inputmode: 'url', placeholder: 'Optional' });
  const status = h('div', { class: 'form-status', 'aria-live': 'polite' });
  const form = h('form', { class: 'inline-form station-form', id: 'add-station-form' },
    h('div', { class: 'field' }, h('label', { for: 'station-name', text: 'Station name' }), name),
    h('div', { class: 'field' }, h('label', { for: 'station-url', text: 'Stream address' }), stream),
    h('div', { class: 'field' }, h('label', { for: 'station-art', text: 'Artwork address' }), art),
    h('button', { type: 'submit', class: 'btn primary' }, icon('plus'), h('span', { text: 'Add station' })), status);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    clear(status);
    const problem = await userStations.add({ name: name.value, streamUrl: stream.value, artwork: art.value });
    if (problem) {
      status.append(errorBox(problem));
      return;
    }
    form.reset();
  });
  return h('details', { class: 'panel add-station' }, h('summary', { text: 'Add your own station' }), form);
}

export function renderRadio(root) {
  const catalog = store.get('catalog', {});
  // Stations of the listener's default country first, each group in catalogue order.
  const country = defaultCountry();
  const listedStations = Array.isArray(catalog.stations) ? catalog.stations : [];
  const allStations = [...listedStations.filter((s) => String(s.country || '').toLowerCase() === country),
    ...listedStations.filter((s) => String(s.country || '').toLowerCase() !== country)];
  const bibles = Array.isArray(catalog.bibles) ? catalog.bibles : [];
  const recBox = h('div', { id: 'record-panel', class: 'panel record-panel', 'aria-live': 'polite' });
  let timer = 0;
  let alive = true;
  let startedAt = 0; // the tool takes a moment to connect; keep asking meanwhile

  const showStatus = (st) => {
    clear(recBox);
    if (st && st.recording) {
      recBox.append(h('p', { class: 'rec-live' }, h('span', { class: 'rec-dot', 'aria-hidden': 'true' }),
        h('strong', { text: `Recording ${st.station}` }),
        h('span', { class: 'rec-figures', text: ` · ${fmtTime(st.durationSecs)} · ${fmtBytes(st.sizeBytes)}` })),
      button('Stop recording', stop, { iconName: 'stop', kind: 'danger', id: 'record-stop' }));
    } else {
      recBox.append(h('p', { class: 'muted', text: 'Press Record on a station to save what it plays into Downloads.' }));
    }
  };

  const poll = async () => {
    clearTimeout(timer);
    try {
      const st = await api.recordStatus();
      if (!alive) return;
      const starting = !st.recording && startedAt && Date.now() - startedAt < 5000;
      if (starting) {
        clear(recBox).append(spinner(`Starting to record ${st.station || ''}…`));
      } else if (!st.recording && startedAt && st.fileName) {
        // The stream ended on its own: finish the file so it shows up in Downloads.
        startedAt = 0;
        await stop();
        return;
      } else {
        showStatus(st);
      }
      if (st.recording || starting) timer = setTimeout(poll, 1000);
    } catch (e) {
      if (alive) clear(recBox).append(errorBox(e.message, poll));
    }
  };

  const record = async (s) => {
    try {
      if (!player.item || player.item.audioUrl !== s.streamUrl) player.load(stationItem(s));
      await api.recordStart(s.streamUrl, s.name);
      startedAt = Date.now();
      poll();
    } catch (e) {
      notifyError(e);
    }
  };

  async function stop() {
    clearTimeout(timer);
    startedAt = 0;
    try {
      const res = await api.recordStop();
      clear(recBox);
      if (res.ok) {
        recBox.append(h('p', { class: 'rec-done', dataset: { file: res.fileName || '' } }, icon('check'),
          ` Saved a recording of ${res.station || "the station"} (${fmtBytes(res.sizeBytes)}, ${fmtTime(res.durationSecs)}). `,
          h('a', { href: '#/downloads', text: 'Find it in Downloads' })));
      } else {
        recBox.append(errorBox(res.error || 'The recording could not be saved.'));
      }
    } catch (e) {
      clear(recBox).append(errorBox(e.message));
    }
  }

  const stationRow = (s, own = false) => h('li', { class: 'list-row station', dataset: { station: stationItem(s).id } },
    artImg(s.artwork, '', 'art thumb'),
    h('div', { class: 'grow' }, h('strong', { text: s.name }),
      h('span', { class: 'now-badge', hidden: true }, icon('volume-up'), h('span', { text: 'Now playing' })),
      h('span', { class: 'muted', text: ` · ${[s.country, s.genre].filter(Boolean).join(' · ')}` })),
    button('Listen', () => player.load(stationItem(s)), { iconName: 'headphones', kind: 'small primary',
      'aria-label': `Listen live: ${s.name}` }),
    button('Record', () => record(s), { iconName: 'circle', kind: 'small', 'aria-label': `Record ${s.name}` }),
    iconButton('trash', `Remove station: ${s.name}`, () => (own ? userStations.remove(s.id) : userStations.hide(s)),
      { class: 'icon-btn remove-station' }));

  // The playing station's row is marked wherever it is listed.
  const markPlaying = () => {
    const id = player.item && player.item.kind === 'radio' ? player.item.id : '';
    for (const row of root.querySelectorAll('li.station')) {
      const on = row.dataset.station === id;
      row.classList.toggle('now-playing', on);
      row.querySelector('.now-badge').hidden = !on;
    }
  };
  const mine = h('div', { id: 'user-stations' });
  const listed = h('div', { id: 'catalog-stations' });
  const paintListed = () => {
    const hidden = userStations.hiddenIds();
    const stations = allStations.filter((s) => !hidden.has(String(s.id || s.streamUrl || '')));
    const removed = allStations.length - stations.length;
    clear(listed).append(stations.length ? h('ul', { class: 'plain-list', id: 'station-list' }, stations.map((s) => stationRow(s)))
      : h('p', { class: 'muted', text: allStations.length ? 'You removed every station in the catalogue.' : 'No stations in the catalogue.' }));
    if (removed) {
      listed.append(h('p', { class: 'muted small' }, `${removed} ${removed === 1 ? 'station' : 'stations'} removed. `,
        button(removed === 1 ? 'Bring it back' : 'Bring them back', () => userStations.unhideAll(),
          { kind: 'small', id: 'unhide-stations' })));
    }
    markPlaying();
  };
  const paintMine = () => {
    const list = userStations.all();
    clear(mine).append(list.length ? h('ul', { class: 'plain-list', id: 'user-station-list' }, list.map((s) => stationRow(s, true)))
      : h('p', { class: 'muted', text: 'Stations you add are kept here, on every device.' }));
    markPlaying();
  };

  const bibleRow = (b) => {
    const address = b.streamUrl || b.feedUrl || b.url || '';
    const isFeed = !!b.feedUrl;
    return h('li', { class: 'list-row' }, h('span', { class: 'art thumb art-missing art-bible' }, icon('book')),
      h('div', { class: 'grow' }, h('strong', { text: b.title }),
        h('span', { class: 'muted', text: ` · ${[b.language, b.version].filter(Boolean).join(' · ')}` })),
      button(isFeed ? 'Open' : 'Listen', () => (isFeed ? go('podcast', b.feedUrl)
        : player.load(stationItem({ id: b.id || address, name: b.title, streamUrl: address, genre: b.language }))),
      { iconName: isFeed ? 'list' : 'headphones', kind: 'small', disabled: !address,
        'aria-label': `${isFeed ? 'Open' : 'Listen to'} ${b.title}` }));
  };

  root.append(h('header', { class: 'view-head' }, h('h1', { text: 'Radio & Bible' })), recBox,
    h('section', { 'aria-labelledby': 'my-st-h' }, h('h2', { id: 'my-st-h', text: 'Your stations' }), mine, addStationForm()),
    h('section', { 'aria-labelledby': 'st-h' }, h('h2', { id: 'st-h', text: 'Live stations' }),
      listed),
    h('section', { 'aria-labelledby': 'bb-h' }, h('h2', { id: 'bb-h', text: 'Audio Bible' }),
      bibles.length ? h('ul', { class: 'plain-list' }, bibles.map(bibleRow))
        : h('p', { class: 'muted', text: 'No Bible editions in the catalogue.' })));
  showStatus(null);
  paintMine();
  paintListed();
  poll();
  const off = store.onChange((section) => {
    if (section === 'userStations' || section === '*') paintMine();
    if (section === 'hiddenStations' || section === '*') paintListed();
  });
  player.addEventListener('item', markPlaying);
  return () => {
    alive = false;
    clearTimeout(timer);
    off();
    player.removeEventListener('item', markPlaying);
  };
}

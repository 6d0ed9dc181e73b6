// The player bar at the bottom of every screen: transport controls, seek bar, speed, sleep
// timer, sound options and bookmarks with a note.
import { player } from './player.js';
import * as store from './state.js';
import * as queue from './queue.js';
import * as downloads from './downloads.js';
import { h, clear, icon, iconButton, fmtTime, artImg, notify } from './dom.js';
import { EQ_NAMES } from './audio-fx.js';

const SPEEDS = [0.75, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5];

export function mountPlayerBar(bar) {
  const art = h('span', { class: 'pb-art' });
  const title = h('strong', { class: 'pb-title', id: 'pb-title', text: 'Nothing playing' });
  const sub = h('span', { class: 'pb-sub muted', text: 'Pick an episode, a station or a track' });
  const playBtn = iconButton('play', 'Play', () => player.toggle(), { id: 'play-toggle', class: 'icon-btn big' });
  const seek = h('input', { type: 'range', id: 'seek', min: '0', max: '0', step: '1', value: '0',
    'aria-label': 'Seek', 'aria-valuetext': '0:00' });
  const cur = h('span', { class: 'pb-time', id: 'time-current', text: '0:00' });
  const tot = h('span', { class: 'pb-time', id: 'time-total', text: '0:00' });
  const speed = h('select', { id: 'speed', 'aria-label': 'Playback speed' },
    SPEEDS.map((v) => h('option', { value: v }, `${v}×`)));
  const sleep = h('select', { id: 'sleep', 'aria-label': 'Sleep timer' },
    [['off', 'Sleep: off'], ['5', '5 min'], ['15', '15 min'], ['30', '30 min'], ['45', '45 min'], ['60', '60 min'],
      ['end', 'End of episode']].map(([v, l]) => h('option', { value: v }, l)));
  const sleepLeft = h('span', { class: 'muted small', id: 'sleep-left' });
  let seeking = false;

  const soundPanel = h('div', { class: 'sound-panel', id: 'sound-panel', hidden: true, role: 'group',
    'aria-label': 'Sound options' });
  const paintSound = () => {
    const s = store.settings();
    const check = (key, label) => {
      const input = h('input', { type: 'checkbox', id: `pb-${key}`, checked: !!s[key] });
      input.addEventListener('change', () => store.saveSettings({ [key]: input.checked })
        .then((m) => player.applyEffects({ voiceBoost: !!m.voiceBoost, softenPeaks: !!m.softenPeaks, eqPreset: m.eqPreset }))
        .catch((e) => notify(e.message, 'error')));
      return h('div', { class: 'field check' }, input, h('label', { for: `pb-${key}`, text: label }));
    };
    const eq = h('select', { id: 'pb-eq' }, EQ_NAMES.map((n) => h('option', { value: n, selected: s.eqPreset === n }, n)));
    eq.addEventListener('change', () => store.saveSettings({ eqPreset: eq.value })
      .then((m) => player.applyEffects({ eqPreset: m.eqPreset })).catch((e) => notify(e.message, 'error')));
    clear(soundPanel).append(check('voiceBoost', 'Voice boost'), check('softenPeaks', 'Soften peaks'),
      h('div', { class: 'field' }, h('label', { for: 'pb-eq', text: 'Equaliser' }), eq),
      h('p', { class: 'muted small', text: 'Sound options work on downloads and local music.' }));
  };
  const soundBtn = iconButton('sliders', 'Sound options', () => {
    soundPanel.hidden = !soundPanel.hidden;
    soundBtn.setAttribute('aria-expanded', String(!soundPanel.hidden));
    if (!soundPanel.hidden) paintSound();
  }, { 'aria-expanded': 'false', 'aria-controls': 'sound-panel' });

  const dialog = h('dialog', { id: 'bookmark-dialog', 'aria-labelledby': 'bm-title' });
  const note = h('input', { type: 'text', id: 'bookmark-note', maxlength: '300' });
  const bmForm = h('form', { method: 'dialog' },
    h('h2', { id: 'bm-title', text: 'Add bookmark' }),
    h('p', { class: 'muted', id: 'bm-at' }),
    h('label', { for: 'bookmark-note', text: 'Note (optional)' }), note,
    h('div', { class: 'row end' }, h('button', { type: 'button', class: 'btn', onclick: () => dialog.close() }, 'Cancel'),
      h('button', { type: 'submit', class: 'btn primary', value: 'save', id: 'bookmark-save' }, 'Save bookmark')));
  dialog.append(bmForm);
  let markPos = 0;
  bmForm.addEventListener('submit', () => {
    const it = player.item;
    if (!it) return;
    const mark = { id: `${it.id}@${Math.floor(markPos)}`, episodeId: it.id, title: it.title, pos: Math.floor(markPos),
      note: note.value.trim(), createdAt: Date.now(), item: queue.entryOf(it) };
    store.change('bookmarks', [{ op: 'insert', item: mark, index: 0 }]);
    notify(`Bookmark saved at ${fmtTime(markPos)}.`);
  });
  const bookmark = () => {
    if (!player.item || player.item.kind === 'radio') return;
    markPos = player.currentTime;
    dialog.querySelector('#bm-at').textContent = `${player.item.title} at ${fmtTime(markPos)}`;
    note.value = '';
    dialog.showModal();
    note.focus();
  };

  const nextBtn = iconButton('step-forward', 'Next in queue', () => advance(player.item));
  bar.append(
    h('div', { class: 'pb-now' }, art, h('div', { class: 'pb-text' }, title, sub)),
    h('div', { class: 'pb-center' },
      h('div', { class: 'pb-controls' },
        iconButton('undo', 'Skip back', () => player.skip(-1), { id: 'skip-back' }), playBtn,
        iconButton('repeat', 'Skip forward', () => player.skip(1), { id: 'skip-fwd' }), nextBtn),
      h('div', { class: 'pb-seek' }, cur, seek, tot)),
    h('div', { class: 'pb-extra' }, speed, sleep, sleepLeft,
      iconButton('bookmark', 'Add bookmark', bookmark, { id: 'bookmark-btn' }), soundBtn, soundPanel),
    dialog);

  seek.addEventListener('input', () => { seeking = true; cur.textContent = fmtTime(seek.value); });
  seek.addEventListener('change', () => { seeking = false; player.seek(Number(seek.value)); });
  speed.addEventListener('change', () => player.setSpeed(speed.value));
  sleep.addEventListener('change', () => player.setSleep(sleep.value));

  const paintTime = () => {
    const d = player.duration;
    const t = player.currentTime;
    const live = player.item && player.item.kind === 'radio';
    seek.max = String(Math.floor(d || 0));
    seek.disabled = !player.item || live || !d;
    if (!seeking) {
      seek.value = String(Math.floor(t));
      cur.textContent = fmtTime(t);
    }
    seek.setAttribute('aria-valuetext', `${fmtTime(t)} of ${fmtTime(d)}`);
    tot.textContent = live ? 'LIVE' : fmtTime(d);
  };
  const paintState = () => {
    const playing = player.playing;
    clear(playBtn).append(icon(playing ? 'pause' : 'play'));
    playBtn.setAttribute('aria-label', playing ? 'Pause' : 'Play');
    playBtn.title = playing ? 'Pause' : 'Play';
    bar.classList.toggle('is-playing', playing);
    speed.value = String(player.el.playbackRate || 1);
    if (!speed.value) speed.value = '1';
  };
  const paintItem = () => {
    const it = player.item;
    title.textContent = it ? it.title : 'Nothing playing';
    sub.textContent = it ? it.subtitle || '' : '';
    clear(art).append(it && it.artwork ? artImg(it.artwork, '', 'art pb-img') : h('span', { class: 'art pb-img art-missing' }, icon(it && it.kind === 'radio' ? 'signal' : 'podcast')));
    bar.classList.toggle('has-item', !!it);
    bar.dataset.audio = player.el.id;
    paintTime();
    paintState();
  };
  const paintSleep = () => {
    const s = player.sleep;
    if (s.mode === 'off') sleep.value = 'off';
    sleepLeft.textContent = s.mode === 'minutes' ? `${Math.max(1, Math.ceil((s.until - Date.now()) / 60000))} min left`
      : s.mode === 'end' ? 'Stops at end' : '';
  };
  setInterval(paintSleep, 15000);

  player.addEventListener('time', paintTime);
  player.addEventListener('state', paintState);
  player.addEventListener('item', paintItem);
  player.addEventListener('sleep', paintSleep);
  player.addEventListener('ended', (e) => downloads.afterPlayed(e.detail.item));
  player.addEventListener('advance', (e) => advance(e.detail.item));
  paintItem();
  return { bookmark };
}

function advance(finished) {
  const next = queue.takeNext(finished ? finished.id : undefined);
  if (next) player.load(next);
}

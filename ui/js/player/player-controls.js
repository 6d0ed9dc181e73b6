// Player controls shared by the player bar and the now-playing sheet: transport buttons, the
// seek bar with chapter marks, the speed and sleep-timer menus and the sound options. Each
// control follows the player's events itself; ids are prefixed so both copies can coexist.
import { player, clampSpeed, podcastSpeed } from './player.js';
import * as store from '../core/state.js';
import * as queue from './queue.js';
import { h, clear, icon, iconButton, fmtTime, notify } from '../core/dom.js';
import { EQ_NAMES } from './audio-fx.js';
import { currentChapters, currentChapter } from './chapters.js';

export const SPEEDS = [0.75, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3];

// Plays the next queue entry after `finished` (which leaves the queue); the next one leaves
// it only once it plays.
export function advance(finished) {
  const next = queue.peekNext(finished ? finished.id : undefined);
  if (next) queue.playEntry(next, (x) => player.load(x));
}

export function transport(prefix = '') {
  const play = iconButton('play', 'Play', () => player.toggle(), { id: `${prefix}play-toggle`, class: 'icon-btn big play-btn' });
  const paint = () => {
    const playing = player.playing;
    clear(play).append(icon(playing ? 'pause' : 'play'));
    play.setAttribute('aria-label', playing ? 'Pause' : 'Play');
    play.title = playing ? 'Pause' : 'Play';
  };
  player.addEventListener('state', paint);
  player.addEventListener('item', paint);
  paint();
  const back = iconButton('undo', 'Skip back', () => player.skip(-1), { id: `${prefix}skip-back`, class: 'icon-btn skip-btn' });
  const fwd = iconButton('repeat', 'Skip forward', () => player.skip(1), { id: `${prefix}skip-fwd`, class: 'icon-btn skip-btn' });
  const next = iconButton('step-forward', 'Next in queue',
    () => (player.remote ? player.remote.send('next') : advance(player.item)),
    { id: `${prefix}next-btn`, class: 'icon-btn next-btn' });
  return { el: h('div', { class: 'pb-controls' }, back, play, fwd, next), play };
}

export function seekBar(prefix = '') {
  const seek = h('input', { type: 'range', id: `${prefix}seek`, min: '0', max: '0', step: '1', value: '0',
    'aria-label': 'Seek', 'aria-valuetext': '0:00' });
  const marks = h('div', { class: 'seek-marks', 'aria-hidden': 'true' });
  const cur = h('span', { class: 'pb-time', id: `${prefix}time-current`, text: '0:00' });
  const tot = h('span', { class: 'pb-time', id: `${prefix}time-total`, text: '0:00' });
  let seeking = false;
  let marksFor = '';

  const paintMarks = () => {
    const d = player.duration;
    const list = currentChapters();
    const key = `${player.item ? player.item.id : ''}|${Math.floor(d)}|${list.length}`;
    if (key === marksFor) return;
    marksFor = key;
    clear(marks);
    if (!d) return;
    for (const ch of list) {
      if (ch.start <= 0 || ch.start >= d) continue;
      marks.append(h('span', { class: 'seek-mark', style: `left: ${(ch.start / d) * 100}%`, title: ch.title }));
    }
  };
  const paint = () => {
    const d = player.duration;
    const t = player.currentTime;
    const live = player.item && player.item.kind === 'radio';
    seek.max = String(Math.floor(d || 0));
    seek.disabled = !player.item || live || !d;
    if (!seeking) {
      seek.value = String(Math.floor(t));
      cur.textContent = fmtTime(t);
    }
    const ch = currentChapter();
    seek.setAttribute('aria-valuetext', `${fmtTime(t)} of ${fmtTime(d)}${ch ? `, ${ch.title}` : ''}`);
    tot.textContent = live ? 'LIVE' : fmtTime(d);
    paintMarks();
  };
  seek.addEventListener('input', () => { seeking = true; cur.textContent = fmtTime(seek.value); });
  seek.addEventListener('change', () => { seeking = false; player.seek(Number(seek.value)); });
  for (const type of ['time', 'item', 'chapters']) player.addEventListener(type, paint);
  paint();
  return { el: h('div', { class: 'pb-seek' }, cur, h('div', { class: 'seek-wrap' }, seek, marks), tot) };
}

// The speed menu always names the speed in use, also one the keyboard or a podcast's own
// speed set between the listed steps.
export function speedMenu(id) {
  const select = h('select', { id, 'aria-label': 'Playback speed', class: 'speed-select' });
  const paint = () => {
    const r = player.speed;
    const steps = SPEEDS.includes(r) ? SPEEDS : [...SPEEDS, r].sort((a, b) => a - b);
    clear(select).append(...steps.map((v) => h('option', { value: String(v), selected: v === r }, `${v}×`)));
    select.value = String(r);
    select.disabled = !!player.item && player.item.kind === 'radio';
  };
  select.addEventListener('change', () => player.setSpeed(clampSpeed(select.value)));
  player.addEventListener('state', paint);
  player.addEventListener('item', paint);
  store.onChange((s) => { if (s === 'settings' || s === 'podcastSpeeds' || s === '*') paint(); });
  paint();
  return select;
}

// "Keep this speed for this podcast": on, the podcast plays at its own speed.
export function podcastSpeedToggle(id) {
  const input = h('input', { type: 'checkbox', id });
  const label = h('label', { for: id, text: 'Keep this speed for this podcast' });
  const wrap = h('div', { class: 'field check podcast-speed' }, input, label);
  const paint = () => {
    const it = player.item;
    wrap.hidden = !it || it.kind !== 'episode' || !it.feedUrl;
    input.checked = !!(it && podcastSpeed(it));
  };
  input.addEventListener('change', () => player.setPodcastSpeed(input.checked));
  player.addEventListener('item', paint);
  player.addEventListener('state', paint);
  store.onChange((s) => { if (s === 'podcastSpeeds' || s === '*') paint(); });
  paint();
  return wrap;
}

export function sleepMenu(prefix = '') {
  const select = h('select', { id: `${prefix}sleep`, 'aria-label': 'Sleep timer' },
    [['off', 'Sleep: off'], ['5', '5 min'], ['15', '15 min'], ['30', '30 min'], ['45', '45 min'], ['60', '60 min'],
      ['end', 'End of episode']].map(([v, l]) => h('option', { value: v }, l)));
  const left = h('span', { class: 'muted small sleep-left', id: `${prefix}sleep-left` });
  const paint = () => {
    const s = player.sleep;
    if (s.mode === 'off') select.value = 'off';
    else if (s.mode === 'end') select.value = 'end';
    left.textContent = s.mode === 'minutes' ? `${Math.max(1, Math.ceil((s.until - Date.now()) / 60000))} min left`
      : s.mode === 'end' ? 'Stops at end' : '';
  };
  select.addEventListener('change', () => player.setSleep(select.value));
  player.addEventListener('sleep', paint);
  setInterval(paint, 15000);
  paint();
  return { select, left };
}

// The sound options panel and the button that shows it.
export function soundOptions(prefix) {
  const panel = h('div', { class: 'sound-panel', id: `${prefix}sound-panel`, hidden: true, role: 'group',
    'aria-label': 'Sound options' });
  const paint = () => {
    const s = store.settings();
    const check = (key, label) => {
      const input = h('input', { type: 'checkbox', id: `${prefix}${key}`, checked: !!s[key] });
      input.addEventListener('change', () => store.saveSettings({ [key]: input.checked })
        .then((m) => player.applyEffects({ voiceBoost: !!m.voiceBoost, softenPeaks: !!m.softenPeaks, eqPreset: m.eqPreset }))
        .catch((e) => notify(e.message, 'error')));
      return h('div', { class: 'field check' }, input, h('label', { for: `${prefix}${key}`, text: label }));
    };
    const eq = h('select', { id: `${prefix}eq` }, EQ_NAMES.map((n) => h('option', { value: n, selected: s.eqPreset === n }, n)));
    eq.addEventListener('change', () => store.saveSettings({ eqPreset: eq.value })
      .then((m) => player.applyEffects({ eqPreset: m.eqPreset })).catch((e) => notify(e.message, 'error')));
    clear(panel).append(check('voiceBoost', 'Voice boost'), check('softenPeaks', 'Soften peaks'),
      h('div', { class: 'field' }, h('label', { for: `${prefix}eq`, text: 'Equaliser' }), eq),
      h('p', { class: 'muted small', text: 'Sound options work on downloads and local music.' }));
  };
  const button = iconButton('sliders', 'Sound options', () => {
    panel.hidden = !panel.hidden;
    button.setAttribute('aria-expanded', String(!panel.hidden));
    if (!panel.hidden) paint();
  }, { 'aria-expanded': 'false', 'aria-controls': `${prefix}sound-panel`, id: `${prefix}sound-btn` });
  return { button, panel };
}

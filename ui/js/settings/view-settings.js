// Settings: theme, brand colour, default country, playback defaults, how often subscriptions
// are checked for new episodes, the four listening presets (one shows as chosen only while
// its values are the ones in force), connecting phones and About. Every change is merged
// into the "settings" section by the engine, except this device's own theme and name, which
// stay in its browser (this-device.js).
import * as store from '../core/state.js';
import { h, clear, icon, notify, notifyError } from '../core/dom.js';
import { EQ_NAMES } from '../player/audio-fx.js';
import { player, MIN_SPEED, MAX_SPEED } from '../player/player.js';
import { deviceTheme, setDeviceTheme, deviceName, setDeviceName, defaultDeviceName, MAX_NAME_LENGTH }
  from '../player/this-device.js';
import { REFRESH_CHOICES, refreshMinutes } from '../podcasts/feed-refresh.js';
import { renderDevicesPanel } from './view-devices.js';
import { renderDirectoryPanel } from './directory-settings.js';
import { suiteSettingsPanel } from '../suite/settings-panel.js';
import { renderAbout } from './about.js';

export const PRESETS = [
  ['kenya_faith_pod', 'Kenya faith & podcasts', 'Normal speed, balanced sound.'],
  ['african_news_talk', 'African news & talk', '1.25×, voice boost, softened peaks.'],
  ['study_speed_pod', 'Study at speed', '1.5×, voice boost, crisp sound.'],
  ['bedtime_devotion', 'Bedtime devotion', 'Normal speed, warm and soft.'],
];
// The listening values each preset sets, as the engine applies them.
const PRESET_VALUES = {
  kenya_faith_pod: { playbackSpeed: 1, skipBackSecs: 15, skipFwdSecs: 30, voiceBoost: false, softenPeaks: false, eqPreset: 'balanced' },
  african_news_talk: { playbackSpeed: 1.25, skipBackSecs: 15, skipFwdSecs: 30, voiceBoost: true, softenPeaks: true, eqPreset: 'voice' },
  study_speed_pod: { playbackSpeed: 1.5, skipBackSecs: 10, skipFwdSecs: 30, voiceBoost: true, softenPeaks: false, eqPreset: 'crisp' },
  bedtime_devotion: { playbackSpeed: 1, skipBackSecs: 15, skipFwdSecs: 15, voiceBoost: false, softenPeaks: true, eqPreset: 'warm' },
};

// True while every listening value of the preset is the one in force.
export function presetInForce(key, s) {
  const want = PRESET_VALUES[key];
  if (!want) return false;
  return Object.entries(want).every(([name, value]) => (typeof value === 'number'
    ? Math.abs((Number(s[name]) || 0) - value) < 0.001 : typeof value === 'boolean' ? !!s[name] === value
      : String(s[name] ?? '') === value));
}
const COUNTRIES = [['ke', 'Kenya'], ['ug', 'Uganda'], ['tz', 'Tanzania'], ['rw', 'Rwanda'], ['et', 'Ethiopia'],
  ['ng', 'Nigeria'], ['za', 'South Africa'], ['gh', 'Ghana'], ['us', 'United States'], ['gb', 'United Kingdom']];
// The speeds the player plays at, from its slowest to its fastest.
const SPEEDS = [0.5, 0.75, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3].filter((v) => v >= MIN_SPEED && v <= MAX_SPEED);

// The list, with the speed in force added where it is one of its own (set in the player).
function speedChoices(current) {
  const list = SPEEDS.includes(current) || !(current > 0) ? SPEEDS : [...SPEEDS, current].sort((a, b) => a - b);
  return list.map((v) => [v, `${v}×`]);
}

function field(id, label, control, hint) {
  control.id = id;
  return h('div', { class: 'field' }, h('label', { for: id, text: label }), control,
    hint ? h('p', { class: 'muted small', text: hint }) : null);
}

function select(options, value) {
  return h('select', {}, options.map(([v, label]) => h('option', { value: v, selected: String(v) === String(value) }, label)));
}

function toggle(id, label, checked) {
  return h('div', { class: 'field check' }, h('input', { type: 'checkbox', id, checked: !!checked }),
    h('label', { for: id, text: label }));
}

export function renderSettings(root) {
  const body = h('div');
  const save = async (patch) => {
    try {
      const merged = await store.saveSettings(patch);
      applyLive(merged);
      notify('Preferences saved.');
    } catch (e) {
      notifyError(e);
    }
  };

  const paint = () => {
    const s = store.settings();
    const theme = select([['system', 'Same as system'], ['light', 'Light'], ['dark', 'Dark']], deviceTheme(s.theme));
    theme.addEventListener('change', () => {
      setDeviceTheme(theme.value);
      applyLive();
      notify('Theme saved for this device.');
    });
    const name = h('input', { type: 'text', value: deviceName(), placeholder: defaultDeviceName(),
      maxlength: String(MAX_NAME_LENGTH), autocomplete: 'off' });
    name.addEventListener('change', () => {
      name.value = setDeviceName(name.value);
      notify(`This device is called ${name.value}.`);
    });
    const brand = h('input', { type: 'color', value: /^#[0-9a-f]{6}$/i.test(s.brand_color || '') ? s.brand_color : '#7c3aed' });
    brand.addEventListener('change', () => save({ brand_color: brand.value }));
    const country = select(COUNTRIES, s.defaultCountry);
    country.addEventListener('change', () => save({ defaultCountry: country.value }));
    const speed = select(speedChoices(Number(s.playbackSpeed) || 1), Number(s.playbackSpeed) || 1);
    speed.addEventListener('change', () => save({ playbackSpeed: Number(speed.value) }));
    const back = select([5, 10, 15, 30].map((v) => [v, `${v} s`]), s.skipBackSecs);
    back.addEventListener('change', () => save({ skipBackSecs: Number(back.value) }));
    const fwd = select([10, 15, 30, 45, 60].map((v) => [v, `${v} s`]), s.skipFwdSecs);
    fwd.addEventListener('change', () => save({ skipFwdSecs: Number(fwd.value) }));
    const eq = select(EQ_NAMES.map((n) => [n, n[0].toUpperCase() + n.slice(1)]), s.eqPreset);
    eq.addEventListener('change', () => save({ eqPreset: eq.value }));
    const flags = [['voiceBoost', 'Voice boost'], ['softenPeaks', 'Soften loud peaks'],
      ['autoDeletePlayed', 'Delete downloads after they are played']].map(([key, label]) => {
      const t = toggle(`set-${key}`, label, s[key]);
      t.querySelector('input').addEventListener('change', (e) => save({ [key]: e.target.checked }));
      return t;
    });
    const every = select(REFRESH_CHOICES.map((m) => [m, m === 0 ? 'Only when I refresh'
      : m < 60 ? `Every ${m} minutes` : m === 60 ? 'Every hour' : `Every ${m / 60} hours`]), refreshMinutes());
    every.addEventListener('change', () => save({ refreshMinutes: Number(every.value) }));
    const presetCards = PRESETS.map(([key, label, hint]) => h('button', { type: 'button', class: 'preset',
      'aria-pressed': String(presetInForce(key, s)), dataset: { preset: key },
      onclick: async () => {
        try {
          const merged = await store.applyPreset(key);
          applyLive(merged);
          notify(`Listening preset: ${label}`);
        } catch (e) {
          notifyError(e);
        }
      } }, h('strong', { text: label }), h('span', { class: 'muted small', text: hint })));

    clear(body).append(
      h('section', { class: 'panel', 'aria-labelledby': 'pre-h' }, h('h2', { id: 'pre-h', text: 'Listening presets' }),
        h('div', { class: 'preset-grid', role: 'group', 'aria-label': 'Listening presets' }, presetCards)),
      h('section', { class: 'panel', 'aria-labelledby': 'look-h' }, h('h2', { id: 'look-h', text: 'Look' }),
        field('set-theme', 'Theme', theme, 'For this device only.'),
        field('set-device-name', 'Name of this device', name, 'Other devices show it while this one plays.'),
        field('set-brand', 'Brand colour', brand),
        field('set-country', 'Default country', country, 'Used to suggest local shows and stations.')),
      h('section', { class: 'panel', 'aria-labelledby': 'play-h' }, h('h2', { id: 'play-h', text: 'Playback' }),
        field('set-speed', 'Playback speed', speed), field('set-back', 'Skip back', back),
        field('set-fwd', 'Skip forward', fwd), field('set-eq', 'Equaliser', eq, 'Applies to downloads and your music.'),
        ...flags),
      h('section', { class: 'panel', 'aria-labelledby': 'subs-set-h' }, h('h2', { id: 'subs-set-h', text: 'Subscriptions' }),
        field('set-refresh', 'Check for new episodes', every,
          'Also when the app starts, and when you press Refresh or pull down the Library.')));
  };

  const devices = renderDevicesPanel();
  const about = renderAbout();
  root.append(h('header', { class: 'view-head' }, h('h1', {}, icon('cog'), ' Settings')), body, renderDirectoryPanel(),
    suiteSettingsPanel(), devices.el, about.el);
  paint();
  const stopWatching = store.onChange((s) => { if (s === 'settings' || s === '*') paint(); });
  return () => {
    devices.dispose();
    about.dispose();
    if (typeof stopWatching === 'function') stopWatching();
  };
}

// Make new settings take effect at once: theme, colour and the running player.
export function applyLive(s = store.settings()) {
  const root = document.documentElement;
  root.dataset.theme = deviceTheme(s.theme);
  if (/^#[0-9a-f]{6}$/i.test(s.brand_color || '')) root.style.setProperty('--brand', s.brand_color);
  player.followSettingsSpeed();
  player.applyEffects({ voiceBoost: !!s.voiceBoost, softenPeaks: !!s.softenPeaks, eqPreset: s.eqPreset });
}

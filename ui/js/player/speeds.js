// Playback speeds: the listener's speed in the settings ("playbackSpeed"), a podcast's own speed
// in "podcastSpeeds" (feed address, lower-cased -> speed), and one speed of their own for music
// tracks and recordings ("musicSpeed", 1× unless changed); live radio plays at 1×.
import * as store from '../core/state.js';

export const MIN_SPEED = 0.5;
export const MAX_SPEED = 3;

export function clampSpeed(rate) {
  const r = Math.round((Number(rate) || 1) * 100) / 100;
  return Math.min(MAX_SPEED, Math.max(MIN_SPEED, r));
}

export function speedKey(item) {
  return item && item.feedUrl ? String(item.feedUrl).trim().toLowerCase() : '';
}

// The podcast's own speed, or 0 when it follows the listener's speed.
export function podcastSpeed(item) {
  const key = speedKey(item);
  const own = key ? store.get('podcastSpeeds', {})[key] : undefined;
  return Number(own) > 0 ? clampSpeed(own) : 0;
}

// Music tracks and recordings are not podcasts: they keep their own speed.
export function isMusic(item) {
  return !!item && item.kind !== 'episode' && item.kind !== 'radio';
}

export function speedFor(item) {
  if (!item || item.kind === 'radio') return 1;
  if (isMusic(item)) return clampSpeed(store.settings().musicSpeed || 1);
  return podcastSpeed(item) || clampSpeed(store.settings().playbackSpeed || 1);
}

// Keeps a speed chosen while `item` played: for music, for this podcast when it has its own
// speed, otherwise as the listener's speed for every episode.
export function keepSpeed(item, r) {
  if (isMusic(item)) {
    if (clampSpeed(store.settings().musicSpeed || 1) !== r) {
      store.change('settings', [{ op: 'set', key: 'musicSpeed', value: r }]);
    }
  } else if (item && podcastSpeed(item)) {
    store.change('podcastSpeeds', [{ op: 'set', key: speedKey(item), value: r }]);
  } else if (clampSpeed(store.settings().playbackSpeed || 1) !== r) {
    store.change('settings', [{ op: 'set', key: 'playbackSpeed', value: r }]);
  }
}

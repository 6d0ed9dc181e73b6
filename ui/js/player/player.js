// The player: one audio element for online streams and one, routed through the sound effects,
// for same-origin audio. Saves the resume position of the playing episode (its own entry of
// "progress") while playing, records "history", runs the sleep timer and speaks to the
// operating system's media controls. Other devices' changes never interrupt what plays here.
// The speed sticks: the listener's speed in the settings, or the podcast's own speed in the
// "podcastSpeeds" section (feed address, lower-cased -> speed) when one was kept for it.
import { AudioEffects } from './audio-fx.js';
import * as store from '../core/state.js';
import { notify } from '../core/dom.js';
import { recoverLocalTrack } from '../music/music-library.js';

const SAVE_EVERY_MS = 4000;
const HISTORY_LIMIT = 200;
export const MIN_SPEED = 0.5;
export const MAX_SPEED = 3;

export function clampSpeed(rate) {
  const r = Math.round((Number(rate) || 1) * 100) / 100;
  return Math.min(MAX_SPEED, Math.max(MIN_SPEED, r));
}

function speedKey(item) {
  return item && item.feedUrl ? String(item.feedUrl).trim().toLowerCase() : '';
}

// The podcast's own speed, or 0 when it follows the listener's speed.
export function podcastSpeed(item) {
  const key = speedKey(item);
  const own = key ? store.get('podcastSpeeds', {})[key] : undefined;
  return Number(own) > 0 ? clampSpeed(own) : 0;
}

function speedFor(item) {
  if (!item || item.kind === 'radio') return 1;
  return podcastSpeed(item) || clampSpeed(store.settings().playbackSpeed || 1);
}

// What the "player" section keeps: the episode last played on any device and its place.
function playerOps(item, pos) {
  return [{ op: 'set', key: 'item', value: item }, { op: 'set', key: 'pos', value: pos }];
}

function makeAudio(id) {
  const el = document.createElement('audio');
  el.id = id;
  el.preload = 'metadata';
  document.body.appendChild(el);
  return el;
}

class Player extends EventTarget {
  constructor() {
    super();
    this.remoteEl = makeAudio('audio-remote');
    this.localEl = makeAudio('audio-local');
    this.fx = new AudioEffects(this.localEl);
    this.el = this.remoteEl;
    this.item = null;
    this.lastSave = 0;
    this.sleep = { mode: 'off', until: 0, timer: 0 };
    for (const el of [this.remoteEl, this.localEl]) this.bindEvents(el);
    window.addEventListener('pagehide', () => this.saveProgress(true));
  }

  bindEvents(el) {
    const fire = (type) => { if (el === this.el) this.dispatchEvent(new Event(type)); };
    el.addEventListener('timeupdate', () => {
      if (el !== this.el) return;
      fire('time');
      if (!el.paused && Date.now() - this.lastSave > SAVE_EVERY_MS) this.saveProgress();
    });
    el.addEventListener('play', () => { fire('state'); this.updateSession(); });
    el.addEventListener('pause', () => { fire('state'); if (el === this.el) this.saveProgress(); });
    el.addEventListener('loadedmetadata', () => fire('time'));
    el.addEventListener('seeked', () => { if (el === this.el) this.saveProgress(); });
    el.addEventListener('ended', () => { if (el === this.el) this.onEnded(); });
    el.addEventListener('error', () => {
      // A cued item brought back at start-up stays quiet until the listener presses play.
      if (el !== this.el || !this.item || this.cueOnly) return;
      // Local music answers for itself (play() reports it, after a rescan).
      if (this.item.kind === 'local') return;
      const what = this.item.kind === 'radio' ? 'this station' : 'this audio';
      notify(`Could not play ${what}. The address may be offline or the file missing.`, 'error');
      fire('state');
    });
  }

  get playing() {
    return !!this.item && !this.el.paused;
  }

  get currentTime() {
    return this.el.currentTime || 0;
  }

  get duration() {
    const d = this.el.duration;
    if (Number.isFinite(d) && d > 0) return d;
    return (this.item && this.item.duration) || 0;
  }

  // The address to play: a saved offline copy wins over the online one.
  resolveUrl(item) {
    if (item.kind === 'episode') {
      const saved = store.get('downloads', []).find((d) => d.id === item.id && d.localUrl);
      if (saved) return saved.localUrl;
    }
    return item.playUrl || item.audioUrl;
  }

  savedPosition(id) {
    const p = store.get('progress', {})[id];
    if (!p || p.done) return 0;
    return Number(p.pos) || 0;
  }

  // Load an item and play it (or only cue it, when autoplay is false), resuming where the
  // listener stopped unless startAt says otherwise. Resolves true once playback started (a cued
  // item: once loaded), false when it could not: only then does the item count as played.
  async load(item, { autoplay = true, startAt } = {}) {
    if (!item || !(item.audioUrl || item.playUrl)) {
      notify('This episode has no audio to play.', 'error');
      return false;
    }
    this.saveProgress();
    const url = this.resolveUrl(item);
    // Files the engine serves itself can go through the effects graph; a stream address
    // redirects to another host, whose audio the graph would silence.
    const sameOrigin = /^\/api\/media\/(file|local)\//.test(url);
    const next = sameOrigin ? this.localEl : this.remoteEl;
    if (next !== this.el) this.el.pause();
    this.el = next;
    this.loadToken = (this.loadToken || 0) + 1;
    this.item = { ...item, playingFrom: url };
    this.cueOnly = !autoplay;
    const s = store.settings();
    const resumeAt = startAt !== undefined ? startAt : (item.kind === 'radio' ? 0 : this.savedPosition(item.id));
    this.el.src = url;
    this.el.defaultPlaybackRate = speedFor(item);
    this.el.playbackRate = speedFor(item);
    if (resumeAt > 0) this.seekWhenReady(resumeAt);
    if (sameOrigin) {
      this.fx.apply({ voiceBoost: !!s.voiceBoost, softenPeaks: !!s.softenPeaks, eqPreset: s.eqPreset });
    }
    this.dispatchEvent(new Event('item'));
    this.updateSession();
    const seq = (this.loadSeq = (this.loadSeq || 0) + 1);
    let started = true;
    if (autoplay) {
      started = await this.play();
      // A newer load took over meanwhile (another item, or this one found again after a
      // rescan, which keeps its own history).
      if (seq !== this.loadSeq) return started && !!this.item && this.item.id === item.id;
      if (started && item.kind !== 'radio') this.addHistory();
    }
    // A live station is not brought back after a restart: it would reconnect on its own.
    if (started && item.kind !== 'radio') store.change('player', playerOps(this.item, resumeAt));
    return started;
  }

  // Play `item` from `secs`: a seek when it is the one loaded, otherwise a load there.
  async playAt(item, secs) {
    if (this.item && item && this.item.id === item.id) {
      this.seek(secs);
      if (this.el.paused) return this.play();
      return true;
    }
    return this.load(item, { startAt: secs });
  }

  // Seek once the current source knows its length; a newer load cancels the wait, so one
  // item's resume point is never applied to the next.
  seekWhenReady(secs) {
    const el = this.el;
    const token = (this.loadToken = (this.loadToken || 0) + 1);
    el.addEventListener('loadedmetadata', () => {
      if (token === this.loadToken && el === this.el) el.currentTime = secs;
    }, { once: true });
  }

  // Resolves true once playback started.
  async play() {
    if (!this.item) return false;
    this.cueOnly = false;
    if (this.el.error) {
      // The cued address failed earlier: ask again now that the listener wants it.
      const at = this.savedPosition(this.item.id);
      this.el.load();
      if (at > 0) this.seekWhenReady(at);
    }
    if (this.el === this.localEl && this.fx.ensureGraph()) this.fx.resume();
    const item = this.item;
    try {
      await this.el.play();
      return true;
    } catch (e) {
      if (e && e.name === 'AbortError') return false;
      if (item.kind === 'local' && this.item === item) return this.recoverLocal(item);
      if (this.item === item) notify('Could not start playback. Press play to try again.', 'error');
      return false;
    }
  }

  // Local music ids live as long as the engine: after a restart the track is found again by
  // rescanning the music folder, and plays from where it was; otherwise the engine's own
  // message is shown.
  async recoverLocal(item) {
    const at = this.currentTime || this.savedPosition(item.id);
    const result = await recoverLocalTrack(item);
    if (this.item !== item) return false;
    if (!result.item) {
      notify(result.message, 'error');
      this.dispatchEvent(new Event('state'));
      return false;
    }
    this.item = null;
    return this.load(result.item, { startAt: at });
  }

  pause() {
    this.el.pause();
  }

  toggle() {
    if (!this.item) return;
    if (this.el.paused) this.play();
    else this.pause();
  }

  seek(secs) {
    if (!this.item) return;
    const d = this.duration;
    this.el.currentTime = Math.max(0, d ? Math.min(secs, d - 0.5) : secs);
    this.dispatchEvent(new Event('time'));
  }

  skip(direction) {
    const s = store.settings();
    const step = direction < 0 ? Number(s.skipBackSecs) || 15 : Number(s.skipFwdSecs) || 30;
    this.seek(this.currentTime + direction * step);
  }

  // The speed in use: what the audio plays at (1 for live radio).
  get speed() {
    if (!this.item || this.item.kind === 'radio') return speedFor(this.item);
    return clampSpeed(this.el.playbackRate || 1);
  }

  // Sets the speed and keeps it: for this podcast when it has its own speed, otherwise as
  // the listener's speed for every episode (saved a moment after the last change, so holding
  // "]" sends one change).
  setSpeed(rate) {
    const r = clampSpeed(rate);
    const item = this.item;
    if (item && item.kind === 'radio') return 1;
    this.el.defaultPlaybackRate = r;
    this.el.playbackRate = r;
    clearTimeout(this.speedTimer);
    this.speedTimer = setTimeout(() => {
      if (item && podcastSpeed(item)) {
        store.change('podcastSpeeds', [{ op: 'set', key: speedKey(item), value: r }]);
      } else if (clampSpeed(store.settings().playbackSpeed || 1) !== r) {
        store.change('settings', [{ op: 'set', key: 'playbackSpeed', value: r }]);
      }
    }, 500);
    this.dispatchEvent(new Event('state'));
    return r;
  }

  // Keeps the current speed for this podcast alone (or, off, lets it follow the listener's).
  setPodcastSpeed(on) {
    const item = this.item;
    const key = speedKey(item);
    if (!key || item.kind === 'radio') return;
    store.change('podcastSpeeds', [{ op: 'set', key, value: on ? this.speed : null }]);
    if (!on) this.setSpeed(clampSpeed(store.settings().playbackSpeed || 1));
    this.dispatchEvent(new Event('state'));
  }

  applyEffects(options) {
    this.fx.apply(options);
  }

  // Only this episode's entry goes out, also when the page closes (a beacon stays far below the
  // browser's 64 KiB limit whatever the size of the library).
  saveProgress(leaving = false) {
    const item = this.item;
    if (!item || item.kind === 'radio') return;
    const pos = this.currentTime;
    if (!(pos > 0)) return;
    this.lastSave = Date.now();
    const dur = this.duration;
    const entry = { pos: Math.floor(pos * 10) / 10, dur: Math.floor(dur), at: Date.now(),
      title: item.title, done: dur > 0 && pos >= dur - 2 };
    const progress = [{ op: 'set', key: item.id, value: entry }];
    if (leaving) {
      store.changeOnLeave('progress', progress);
      store.changeOnLeave('player', playerOps(item, pos));
      return;
    }
    store.change('progress', progress);
    store.change('player', playerOps(item, pos));
  }

  addHistory() {
    const item = this.item;
    const entry = { id: item.id, title: item.title, subtitle: item.subtitle || '',
      artwork: item.artwork || '', feedUrl: item.feedUrl || '', audioUrl: item.audioUrl || '',
      kind: item.kind, playedAt: Date.now() };
    // The newest first; what falls past the limit goes.
    const rest = store.get('history', []).filter((h) => h.id !== item.id);
    const ops = [{ op: 'insert', item: entry, index: 0 }];
    for (const old of rest.slice(HISTORY_LIMIT - 1)) ops.push({ op: 'remove', id: old.id });
    store.change('history', ops);
  }

  onEnded() {
    const item = this.item;
    this.saveProgress();
    this.dispatchEvent(new CustomEvent('ended', { detail: { item } }));
    if (this.sleep.mode === 'end') {
      this.setSleep('off');
      notify('Sleep timer: playback stopped at the end of the episode.');
      return;
    }
    this.dispatchEvent(new CustomEvent('advance', { detail: { item } }));
  }

  // Sleep timer: 'off', a number of minutes, or 'end' (stop when this episode ends).
  setSleep(mode) {
    clearTimeout(this.sleep.timer);
    this.sleep = { mode: 'off', until: 0, timer: 0 };
    if (mode === 'end') this.sleep.mode = 'end';
    else if (Number(mode) > 0) {
      const ms = Number(mode) * 60000;
      this.sleep = { mode: 'minutes', until: Date.now() + ms,
        timer: setTimeout(() => { this.pause(); this.setSleep('off'); notify('Sleep timer: playback paused.'); }, ms) };
    }
    this.dispatchEvent(new Event('sleep'));
  }

  updateSession() {
    if (!('mediaSession' in navigator) || !this.item) return;
    const item = this.item;
    try {
      navigator.mediaSession.metadata = new MediaMetadata({
        title: item.title, artist: item.subtitle || 'Quarlo Pod', album: item.album || '',
        artwork: item.artwork
          ? [{ src: `/api/media/icon?url=${encodeURIComponent(item.artwork)}`, sizes: '512x512' }]
          : [{ src: '/app-icon.png', sizes: '256x256', type: 'image/png' }],
      });
      const ms = navigator.mediaSession;
      ms.setActionHandler('play', () => this.play());
      ms.setActionHandler('pause', () => this.pause());
      ms.setActionHandler('seekbackward', () => this.skip(-1));
      ms.setActionHandler('seekforward', () => this.skip(1));
      ms.setActionHandler('seekto', (d) => this.seek(d.seekTime));
      ms.setActionHandler('nexttrack', () => this.dispatchEvent(new CustomEvent('advance', { detail: { item } })));
    } catch {
      // Older engines lack some actions; the rest still work.
    }
  }

  // Bring back what was playing before the app closed, paused at its saved place.
  restore() {
    const saved = store.get('player', null);
    if (!saved || !saved.item || saved.item.kind === 'radio' || this.item) return;
    const pos = this.savedPosition(saved.item.id) || Number(saved.pos) || 0;
    this.load(saved.item, { autoplay: false, startAt: pos });
  }
}

export const player = new Player();

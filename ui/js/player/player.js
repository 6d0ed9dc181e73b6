// The player: one audio element for online streams and one, routed through the sound effects,
// for same-origin audio. Saves the resume position of the playing episode (its own entry of
// "progress") while playing, records "history", runs the sleep timer and speaks to the
// operating system's media controls. Other devices' changes never interrupt what plays here.
// The speed sticks (speeds.js: the listener's, a podcast's own, music's own).
// Resuming takes the newest position any device saved: each progress entry carries
// "updatedAt" (the engine's time, see this-device.js), the engine keeps the newer one, and a
// paused item follows a newer entry.
// While another device plays (one-player.js sets `remote`), the getters show that device's
// playback and the controls command it; load() and playHere() make this device the player.
import { AudioEffects } from './audio-fx.js';
import * as store from '../core/state.js';
import { notify } from '../core/dom.js';
import { recoverLocalTrack } from '../music/music-library.js';
import { clampSpeed, speedFor, keepSpeed, podcastSpeed, speedKey } from './speeds.js';
import { updateMediaSession } from './media-session.js';
import { failureMessage } from './play-failure.js';
import { engineNow } from './this-device.js';
import { addToHistory } from './history.js';

export { clampSpeed, podcastSpeed, MIN_SPEED, MAX_SPEED } from './speeds.js';

const SAVE_EVERY_MS = 4000;
// The moment a progress entry was saved (older entries know only "at").
function stampOf(entry) {
  if (!entry) return 0;
  return Number(entry.updatedAt) || Number(entry.at) || 0;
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
    this.remote = null;
    this.lastSave = 0;
    this.listened = false; // the position moved here since it was last saved
    this.positionAt = 0; // when the position in the element was saved or heard
    this.failNoticeFor = 0;
    this.sleep = { mode: 'off', until: 0, timer: 0 };
    for (const el of [this.remoteEl, this.localEl]) this.bindEvents(el);
    window.addEventListener('pagehide', () => this.saveProgress(true));
    store.onChange((section) => { if (section === 'progress' || section === '*') this.followNewerPosition(); });
  }

  bindEvents(el) {
    const fire = (type) => { if (el === this.el) this.dispatchEvent(new Event(type)); };
    el.addEventListener('timeupdate', () => {
      if (el !== this.el) return;
      fire('time');
      if (!el.paused) {
        this.listened = true;
        this.positionAt = engineNow();
      }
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
      this.notifyFailure(this.item);
      fire('state');
    });
  }

  get playing() {
    if (this.remote) return this.remote.playing;
    return !!this.item && !this.el.paused;
  }

  get currentTime() {
    if (this.remote) return this.remote.position();
    return this.el.currentTime || 0;
  }

  get duration() {
    if (this.remote && this.remote.duration > 0) return this.remote.duration;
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

  // A paused item takes a position another device saved after this one's.
  followNewerPosition() {
    const item = this.item;
    if (!item || item.kind === 'radio' || this.remote || !this.el.paused || this.listened) return false;
    const entry = store.get('progress', {})[item.id];
    if (!entry || entry.done || stampOf(entry) <= this.positionAt) return false;
    this.positionAt = stampOf(entry);
    const pos = Number(entry.pos) || 0;
    if (Math.abs(pos - (this.el.currentTime || 0)) < 1) return false;
    if (this.el.readyState >= 1) this.el.currentTime = pos;
    else this.seekWhenReady(pos);
    this.dispatchEvent(new Event('time'));
    return true;
  }

  // What a failed start tells the listener, once per load.
  async notifyFailure(item) {
    if (this.failNoticeFor === this.loadSeq) return;
    this.failNoticeFor = this.loadSeq;
    const message = await failureMessage(item, this.resolveUrl(item).startsWith('/api/media/file/'));
    if (this.item === item) notify(message, 'error');
  }

  // Load an item and play it (or only cue it, when autoplay is false), resuming where the
  // listener stopped unless startAt says otherwise. Resolves true once playback started (a cued
  // item: once loaded), false when it could not: only then does the item count as played.
  // `remoteCue`: show what another device plays, without playing or saving anything here.
  async load(item, { autoplay = true, startAt, remoteCue = false } = {}) {
    if (!item || !(item.audioUrl || item.playUrl)) {
      notify('This episode has no audio to play.', 'error');
      return false;
    }
    this.saveProgress();
    if (!remoteCue && this.remote) this.remote.leave();
    const url = this.resolveUrl(item);
    // Files the engine serves itself can go through the effects graph; a stream address
    // redirects to another host, whose audio the graph would silence.
    const sameOrigin = /^\/api\/media\/(file|local)\//.test(url);
    const next = sameOrigin ? this.localEl : this.remoteEl;
    if (next !== this.el) this.el.pause();
    this.el = next;
    this.loadToken = (this.loadToken || 0) + 1;
    this.item = { ...item, playingFrom: url };
    this.cueOnly = !autoplay || remoteCue;
    const s = store.settings();
    const resumeAt = startAt !== undefined ? startAt : (item.kind === 'radio' ? 0 : this.savedPosition(item.id));
    this.listened = false;
    this.positionAt = startAt !== undefined ? engineNow() : stampOf(store.get('progress', {})[item.id]);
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
    if (remoteCue) return true;
    if (autoplay) {
      started = await this.playHere();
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
    if (this.item && item && this.item.id === item.id && !this.remote) {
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

  // Resolves true once playback started (on the device that plays, when that is another).
  async play() {
    if (this.remote) return this.remote.send('play');
    return this.playHere();
  }

  // Plays here, from the newest position any device saved for the item.
  async playHere() {
    if (!this.item) {
      notify('Nothing to play yet. Pick an episode, a station or a track first.');
      return false;
    }
    this.cueOnly = false;
    this.failNoticeFor = -1;  // each attempt may tell its failure once
    this.followNewerPosition();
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
      if (this.item === item) this.notifyFailure(item);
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
    if (this.remote) return this.remote.send('pause');
    this.el.pause();
  }

  toggle() {
    if (this.remote) return this.remote.send('toggle');
    if (!this.item) {
      notify('Nothing to play yet. Pick an episode, a station or a track first.');
      return;
    }
    if (this.el.paused) this.play();
    else this.pause();
  }

  seek(secs) {
    if (this.remote) return this.remote.send('seek', Math.max(0, Number(secs) || 0));
    if (!this.item) return;
    const d = this.duration;
    this.el.currentTime = Math.max(0, d ? Math.min(secs, d - 0.5) : secs);
    this.listened = true;
    this.positionAt = engineNow();
    this.dispatchEvent(new Event('time'));
  }

  skip(direction) {
    if (this.remote) return this.remote.send('skip', direction < 0 ? -1 : 1);
    const s = store.settings();
    const step = direction < 0 ? Number(s.skipBackSecs) || 15 : Number(s.skipFwdSecs) || 30;
    this.seek(this.currentTime + direction * step);
  }

  // The speed in use: what the audio plays at (1 for live radio).
  get speed() {
    if (this.remote) return clampSpeed(this.remote.speed || 1);
    if (!this.item || this.item.kind === 'radio') return speedFor(this.item);
    return clampSpeed(this.el.playbackRate || 1);
  }

  // Sets the speed and keeps it: for this podcast when it has its own speed, otherwise as
  // the listener's speed for every episode (saved a moment after the last change, so holding
  // "]" sends one change).
  setSpeed(rate) {
    const r = clampSpeed(rate);
    if (this.remote) {
      this.remote.send('speed', r);
      return r;
    }
    const item = this.item;
    if (item && item.kind === 'radio') return 1;
    this.el.defaultPlaybackRate = r;
    this.el.playbackRate = r;
    clearTimeout(this.speedTimer);
    this.speedTimer = setTimeout(() => keepSpeed(item, r), 500);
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

  // The speed the settings give the item loaded (after they changed on any device).
  followSettingsSpeed() {
    if (!this.item || this.remote) return;
    const r = speedFor(this.item);
    this.el.defaultPlaybackRate = r;
    this.el.playbackRate = r;
    this.dispatchEvent(new Event('state'));
  }

  applyEffects(options) {
    this.fx.apply(options);
  }

  // Only this episode's entry goes out, also when the page closes (a beacon stays far below the
  // browser's 64 KiB limit whatever the size of the library).
  // Only a position heard or chosen here goes out: a device that merely had the item loaded
  // never writes its older place over another device's.
  saveProgress(leaving = false) {
    const item = this.item;
    if (!item || item.kind === 'radio' || this.remote || !this.listened) return;
    const pos = this.el.currentTime || 0;
    if (!(pos > 0)) return;
    const now = engineNow();
    this.lastSave = Date.now();
    this.listened = !this.el.paused;
    this.positionAt = now;
    const d = this.el.duration;
    const dur = Number.isFinite(d) && d > 0 ? d : (item.duration || 0);
    const entry = { pos: Math.floor(pos * 10) / 10, dur: Math.floor(dur), at: now, updatedAt: now,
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
    addToHistory(this.item);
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
    updateMediaSession(this);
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

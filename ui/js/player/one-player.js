// One player at a time across the listener's devices. The device that starts playback claims
// the engine's player role and announces what it plays every few seconds; every other open
// device pauses, shows "Playing on <name>" with the live position and sends its controls to
// that device (the player's getters and controls follow `player.remote`), until the listener
// chooses "Play here", which moves playback with its position. Commands reach the player
// through the same long poll that tells every device who plays. A player that stops
// announcing (a closed tab, a phone asleep) is dropped by the engine after a short silence; one
// left paused for ten minutes lets go itself, so the other devices play on their own again.
import { player } from './player.js';
import { getJson, postJson } from '../core/api.js';
import { notify } from '../core/dom.js';
import { entryOf } from './queue.js';
import { playerId, deviceName, engineNow, noteEngineTime } from './this-device.js';

const BEAT_PLAYING_MS = 2500;
const BEAT_PAUSED_MS = 4000;
const MAX_ITEM_CHARS = 12000;
const failurePause = (n) => Math.min(15000, 500 * 2 ** n);
const HIDDEN_POLL_MS = 5000;
// A player paused this long lets go, so the other devices play on their own again.
const PAUSED_RELEASE_MS = 10 * 60 * 1000;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// What other devices need to show and cue the item (inline chapters can be large).
function announcedItem(item) {
  if (!item) return null;
  const entry = entryOf(item);
  delete entry.chapters;
  if (JSON.stringify(entry).length > MAX_ITEM_CHARS) delete entry.transcripts;
  return entry;
}

class OnePlayer extends EventTarget {
  constructor() {
    super();
    this.me = playerId();
    this.version = 0;
    this.ownVersion = 0; // the version our last claim or announce made
    this.commandsAfter = 0;
    this.amPlayer = false;
    this.claimPending = false; // claimed, and the engine has not said so yet
    this.claiming = 0; // claims on their way
    this.pausedSince = 0;
    this.lastBeat = 0;
    this.started = false;
    this.advance = null;
  }

  // `advance(item)` plays the next queue entry (what "Next" asks of the player).
  start({ advance }) {
    if (this.started) return;
    this.started = true;
    this.advance = advance;
    player.addEventListener('state', () => this.onLocalChange());
    player.addEventListener('item', () => this.onLocalChange());
    for (const el of [player.remoteEl, player.localEl]) {
      for (const type of ['seeked', 'ratechange']) el.addEventListener(type, () => { if (el === player.el) this.onLocalChange(); });
    }
    setInterval(() => this.tick(), 500);
    window.addEventListener('pagehide', () => this.releaseOnLeave());
    window.addEventListener('quarlo-device-name', () => { if (this.amPlayer) this.announce(); });
    this.pollLoop();
  }

  liveState() {
    const el = player.el;
    const d = el.duration;
    return { item: announcedItem(player.item), pos: Math.round((el.currentTime || 0) * 10) / 10,
      dur: Number.isFinite(d) && d > 0 ? d : (player.item && player.item.duration) || 0,
      playing: !el.paused, speed: el.playbackRate || 1 };
  }

  // Playback started here: this device becomes the player. Otherwise the player tells the
  // others of every change at once.
  onLocalChange() {
    if (player.remote || !player.item) return;
    if (!this.amPlayer) {
      if (!player.el.paused) this.claim();
      return;
    }
    this.announce();
  }

  tick() {
    if (player.remote) {
      if (player.remote.playing) player.dispatchEvent(new Event('time'));
      return;
    }
    if (!this.amPlayer) return;
    if (!player.el.paused) this.pausedSince = 0;
    else if (!this.pausedSince) this.pausedSince = Date.now();
    else if (Date.now() - this.pausedSince > PAUSED_RELEASE_MS) {
      this.amPlayer = false;
      this.pausedSince = 0;
      postJson('/api/player/release', { device: this.me }).catch(() => {});
      return;
    }
    const every = player.el.paused ? BEAT_PAUSED_MS : BEAT_PLAYING_MS;
    if (Date.now() - this.lastBeat >= every) this.announce();
  }

  // Until the engine answered, what a poll says of the other device is from before the claim;
  // a claim that did not arrive goes out again with the next beat.
  async claim() {
    this.amPlayer = true;
    this.claimPending = true;
    this.claiming += 1;
    try {
      await this.announce(true);
    } finally {
      this.claiming -= 1;
    }
  }

  async announce(claim = false) {
    this.lastBeat = Date.now();
    let reply;
    try {
      reply = await postJson('/api/player/announce', { device: this.me, name: deviceName(),
        claim: claim || !!this.claimPending, state: this.liveState() });
    } catch {
      return;  // the next beat tries again; the engine keeps the player for a while
    }
    this.ownVersion = Math.max(this.ownVersion, Number(reply.version) || 0);
    if (reply.player) {
      this.amPlayer = true;
      this.claimPending = false;
      this.setRemote(null);
    } else if (this.amPlayer) {
      // Dropped after a silence with nobody else playing: still playing here, it claims again.
      if (reply.by === null && !player.el.paused) this.claim();
      else this.lost();
    }
  }

  // Another device took over: stop here (the position heard is saved as usual).
  lost() {
    this.amPlayer = false;
    this.claimPending = false;
    if (!player.el.paused) player.el.pause();
  }

  // A hidden page that does not play asks now and then instead of waiting on the engine: a
  // browser gives each host only a few connections, and several open tabs would take them all.
  async pollLoop() {
    let failures = 0;
    for (;;) {
      const waiting = this.amPlayer || document.visibilityState !== 'hidden';
      try {
        const since = waiting ? this.version : 0;
        const reply = await getJson(`/api/player?device=${encodeURIComponent(this.me)}&since=${since}`
          + `&commands=${this.commandsAfter}`);
        failures = 0;
        noteEngineTime(reply.now);
        const quick = Number(reply.version) === this.version;
        this.version = Number(reply.version) || 0;
        this.absorb(reply);
        if (!waiting) await this.sleepUntilShown(HIDDEN_POLL_MS);
        else if (quick) await sleep(3000);  // answered at once with nothing new: the engine is busy
      } catch {
        failures += 1;
        await sleep(failurePause(failures));
      }
    }
  }

  sleepUntilShown(ms) {
    return new Promise((resolve) => {
      const done = () => {
        document.removeEventListener('visibilitychange', done);
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(done, ms);
      document.addEventListener('visibilitychange', done);
    });
  }

  absorb(reply) {
    for (const command of reply.commands || []) {
      if (Number(command.seq) <= this.commandsAfter) continue;
      this.commandsAfter = Number(command.seq);
      if (this.amPlayer) this.run(command);
    }
    if (this.claiming || Number(reply.version) < this.ownVersion) return;  // from before our claim
    const p = reply.player;
    if (p && p.device === this.me) {
      // Still listed from before this tab was reloaded, and nothing plays here now.
      if (!this.amPlayer && !this.claiming) postJson('/api/player/release', { device: this.me }).catch(() => {});
      return;
    }
    if (p) {
      if (this.amPlayer) this.lost();
      this.setRemote(p);
      return;
    }
    this.setRemote(null);
  }

  // A command from a remote, run on this device, which plays.
  run(command) {
    const value = Number(command.value);
    switch (command.type) {
      case 'play': player.playHere(); break;
      case 'pause': player.el.pause(); break;
      case 'toggle': if (player.el.paused) player.playHere(); else player.el.pause(); break;
      case 'seek': if (Number.isFinite(value)) player.seek(value); break;
      case 'skip': player.skip(value < 0 ? -1 : 1); break;
      case 'speed': if (Number.isFinite(value)) player.setSpeed(value); break;
      case 'next': if (this.advance) this.advance(player.item); break;
      default: return;
    }
    this.announce();
  }

  // Shows what the other device plays and sends the controls there; null: nobody else plays.
  setRemote(p) {
    if (!p) {
      if (!player.remote) return;
      player.remote = null;
      player.followNewerPosition();  // where the other device left it
      this.repaint(true);
      return;
    }
    const st = p.state || {};
    const remote = player.remote || this.newRemote();
    remote.name = String(p.name || 'another device');
    remote.device = p.device;
    remote.playing = !!st.playing;
    remote.duration = Number(st.dur) || 0;
    remote.speed = Number(st.speed) || 1;
    remote.pos = Number(st.pos) || 0;
    remote.at = Date.now() - (Number(p.age) || 0);
    const firstTime = !player.remote;
    player.remote = remote;
    if (!player.el.paused) player.el.pause();
    const item = st.item;
    if (item && item.id && (!player.item || player.item.id !== item.id)) {
      player.load(item, { remoteCue: true, startAt: remote.pos });
    }
    this.repaint(firstTime);
  }

  newRemote() {
    const remote = {
      name: '', device: '', playing: false, duration: 0, speed: 1, pos: 0, at: Date.now(),
      position() {
        const moved = this.playing ? ((Date.now() - this.at) / 1000) * this.speed : 0;
        const p = this.pos + moved;
        return this.duration > 0 ? Math.min(p, this.duration) : p;
      },
      send: (type, value) => this.command(type, value),
      leave: () => this.leaveRemote(),
    };
    return remote;
  }

  // `modeChanged`: this device starts or stops following another, which every view of the
  // item redraws for; a mere update of the other device's playback redraws state and time.
  repaint(modeChanged = false) {
    const types = modeChanged ? ['item', 'state', 'time'] : ['state', 'time'];
    for (const type of types) player.dispatchEvent(new Event(type));
    this.dispatchEvent(new Event('change'));
  }

  // The listener starts something else here: this device will claim the player role.
  leaveRemote() {
    player.remote = null;
    this.repaint(true);
  }

  // Sends a control to the device that plays and shows its effect at once; the player's next
  // announce confirms it.
  async command(type, value) {
    const remote = player.remote;
    if (!remote) return false;
    const now = remote.position();
    if (type === 'play' || type === 'pause' || type === 'toggle') {
      remote.pos = now;
      remote.at = Date.now();
      remote.playing = type === 'toggle' ? !remote.playing : type === 'play';
    } else if (type === 'seek') {
      remote.pos = value;
      remote.at = Date.now();
    } else if (type === 'speed') {
      remote.speed = value;
    }
    this.repaint();
    try {
      await postJson('/api/player/command', { device: this.me, type, value });
      return true;
    } catch (e) {
      if (e && e.status === 409) {
        notify(`${remote.name} stopped playing. Press play to listen here.`);
        this.setRemote(null);
      } else {
        notify(e.message, 'error');
      }
      return false;
    }
  }

  // "Play here": playback moves to this device at the other device's live position.
  async playHere() {
    const remote = player.remote;
    if (!remote) return player.playHere();
    const at = remote.position();
    player.remote = null;
    const el = player.el;
    if (el.readyState >= 1) el.currentTime = at;
    else player.seekWhenReady(at);
    player.listened = true;
    player.positionAt = engineNow();
    this.repaint(true);
    return player.playHere();
  }

  releaseOnLeave() {
    if (!this.amPlayer) return;
    const body = JSON.stringify({ device: this.me });
    try {
      if (navigator.sendBeacon && navigator.sendBeacon('/api/player/release',
        new Blob([body], { type: 'application/json' }))) return;
    } catch {
      // the keep-alive request below
    }
    fetch('/api/player/release', { method: 'POST', body, keepalive: true,
      headers: { 'Content-Type': 'application/json' } }).catch(() => {});
  }
}

export const onePlayer = new OnePlayer();

// Sound effects on the Web Audio graph: voice boost, soften peaks and the EQ presets.
// Only same-origin audio (offline files, local music) can pass through the graph: the browser
// silences cross-origin media in it, so online streams play without effects.

const EQ_PRESETS = {
  balanced: [0, 0, 0, 0],
  voice: [-4, 1, 4, 2],
  crisp: [-1, 0, 2, 5],
  warm: [4, 2, -1, -3],
};
const BANDS = [
  { type: 'lowshelf', freq: 120 },
  { type: 'peaking', freq: 600 },
  { type: 'peaking', freq: 2500 },
  { type: 'highshelf', freq: 7000 },
];

export const EQ_NAMES = Object.keys(EQ_PRESETS);

export class AudioEffects {
  constructor(mediaElement) {
    this.el = mediaElement;
    this.ctx = null;
    this.options = { voiceBoost: false, softenPeaks: false, eqPreset: 'balanced' };
  }

  // The graph is built on first need: an AudioContext wants a user gesture to start.
  ensureGraph() {
    if (this.ctx) return true;
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return false;
    try {
      this.ctx = new Ctx();
      this.source = this.ctx.createMediaElementSource(this.el);
      this.bands = BANDS.map((b) => {
        const f = this.ctx.createBiquadFilter();
        f.type = b.type;
        f.frequency.value = b.freq;
        f.Q.value = 0.9;
        return f;
      });
      this.voice = this.ctx.createBiquadFilter();
      this.voice.type = 'peaking';
      this.voice.frequency.value = 3000;
      this.voice.Q.value = 1.1;
      this.compressor = this.ctx.createDynamicsCompressor();
      this.output = this.ctx.createGain();
      let node = this.source;
      for (const f of [...this.bands, this.voice]) {
        node.connect(f);
        node = f;
      }
      this.chainEnd = node;
      this.route();
      this.output.connect(this.ctx.destination);
      this.apply(this.options);
      return true;
    } catch {
      this.ctx = null;
      return false;
    }
  }

  route() {
    this.chainEnd.disconnect();
    this.compressor.disconnect();
    if (this.options.softenPeaks) {
      this.chainEnd.connect(this.compressor);
      this.compressor.connect(this.output);
    } else {
      this.chainEnd.connect(this.output);
    }
  }

  apply(options) {
    this.options = { ...this.options, ...options };
    if (!this.ctx) return;
    const gains = EQ_PRESETS[this.options.eqPreset] || EQ_PRESETS.balanced;
    this.bands.forEach((f, i) => { f.gain.value = gains[i]; });
    this.voice.gain.value = this.options.voiceBoost ? 6 : 0;
    this.compressor.threshold.value = -24;
    this.compressor.knee.value = 20;
    this.compressor.ratio.value = 6;
    this.compressor.attack.value = 0.005;
    this.compressor.release.value = 0.2;
    // Boosting mids adds loudness; pull the output back so boosted speech does not clip.
    this.output.gain.value = this.options.voiceBoost ? 0.8 : 1;
    this.route();
  }

  resume() {
    if (this.ctx && this.ctx.state === 'suspended') this.ctx.resume().catch(() => {});
  }
}

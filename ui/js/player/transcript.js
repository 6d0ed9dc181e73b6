// The transcript of the playing episode (Podcasting 2.0 "transcript": WebVTT, SubRip or JSON),
// read from the copy kept with its download, else fetched through the engine's feed proxy,
// when the listener opens it, and shown in time with playback: the line being spoken is
// marked and kept in view; a line pressed (its text or its time) seeks there.
import { api } from '../core/api.js';
import { player } from './player.js';
import { h, clear, fmtTime, spinner } from '../core/dom.js';
import { parseTranscript, cueIndexAt, pickTranscript } from './timed-text.js';
import { offlineText } from '../podcasts/downloads.js';

const pick = (transcripts) => pickTranscript(transcripts, navigator.language);

export function hasTranscript(item) {
  return !!(item && item.kind === 'episode' && pick(item.transcripts));
}

const cache = new Map(); // transcript address -> Promise of cues

function loadCues(item, choice) {
  if (!cache.has(choice.url)) {
    if (cache.size >= 20) cache.delete(cache.keys().next().value);
    const p = offlineText(item, 'transcript', choice.url)
      .then((kept) => (kept !== null ? kept : api.fetchFeed(choice.url)))
      .then((text) => parseTranscript(text, choice.type));
    p.catch(() => cache.delete(choice.url));
    cache.set(choice.url, p);
  }
  return cache.get(choice.url);
}

// The transcript panel; `isShown()` says whether the listener can see it (nothing is fetched
// or followed before that).
export function transcriptPanel() {
  const root = h('div', { class: 'transcript', id: 'transcript' });
  let cues = [];
  let lines = [];
  let active = -1;
  let loadedFor = null;

  const follow = () => {
    if (!cues.length || !root.isConnected) return;
    const i = cueIndexAt(cues, player.currentTime);
    if (i === active) return;
    if (active >= 0 && lines[active]) lines[active].removeAttribute('aria-current');
    active = i;
    if (i >= 0 && lines[i]) {
      lines[i].setAttribute('aria-current', 'true');
      // Keep the spoken line in view without moving the page around it.
      const box = root;
      const line = lines[i];
      if (line.offsetTop < box.scrollTop || line.offsetTop + line.offsetHeight > box.scrollTop + box.clientHeight) {
        box.scrollTop = Math.max(0, line.offsetTop - box.clientHeight / 3);
      }
    }
  };

  const show = async () => {
    const item = player.item;
    const choice = item && item.kind === 'episode' ? pick(item.transcripts) : null;
    const key = item ? `${item.id}\n${choice ? choice.url : ''}` : null;
    if (key === loadedFor) return;
    loadedFor = key;
    cues = [];
    lines = [];
    active = -1;
    if (!choice) {
      clear(root).append(h('p', { class: 'muted', text: 'This episode has no transcript.' }));
      return;
    }
    clear(root).append(spinner('Loading the transcript…'));
    try {
      const got = await loadCues(item, choice);
      if (loadedFor !== key) return;
      cues = got;
      clear(root);
      if (!cues.length) {
        root.append(h('p', { class: 'muted', text: 'The transcript could not be read.' }));
        return;
      }
      const list = h('ol', { class: 'cue-list', 'aria-label': 'Transcript' });
      let lastSpeaker = '';
      lines = cues.map((c) => {
        const who = c.speaker && c.speaker !== lastSpeaker ? c.speaker : '';
        if (c.speaker) lastSpeaker = c.speaker;
        // The whole line seeks when pressed; its time is the button keyboards reach (its
        // click comes here too).
        const li = h('li', { class: 'cue', onclick: () => { player.seek(c.start); if (!player.playing) player.play(); } },
          h('button', { type: 'button', class: 'cue-time', 'aria-label': `Play from ${fmtTime(c.start)}` },
            fmtTime(c.start)),
          h('p', {}, who ? h('strong', { class: 'cue-speaker', text: `${who}: ` }) : null, c.text));
        return li;
      });
      list.append(...lines);
      root.append(list);
      follow();
    } catch (e) {
      if (loadedFor !== key) return;
      loadedFor = null;
      clear(root).append(h('p', { class: 'error-text', text: e.message || 'The transcript could not be loaded.' }));
    }
  };

  player.addEventListener('time', follow);
  player.addEventListener('item', () => { if (root.isConnected && root.offsetParent) show(); else loadedFor = undefined; });
  return { el: root, show };
}

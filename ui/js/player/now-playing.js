// The now-playing sheet: the whole player on one full-screen page (artwork, title, podcast,
// the current chapter, seek bar with chapter marks, transport, speed, sleep timer, bookmark,
// sound options, chapters, transcript and what plays next). It opens from the mini player
// and closes with the close button, Escape, the back button (opening adds a history entry)
// or a swipe down anywhere on it. Built the first time it opens; the rest of the app is inert meanwhile.
import { player } from './player.js';
import * as store from '../core/state.js';
import * as queue from './queue.js';
import { h, clear, icon, iconButton, artImg } from '../core/dom.js';
import { transport, seekBar, speedMenu, podcastSpeedToggle, sleepMenu, soundOptions } from './player-controls.js';
import { chapterList, currentChapters, currentChapter } from './chapters.js';
import { transcriptPanel, hasTranscript } from './transcript.js';
import { onePlayer } from './one-player.js';

const SWIPE_CLOSE_PX = 90;
// Where a drag means the control under it, not closing the sheet.
const SWIPE_IGNORES = 'button, input, select, textarea, a, summary, label, .transcript, .np-section[open] ol';
let sheet = null;
let returnFocus = null;

function upNext() {
  const list = h('ol', { class: 'up-next', 'aria-label': 'Up next' });
  const paint = () => {
    const items = queue.items();
    clear(list);
    if (!items.length) {
      list.append(h('li', { class: 'muted', text: 'Nothing queued. Add episodes from a podcast page.' }));
      return;
    }
    for (const it of items.slice(0, 30)) {
      list.append(h('li', { class: 'up-next-item' }, artImg(it.artwork, '', 'art thumb'),
        h('span', { class: 'grow' }, h('strong', { text: it.title }), h('span', { class: 'muted small', text: it.subtitle || '' })),
        iconButton('play', `Play now: ${it.title}`, () => queue.playEntry(it, (x) => player.load(x)))));
    }
  };
  store.onChange((s) => { if (sheet && !sheet.el.hidden && (s === 'queue' || s === '*')) paint(); });
  return { el: list, paint };
}

function section(id, label, content, onOpen) {
  const details = h('details', { class: 'np-section', id }, h('summary', {}, h('span', { text: label })), content);
  if (onOpen) details.addEventListener('toggle', () => { if (details.open) onOpen(); });
  return details;
}

function build({ bookmark }) {
  const art = h('div', { class: 'np-art' });
  const title = h('h2', { id: 'np-title', class: 'np-title' });
  const sub = h('p', { class: 'np-sub muted' });
  const chapter = h('p', { class: 'np-chapter', id: 'np-chapter', 'aria-live': 'polite' });
  // While another device plays: where, and the button that brings playback here.
  const whereText = h('span', { id: 'np-remote' });
  const where = h('p', { class: 'np-remote', hidden: true }, whereText,
    h('button', { type: 'button', class: 'btn small', id: 'np-play-here', onclick: () => onePlayer.playHere() },
      icon('headphones'), ' Play here'));
  const close = iconButton('chevron-down', 'Close the player', () => closeNowPlaying(), { id: 'np-close' });
  const grab = h('div', { class: 'np-grab', 'aria-hidden': 'true' }, h('span'));
  const controls = transport('np-');
  const seek = seekBar('np-');
  const sleep = sleepMenu('np-');
  const sound = soundOptions('np-');
  const chapters = chapterList();
  const transcript = transcriptPanel();
  const next = upNext();
  const chaptersBox = section('np-chapters', 'Chapters', chapters);
  const transcriptBox = section('np-transcript', 'Transcript', transcript.el, () => transcript.show());
  const nextBox = section('np-queue', 'Up next', next.el, () => next.paint());

  const head = h('div', { class: 'np-head' }, grab,
    h('div', { class: 'np-bar' }, close, h('span', { class: 'np-label', text: 'Now playing' })));
  const el = h('div', { class: 'np-sheet', id: 'now-playing', role: 'dialog', 'aria-modal': 'true',
    'aria-labelledby': 'np-title', hidden: true, tabindex: '-1' },
  head,
  h('div', { class: 'np-body' },
    art, h('div', { class: 'np-info' }, title, sub, chapter, where),
    seek.el, controls.el,
    h('div', { class: 'np-options' },
      h('span', { class: 'np-opt' }, h('label', { class: 'np-field', for: 'np-speed', text: 'Speed' }), speedMenu('np-speed')),
      h('span', { class: 'np-opt' }, sleep.select, sleep.left),
      iconButton('bookmark', 'Add bookmark', bookmark, { id: 'np-bookmark' }), sound.button),
    podcastSpeedToggle('np-podcast-speed'),
    sound.panel, chaptersBox, transcriptBox, nextBox));

  const paintItem = () => {
    const it = player.item;
    title.textContent = it ? it.title : 'Nothing playing';
    sub.textContent = it ? [it.subtitle, it.album && it.album !== it.subtitle ? it.album : ''].filter(Boolean).join(' · ') : '';
    clear(art).append(it && it.artwork ? artImg(it.artwork, '', 'art np-img')
      : h('span', { class: 'art np-img art-missing' }, icon(it && it.kind === 'radio' ? 'signal' : 'podcast')));
    transcriptBox.hidden = !hasTranscript(it);
    if (transcriptBox.open && !transcriptBox.hidden) transcript.show();
  };
  const paintChapter = () => {
    const ch = currentChapter();
    const text = ch ? `Chapter: ${ch.title}` : '';
    if (chapter.textContent !== text) chapter.textContent = text;
    chaptersBox.hidden = !currentChapters().length;
  };
  const paintWhere = () => {
    where.hidden = !player.remote;
    whereText.textContent = player.remote ? `Playing on ${player.remote.name}` : '';
  };
  player.addEventListener('item', paintItem);
  player.addEventListener('state', paintWhere);
  onePlayer.addEventListener('change', paintWhere);
  paintWhere();
  player.addEventListener('chapters', paintChapter);
  player.addEventListener('time', paintChapter);
  paintItem();
  paintChapter();

  el.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !e.defaultPrevented) {
      e.preventDefault();
      closeNowPlaying();
    }
  });
  window.addEventListener('popstate', () => {
    if (!el.hidden && !(history.state && history.state.nowPlaying)) closeNowPlaying({ fromHistory: true });
  });
  // Another screen chosen (a shortcut, a link) closes the sheet.
  window.addEventListener('hashchange', () => { if (!el.hidden) closeNowPlaying({ fromHistory: true }); });
  swipeToClose(el, el.querySelector('.np-body'));
  document.body.append(el);
  return { el, paintItem };
}

// A drag down anywhere on the sheet (away from its controls, with its content scrolled to the
// top) moves the sheet with the finger; far enough closes it. A touch that moves up scrolls.
function swipeToClose(el, body) {
  let startY = null;
  let dy = 0;
  const begin = (y, target) => {
    if (target.closest(SWIPE_IGNORES) || body.scrollTop > 0) return false;
    startY = y;
    dy = 0;
    return true;
  };
  const move = (y) => {
    dy = Math.max(0, y - startY);
    el.classList.toggle('dragging', dy > 0);
    el.style.transform = dy ? `translateY(${dy}px)` : '';
    return dy > 0;
  };
  const end = (cancelled) => {
    if (startY === null) return;
    startY = null;
    el.classList.remove('dragging');
    el.style.transform = '';
    if (!cancelled && dy > SWIPE_CLOSE_PX) closeNowPlaying();
  };
  // A mouse or a pen.
  el.addEventListener('pointerdown', (e) => {
    if (e.pointerType === 'touch' || e.button !== 0) return;
    if (begin(e.clientY, e.target)) el.setPointerCapture(e.pointerId);
  });
  el.addEventListener('pointermove', (e) => { if (e.pointerType !== 'touch' && startY !== null) move(e.clientY); });
  el.addEventListener('pointerup', (e) => { if (e.pointerType !== 'touch') end(false); });
  el.addEventListener('pointercancel', (e) => { if (e.pointerType !== 'touch') end(true); });
  // A finger: pulling down at the top moves the sheet instead of the page.
  el.addEventListener('touchstart', (e) => { if (e.touches.length === 1) begin(e.touches[0].clientY, e.target); },
    { passive: true });
  el.addEventListener('touchmove', (e) => {
    if (startY === null) return;
    if (move(e.touches[0].clientY)) e.preventDefault();
    else if (e.touches[0].clientY < startY) end(true);
  }, { passive: false });
  el.addEventListener('touchend', () => end(false));
  el.addEventListener('touchcancel', () => end(true));
}

export function isNowPlayingOpen() {
  return !!sheet && !sheet.el.hidden;
}

export function openNowPlaying({ bookmark }) {
  if (!sheet) sheet = build({ bookmark });
  if (!sheet.el.hidden) return;
  returnFocus = document.activeElement;
  sheet.paintItem();
  sheet.el.hidden = false;
  document.documentElement.classList.add('sheet-open');
  const app = document.querySelector('.app');
  if (app) app.inert = true;
  history.pushState({ ...(history.state || {}), nowPlaying: true }, '', location.href);
  sheet.el.querySelector('#np-close').focus();
}

export function closeNowPlaying({ fromHistory = false } = {}) {
  if (!sheet || sheet.el.hidden) return;
  sheet.el.hidden = true;
  document.documentElement.classList.remove('sheet-open');
  const app = document.querySelector('.app');
  if (app) app.inert = false;
  if (!fromHistory && history.state && history.state.nowPlaying) history.back();
  if (returnFocus && returnFocus.isConnected) returnFocus.focus();
  returnFocus = null;
}

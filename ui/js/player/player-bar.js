// The player bar at the bottom of every screen. In the desktop window it carries everything:
// transport, seek bar with chapter marks, speed, sleep timer, bookmarks and sound options. On
// a phone it is a mini player (what plays, play/pause and a thin progress line) that opens the
// full-screen now-playing sheet. The bar's measured height is published as --player-h, so
// the content and the side menu end where the bar begins whatever its height. While another
// device plays, the bar says "Playing on <name>", its controls work that device, and "Play
// here" moves playback to this one.
import { player } from './player.js';
import * as store from '../core/state.js';
import * as queue from './queue.js';
import * as downloads from '../podcasts/downloads.js';
import { h, clear, icon, iconButton, fmtTime, artImg, notify } from '../core/dom.js';
import { transport, seekBar, speedMenu, sleepMenu, soundOptions, advance } from './player-controls.js';
import { currentChapter } from './chapters.js';
import { openNowPlaying } from './now-playing.js';
import { onePlayer } from './one-player.js';

// The bookmark dialog, shared by the bar and the sheet.
function bookmarkDialog() {
  const dialog = h('dialog', { id: 'bookmark-dialog', 'aria-labelledby': 'bm-title' });
  const note = h('input', { type: 'text', id: 'bookmark-note', maxlength: '300' });
  const form = h('form', { method: 'dialog' },
    h('h2', { id: 'bm-title', text: 'Add bookmark' }),
    h('p', { class: 'muted', id: 'bm-at' }),
    h('label', { for: 'bookmark-note', text: 'Note (optional)' }), note,
    h('div', { class: 'row end' }, h('button', { type: 'button', class: 'btn', onclick: () => dialog.close() }, 'Cancel'),
      h('button', { type: 'submit', class: 'btn primary', value: 'save', id: 'bookmark-save' }, 'Save bookmark')));
  dialog.append(form);
  let markPos = 0;
  form.addEventListener('submit', () => {
    const it = player.item;
    if (!it) return;
    const mark = { id: `${it.id}@${Math.floor(markPos)}`, episodeId: it.id, title: it.title, pos: Math.floor(markPos),
      note: note.value.trim(), createdAt: Date.now(), item: queue.entryOf(it) };
    store.change('bookmarks', [{ op: 'insert', item: mark, index: 0 }]);
    notify(`Bookmark saved at ${fmtTime(markPos)}.`);
  });
  const open = () => {
    if (!player.item || player.item.kind === 'radio') return;
    markPos = player.currentTime;
    dialog.querySelector('#bm-at').textContent = `${player.item.title} at ${fmtTime(markPos)}`;
    note.value = '';
    dialog.showModal();
    note.focus();
  };
  document.body.append(dialog);
  return open;
}

export function mountPlayerBar(bar) {
  const bookmark = bookmarkDialog();
  const art = h('span', { class: 'pb-art' });
  const title = h('strong', { class: 'pb-title', id: 'pb-title', text: 'Nothing playing' });
  const sub = h('span', { class: 'pb-sub muted', text: 'Pick an episode, a station or a track' });
  const chapter = h('span', { class: 'pb-chapter', id: 'pb-chapter' });
  const where = h('span', { class: 'pb-remote', id: 'pb-remote', hidden: true });
  const playHere = h('button', { type: 'button', class: 'btn small pb-play-here', id: 'play-here', hidden: true,
    onclick: () => onePlayer.playHere() }, icon('headphones'), ' Play here');
  // Named by what it shows, after a word for screen readers on what it does.
  const now = h('button', { type: 'button', class: 'pb-now', id: 'open-now-playing', 'aria-haspopup': 'dialog',
    onclick: () => { if (player.item) openNowPlaying({ bookmark }); } },
  art, h('span', { class: 'pb-text' }, h('span', { class: 'sr-only', text: 'Open the player: ' }), title, sub, where, chapter));
  const controls = transport();
  const seek = seekBar();
  const speed = speedMenu('speed');
  const sleep = sleepMenu();
  const sound = soundOptions('pb-');
  const progress = h('div', { class: 'pb-progress', 'aria-hidden': 'true' }, h('span'));

  controls.el.append(playHere);
  bar.append(now,
    h('div', { class: 'pb-center' }, controls.el, seek.el),
    h('div', { class: 'pb-extra' }, speed, sleep.select, sleep.left,
      iconButton('bookmark', 'Add bookmark', bookmark, { id: 'bookmark-btn' }), sound.button, sound.panel),
    progress);

  const paintProgress = () => {
    const d = player.duration;
    progress.firstChild.style.width = d ? `${Math.min(100, (player.currentTime / d) * 100)}%` : '0';
    const ch = currentChapter();
    if (chapter.textContent !== (ch ? ch.title : '')) chapter.textContent = ch ? ch.title : '';
  };
  const paintItem = () => {
    const it = player.item;
    title.textContent = it ? it.title : 'Nothing playing';
    sub.textContent = it ? it.subtitle || '' : '';
    now.disabled = !it;
    clear(art).append(it && it.artwork ? artImg(it.artwork, '', 'art pb-img') : h('span', { class: 'art pb-img art-missing' }, icon(it && it.kind === 'radio' ? 'signal' : 'podcast')));
    bar.classList.toggle('has-item', !!it);
    bar.dataset.audio = player.el.id;
    paintProgress();
  };
  player.addEventListener('time', paintProgress);
  player.addEventListener('chapters', paintProgress);
  const paintWhere = () => {
    const remote = player.remote;
    where.hidden = !remote;
    playHere.hidden = !remote;
    where.textContent = remote ? `Playing on ${remote.name}` : '';
    playHere.setAttribute('aria-label', remote ? `Play here instead of on ${remote.name}` : 'Play here');
    bar.classList.toggle('is-remote', !!remote);
  };
  player.addEventListener('state', () => { bar.classList.toggle('is-playing', player.playing); paintWhere(); });
  onePlayer.addEventListener('change', paintWhere);
  player.addEventListener('item', paintItem);
  player.addEventListener('ended', (e) => downloads.afterPlayed(e.detail.item));
  player.addEventListener('advance', (e) => advance(e.detail.item));
  paintItem();
  paintWhere();
  onePlayer.start({ advance });

  // Publish the bar's real height (it changes with the window width and what plays).
  const root = document.documentElement;
  const publish = () => {
    const shown = getComputedStyle(bar).display !== 'none';
    root.style.setProperty('--player-h', `${shown ? Math.ceil(bar.getBoundingClientRect().height) : 0}px`);
  };
  new ResizeObserver(publish).observe(bar);
  window.addEventListener('resize', publish);
  publish();
  const topbar = document.querySelector('.topbar');
  if (topbar) {
    const publishTop = () => root.style.setProperty('--topbar-h', `${Math.ceil(topbar.getBoundingClientRect().height)}px`);
    new ResizeObserver(publishTop).observe(topbar);
    publishTop();
  }
  return { bookmark };
}

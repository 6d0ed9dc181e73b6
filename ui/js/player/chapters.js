// Chapters of the playing episode: the Podlove chapters the feed carries inline, or the
// Podcasting 2.0 chapters file kept with its download, else fetched through the engine's
// feed proxy (once per episode).
// Also the chapter list shown in the now-playing sheet, which follows playback.
import { api } from '../core/api.js';
import { player } from './player.js';
import { h, clear, fmtTime } from '../core/dom.js';
import { normaliseChapters, parseChaptersJson, chapterIndexAt } from './timed-text.js';
import { offlineText } from '../podcasts/downloads.js';

const cache = new Map(); // episode id -> Promise of chapters
const CACHE_MOST = 50;

export function loadChapters(item) {
  if (!item || item.kind !== 'episode') return Promise.resolve([]);
  if (cache.has(item.id)) return cache.get(item.id);
  const inline = normaliseChapters(item.chapters);
  const promise = inline.length || !item.chaptersUrl ? Promise.resolve(inline)
    : offlineText(item, 'chapters', item.chaptersUrl)
      .then((kept) => (kept !== null ? kept : api.fetchFeed(item.chaptersUrl)))
      .then(parseChaptersJson).catch(() => []);
  if (cache.size >= CACHE_MOST) cache.delete(cache.keys().next().value);
  cache.set(item.id, promise);
  return promise;
}

// The chapters of what plays now ([] until they are known); fires 'chapters' on the player.
let current = { id: null, list: [] };

export function currentChapters() {
  return player.item && current.id === player.item.id ? current.list : [];
}

export function currentChapter() {
  const list = currentChapters();
  const i = chapterIndexAt(list, player.currentTime);
  return i >= 0 ? list[i] : null;
}

player.addEventListener('item', () => {
  const item = player.item;
  current = { id: item ? item.id : null, list: [] };
  player.dispatchEvent(new Event('chapters'));
  loadChapters(item).then((list) => {
    if (!player.item || player.item.id !== current.id) return;
    current.list = list;
    player.dispatchEvent(new Event('chapters'));
  });
});

// The list to jump to: the playing chapter is marked and follows playback.
export function chapterList() {
  const root = h('ol', { class: 'chapter-list', 'aria-label': 'Chapters' });
  let shownIndex = -2;
  const paintCurrent = () => {
    const i = chapterIndexAt(currentChapters(), player.currentTime);
    if (i === shownIndex) return;
    shownIndex = i;
    [...root.children].forEach((li, n) => {
      const btn = li.querySelector('button');
      if (!btn) return;
      if (n === i) btn.setAttribute('aria-current', 'true');
      else btn.removeAttribute('aria-current');
    });
  };
  const paint = () => {
    const list = currentChapters();
    shownIndex = -2;
    clear(root);
    if (!list.length) {
      root.append(h('li', { class: 'muted', text: 'This episode has no chapters.' }));
      return;
    }
    for (const ch of list) {
      root.append(h('li', {}, h('button', { type: 'button', class: 'chapter-btn',
        onclick: () => { player.seek(ch.start); if (!player.playing) player.play(); } },
      h('span', { class: 'ch-time', text: fmtTime(ch.start) }), h('span', { class: 'ch-title', text: ch.title }))));
    }
    paintCurrent();
  };
  player.addEventListener('chapters', paint);
  player.addEventListener('time', paintCurrent);
  paint();
  return root;
}

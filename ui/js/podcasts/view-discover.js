// Discover: the catalogue as an artwork grid with category chips (the listener's country
// first), and search as you type through the catalogue and subscriptions. The public podcast
// directory (through the engine) is asked when the listener presses Enter or its button, not on
// every key: the directories limit how often one address may ask. Each of its shows is one tap
// from a subscription.
import { api, streamUrl } from '../core/api.js';
import { player } from '../player/player.js';
import * as store from '../core/state.js';
import { h, clear, artImg, debounce, errorBox, icon } from '../core/dom.js';
import { go } from '../core/router.js';
import { searchDirectory, byCountry, plural } from './directory.js';
import { directoryCard, refreshButtons } from './directory-results.js';

// A card's name for screen readers is its visible text (title, then artist).
export function podcastCard(p) {
  return h('li', { class: 'card' },
    h('a', { href: `#/podcast/${encodeURIComponent(p.feedUrl || '')}`, class: 'card-link' },
      artImg(p.artwork, ''),
      h('span', { class: 'card-title', text: p.name || p.feedUrl }),
      h('span', { class: 'card-sub', text: p.artist || p.cat || '' })));
}

// A Bible edition with a feed opens as a podcast; one with a stream plays at once.
function bibleCard(b) {
  const face = [h('span', { class: 'art art-missing art-bible' }, icon('book')),
    h('span', { class: 'card-title', text: b.title }),
    h('span', { class: 'card-sub', text: [b.language, b.version].filter(Boolean).join(' · ') })];
  const stream = b.streamUrl || b.url || '';
  if (b.feedUrl || !stream) {
    return h('li', { class: 'card' }, h('a', { href: b.feedUrl ? `#/podcast/${encodeURIComponent(b.feedUrl)}` : '#/radio',
      class: 'card-link' }, face));
  }
  return h('li', { class: 'card' }, h('button', { type: 'button', class: 'card-link card-button',
    onclick: () => player.load({ id: `radio:${b.id || stream}`, title: b.title, subtitle: b.language || 'Audio Bible',
      audioUrl: stream, playUrl: streamUrl(stream), artwork: '', kind: 'radio' }) }, face));
}

export function renderDiscover(root) {
  const catalog = store.get('catalog', {});
  const podcasts = byCountry(Array.isArray(catalog.podcasts) ? catalog.podcasts : []);
  const cats = [...new Set(podcasts.map((p) => p.cat).filter(Boolean))].sort();
  let activeCat = '';
  let seq = 0;
  let dirSeq = 0; // the directory's answers belong to the last words it was asked for
  let directoryAsked = '';

  const input = h('input', { type: 'search', id: 'discover-search', class: 'search-input',
    placeholder: 'Search podcasts, shows and Bible audio', autocomplete: 'off',
    'aria-describedby': 'search-status' });
  const status = h('p', { id: 'search-status', class: 'muted', role: 'status' });
  const grid = h('ul', { class: 'grid', id: 'podcast-grid', 'aria-label': 'Podcasts' });
  const bibles = h('div', { class: 'bible-results' });
  const chips = h('div', { class: 'chips', role: 'group', 'aria-label': 'Categories' });
  const dirStatus = h('p', { id: 'directory-status', class: 'muted', role: 'status' });
  const dirGrid = h('ul', { class: 'grid', id: 'directory-grid', 'aria-label': 'Shows in the podcast directory' });
  const dirAsk = h('button', { type: 'button', class: 'btn primary', id: 'directory-search',
    onclick: () => searchTheDirectory(input.value.trim()) });
  const directory = h('section', { class: 'directory-results', 'aria-labelledby': 'directory-h', hidden: true },
    h('h2', { id: 'directory-h', text: 'From the podcast directory' }), dirAsk, dirStatus, dirGrid);
  // Offers the directory for the words typed; what it answered for older words goes.
  const offerDirectory = (text) => {
    dirSeq += 1;
    directoryAsked = '';
    directory.hidden = !text;
    clear(dirGrid);
    dirStatus.textContent = '';
    dirAsk.hidden = false;
    dirAsk.replaceChildren(icon('search'), h('span', { text: `Search the podcast directory for “${text}”` }));
  };

  const showList = (list, bibleList = []) => {
    clear(grid).append(...list.map(podcastCard));
    clear(bibles);
    if (bibleList.length) {
      bibles.append(h('h2', { text: 'Bible audio' }),
        h('ul', { class: 'grid' }, bibleList.map(bibleCard)));
    }
  };

  const filterByCat = () => {
    const list = activeCat ? podcasts.filter((p) => p.cat === activeCat) : podcasts;
    status.textContent = `${plural(list.length, 'podcast')}${activeCat ? ` in ${activeCat}` : ''}`;
    showList(list);
  };

  // While a search covers every category, no chip is marked; the chosen one comes back after.
  const markChips = (searching) => chips.querySelectorAll('.chip').forEach((c) => c.setAttribute('aria-pressed',
    String(!searching && c.dataset.cat === activeCat)));

  const search = debounce(async () => {
    const text = input.value.trim();
    const mine = ++seq;
    markChips(!!text);
    if (directoryAsked !== text) offerDirectory(text);
    if (!text) {
      filterByCat();
      return;
    }
    status.textContent = 'Searching…';
    try {
      const res = await api.search(text, 48);
      if (mine !== seq) return;
      status.textContent = res.total ? `${plural(res.total, 'result')} for “${res.query}”` : `Nothing in the catalogue or your subscriptions matches “${res.query}”.`;
      showList(res.podcasts || [], res.bibles || []);
    } catch (e) {
      if (mine !== seq) return;
      status.textContent = '';
      clear(grid);
      clear(bibles).append(errorBox(e.message, search));
    }
  }, 180);
  input.addEventListener('input', search);
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || !input.value.trim()) return;
    e.preventDefault();
    searchTheDirectory(input.value.trim());
  });

  // The directory answers more slowly than the catalogue; it fills its own section.
  async function searchTheDirectory(text) {
    if (!text) return;
    const mine = ++dirSeq;
    directoryAsked = text;
    directory.hidden = false;
    dirAsk.hidden = true;
    clear(dirGrid);
    dirStatus.textContent = 'Searching the podcast directory…';
    try {
      const res = await searchDirectory(text);
      if (mine !== dirSeq) return;
      const list = Array.isArray(res.results) ? res.results : [];
      dirStatus.textContent = list.length ? `${plural(list.length, 'show')} in the podcast directory`
        : `The podcast directory has nothing for “${text}”.`;
      dirGrid.append(...list.map(directoryCard));
    } catch (e) {
      if (mine !== dirSeq) return;
      dirStatus.textContent = '';
      dirGrid.append(h('li', { class: 'muted' }, errorBox(e.message, () => searchTheDirectory(text))));
    }
  }

  const chip = (label, value) => h('button', { type: 'button', class: 'chip',
    'aria-pressed': String(activeCat === value), onclick: () => {
      activeCat = value;
      input.value = '';
      seq += 1;
      offerDirectory('');
      markChips(false);
      filterByCat();
    }, dataset: { cat: value } }, label);
  chips.append(chip('All', ''), ...cats.map((c) => chip(c, c)));

  root.append(
    h('header', { class: 'view-head' }, h('h1', { text: 'Discover' }),
      h('button', { type: 'button', class: 'btn', onclick: () => go('library', 'add') }, icon('plus'),
        h('span', { text: 'Add by address' }))),
    h('label', { class: 'search-box', for: 'discover-search' }, icon('search'),
      h('span', { class: 'sr-only', text: 'Search podcasts' }), input),
    chips, status, grid, bibles, directory);
  if (!podcasts.length) {
    status.textContent = 'The catalogue is empty. Add a podcast by its feed address in Library.';
  } else filterByCat();
  const off = store.onChange((s) => { if (s === 'subscriptions' || s === '*') refreshButtons(directory); });
  return () => {
    seq += 1;
    dirSeq += 1;
    off();
  };
}

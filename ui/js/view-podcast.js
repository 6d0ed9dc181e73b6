// A podcast's page: the feed fetched through the engine and parsed here, with subscribe,
// play, queue, save-offline and the sanitised show notes of every episode.
import { api } from './api.js';
import * as store from './state.js';
import { h, clear, artImg, errorBox, spinner, fmtDate, fmtTime, icon, iconButton, button } from './dom.js';
import { parseFeed } from './feed-parser.js';
import { sanitizeHtml } from './sanitize.js';
import { player } from './player.js';
import * as queue from './queue.js';
import * as downloads from './downloads.js';
import * as subs from './subscriptions.js';
import { backTarget } from './router.js';
import { enhanceNotes } from './show-notes.js';

const PAGE = 60;

export function episodeItem(ep, podcast) {
  return { id: ep.id, title: ep.title, subtitle: podcast.name || podcast.title || '',
    audioUrl: ep.audioUrl, audioType: ep.audioType, artwork: ep.image || podcast.artwork || '',
    feedUrl: podcast.feedUrl, duration: ep.duration, kind: 'episode',
    chapters: ep.chapters, chaptersUrl: ep.chaptersUrl, transcripts: ep.transcripts };
}

function progressText(id, duration) {
  const p = store.get('progress', {})[id];
  if (!p) return '';
  if (p.done) return 'Played';
  if (p.pos > 1) return `Resume at ${fmtTime(p.pos)}${duration ? ` of ${fmtTime(duration)}` : ''}`;
  return '';
}

function episodeRow(ep, podcast) {
  const item = episodeItem(ep, podcast);
  const offline = () => downloads.savedEntry(ep.id);
  const meta = h('p', { class: 'ep-meta' });
  const saveBtn = h('button', { type: 'button', class: 'btn small' });
  const paintState = () => {
    const parts = [fmtDate(ep.published), ep.duration ? fmtTime(ep.duration) : '',
      offline() ? 'Saved offline' : '', progressText(ep.id, ep.duration)].filter(Boolean);
    meta.textContent = parts.join(' · ');
    clear(saveBtn);
    if (downloads.isSaving(ep.id)) {
      saveBtn.disabled = true;
      saveBtn.append(h('span', { class: 'spin small' }), h('span', { text: 'Saving…' }));
    } else if (offline()) {
      saveBtn.disabled = true;
      saveBtn.append(icon('check'), h('span', { text: 'Offline' }));
    } else {
      saveBtn.disabled = !ep.audioUrl;
      saveBtn.append(icon('download'), h('span', { text: 'Save offline' }));
    }
    saveBtn.setAttribute('aria-label', `Save offline: ${ep.title}`);
  };
  saveBtn.addEventListener('click', () => downloads.saveOffline(item));
  paintState();

  let notesLoaded = false;
  const notes = h('div', { class: 'notes' });
  const details = h('details', { class: 'ep-notes' }, h('summary', { text: 'Show notes' }), notes);
  details.addEventListener('toggle', () => {
    if (!details.open || notesLoaded) return;
    notesLoaded = true;
    if (ep.notesHtml) notes.append(sanitizeHtml(ep.notesHtml));
    else notes.append(h('p', { text: ep.summary || 'No notes for this episode.' }));
    enhanceNotes(notes, item);
  });

  const li = h('li', { class: 'episode', dataset: { id: ep.id } },
    h('div', { class: 'ep-main' },
      h('h3', { class: 'ep-title', text: ep.title }), meta,
      ep.summary ? h('p', { class: 'ep-summary', text: ep.summary.slice(0, 220) }) : null, details),
    h('div', { class: 'ep-actions' },
      h('button', { type: 'button', class: 'btn primary small play-ep', disabled: !ep.audioUrl,
        'aria-label': `Play ${ep.title}`, onclick: () => player.load(item) }, icon('play'), h('span', { text: 'Play' })),
      iconButton('list', `Add to queue: ${ep.title}`, () => queue.add(item), { class: 'icon-btn add-queue' }),
      iconButton('step-forward', `Play next: ${ep.title}`, () => queue.playNext(item)),
      saveBtn));
  li.paintState = paintState;
  return li;
}

// Catalogue entries without cover art learn it from their feed, so the grid shows it next time.
function rememberArtwork(feedUrl, artwork) {
  const key = feedUrl.trim().toLowerCase();
  const catalog = store.get('catalog', {});
  const list = Array.isArray(catalog.podcasts) ? catalog.podcasts : [];
  const i = list.findIndex((p) => String(p.feedUrl || '').trim().toLowerCase() === key && !p.artwork);
  if (i < 0) return;
  const podcasts = list.slice();
  podcasts[i] = { ...podcasts[i], artwork };
  store.change('catalog', [{ op: 'set', key: 'podcasts', value: podcasts }]);
}

export function renderPodcast(root, feedUrl) {
  const known = store.findPodcast(feedUrl) || { name: '', feedUrl };
  const podcast = { ...known, feedUrl };
  let alive = true;
  let rows = [];

  const subBtn = h('button', { type: 'button', class: 'btn primary', id: 'subscribe-btn' });
  const paintSub = () => {
    const on = store.isSubscribed(feedUrl);
    clear(subBtn).append(icon(on ? 'check' : 'plus'), h('span', { text: on ? 'Subscribed' : 'Subscribe' }));
    subBtn.setAttribute('aria-pressed', String(on));
  };
  subBtn.addEventListener('click', () => (store.isSubscribed(feedUrl)
    ? subs.unsubscribe(feedUrl) : subs.subscribe(podcast)));
  paintSub();

  const title = h('h1', { text: podcast.name || 'Podcast' });
  const byline = h('p', { class: 'muted', text: podcast.artist || '' });
  const desc = h('p', { class: 'pod-desc', text: podcast.desc || '' });
  const cover = artImg(podcast.artwork, '', 'art pod-cover');
  const body = h('div', { class: 'pod-body' }, spinner('Loading episodes…'));
  root.append(
    h('a', { href: backTarget().href, class: 'back-link' }, icon('chevron-left'), h('span', { text: backTarget().label })),
    h('header', { class: 'pod-head' }, cover,
      h('div', { class: 'pod-info' }, title, byline, desc, h('div', { class: 'row' }, subBtn))),
    body);

  const load = async () => {
    clear(body).append(spinner('Loading episodes…'));
    try {
      const text = await api.fetchFeed(feedUrl);
      const feed = parseFeed(text, { feedUrl });
      if (!alive) return;
      podcast.name = podcast.name || feed.title;
      podcast.artist = podcast.artist || feed.author;
      podcast.artwork = podcast.artwork || feed.artwork;
      podcast.title = feed.title;
      title.textContent = podcast.name || feed.title || 'Podcast';
      document.title = `${title.textContent} · Quarlo Pod`;
      byline.textContent = podcast.artist || '';
      if (!podcast.desc && feed.description) desc.textContent = feed.description.replace(/<[^>]*>/g, '').slice(0, 400);
      if (!known.artwork && feed.artwork) {
        cover.replaceWith(artImg(feed.artwork, '', 'art pod-cover'));
        rememberArtwork(feedUrl, feed.artwork);
      }
      showEpisodes(feed);
    } catch (e) {
      if (!alive) return;
      clear(body).append(errorBox(e.message, load));
    }
  };

  const showEpisodes = (feed) => {
    clear(body);
    if (!feed.episodes.length) {
      body.append(h('p', { class: 'muted', text: 'This feed has no episodes yet.' }));
      return;
    }
    const list = h('ol', { class: 'episodes', 'aria-label': 'Episodes' });
    let shown = 0;
    const more = button('Show more episodes', () => page());
    const page = () => {
      const slice = feed.episodes.slice(shown, shown + PAGE).map((ep) => episodeRow(ep, podcast));
      rows.push(...slice);
      list.append(...slice);
      shown += slice.length;
      more.hidden = shown >= feed.episodes.length;
    };
    body.append(h('h2', { text: `${feed.episodes.length} episodes` }), list, more);
    page();
  };

  const off = store.onChange((section) => {
    if (section === 'subscriptions' || section === '*') paintSub();
    if (['downloads', 'progress', '*'].includes(section)) rows.forEach((r) => r.paintState());
  });
  const onDl = () => rows.forEach((r) => r.paintState());
  window.addEventListener('quarlo-downloads', onDl);
  load();
  return () => {
    alive = false;
    off();
    window.removeEventListener('quarlo-downloads', onDl);
    rows = [];
  };
}

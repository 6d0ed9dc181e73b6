// A podcast's page: the feed (kept parsed for the session, read through the engine's offline
// copy for subscriptions) with subscribe, refresh, auto-download, and the episode list sorted
// and filtered as the listener asks, drawn a page at a time as it scrolls into view.
import * as store from '../core/state.js';
import { h, clear, artImg, errorBox, spinner, icon, button } from '../core/dom.js';
import * as downloads from './downloads.js';
import * as subs from './subscriptions.js';
import { backTarget } from '../core/router.js';
import { loadFeed, cachedFeed, offlineNote } from './feed-cache.js';
import { rememberCover } from './catalog-covers.js';
import { tookFeed } from './feed-refresh.js';
import { KEEP_CHOICES, keepLastOf, afterRefresh } from './auto-download.js';
import { episodeItem, episodeRow, followRowState } from './episode-row.js';
import { isPlayed, markPlayedWithUndo, thisAndOlder } from './episodes.js';
import { queueAll } from './queue-all.js';

export { episodeItem } from './episode-row.js';

const PAGE = 40;

function autoDownloadBox(feedUrl, feedOf) {
  const box = h('div', { class: 'auto-dl', id: 'auto-download' });
  const paint = () => {
    const sub = subs.find(feedUrl);
    clear(box);
    if (!sub) return;
    const on = h('input', { type: 'checkbox', id: 'auto-dl-on', checked: !!sub.autoDownload });
    const keep = h('select', { id: 'auto-dl-keep', 'aria-label': 'Episodes to keep' },
      KEEP_CHOICES.map((n) => h('option', { value: n, selected: n === keepLastOf(sub) }, `Keep the last ${n}`)));
    keep.disabled = !sub.autoDownload;
    const save = async () => {
      await subs.update(feedUrl, { autoDownload: on.checked, keepLast: Number(keep.value) });
      const feed = feedOf();
      if (on.checked && feed) afterRefresh(subs.find(feedUrl), feed);
    };
    on.addEventListener('change', save);
    keep.addEventListener('change', save);
    box.append(h('div', { class: 'field check' }, on, h('label', { for: 'auto-dl-on', text: 'Download new episodes' })), keep);
  };
  paint();
  return { box, paint };
}

export function renderPodcast(root, feedUrl) {
  const known = store.findPodcast(feedUrl) || { name: '', feedUrl };
  const podcast = { ...known, feedUrl };
  let alive = true;
  let rows = [];
  let feed = null;
  let view = { sort: 'newest', filter: 'all' };

  const subBtn = h('button', { type: 'button', class: 'btn primary', id: 'subscribe-btn' });
  const paintSub = () => {
    const on = store.isSubscribed(feedUrl);
    clear(subBtn).append(icon(on ? 'check' : 'plus'), h('span', { text: on ? 'Subscribed' : 'Subscribe' }));
    subBtn.setAttribute('aria-pressed', String(on));
  };
  subBtn.addEventListener('click', () => (store.isSubscribed(feedUrl)
    ? subs.unsubscribe(feedUrl) : subs.subscribe(podcast)));
  paintSub();
  const refreshBtn = button('Refresh', () => load(true), { iconName: 'refresh', id: 'podcast-refresh' });
  const auto = autoDownloadBox(feedUrl, () => feed);

  const title = h('h1', { text: podcast.name || 'Podcast' });
  const byline = h('p', { class: 'muted', text: podcast.artist || '' });
  const desc = h('p', { class: 'pod-desc', text: podcast.desc || '' });
  let cover = artImg(podcast.artwork, '', 'art pod-cover');
  const offlineBox = h('p', { class: 'offline-note', id: 'offline-note', role: 'status', hidden: true });
  const body = h('div', { class: 'pod-body' }, spinner('Loading episodes…'));
  root.append(
    h('a', { href: backTarget().href, class: 'back-link' }, icon('chevron-left'), h('span', { text: backTarget().label })),
    h('header', { class: 'pod-head' }, cover,
      h('div', { class: 'pod-info' }, title, byline, desc, h('div', { class: 'row wrap' }, subBtn, refreshBtn), auto.box)),
    offlineBox, body);

  const showFeed = (entry) => {
    feed = entry.feed;
    podcast.name = feed.title || podcast.name;
    podcast.artist = feed.author || podcast.artist;
    podcast.title = feed.title;
    title.textContent = podcast.name || 'Podcast';
    document.title = `${title.textContent} · Quarlo Pod`;
    byline.textContent = podcast.artist || '';
    if (!podcast.desc && feed.description) desc.textContent = feed.description.replace(/<[^>]*>/g, '').slice(0, 400);
    if (feed.artwork && feed.artwork !== podcast.artwork) {
      podcast.artwork = feed.artwork;
      const next = artImg(feed.artwork, '', 'art pod-cover');
      cover.replaceWith(next);
      cover = next;
      rememberCover(feedUrl, feed.artwork);
    }
    offlineBox.hidden = !entry.offlineAt;
    offlineBox.textContent = entry.offlineAt ? `${offlineNote(entry.offlineAt)}. Downloaded episodes still play.` : '';
    showEpisodes();
  };

  // The page needs the whole feed; a summary kept by the refresh shows the podcast and its
  // newest episodes while the rest loads.
  async function load(force = false) {
    const have = cachedFeed(feedUrl);
    if (have && have.full && !force) {
      showFeed(have);
      return;
    }
    if (have && !feed) showFeed(have);
    else if (!have) clear(body).append(spinner('Loading episodes…'));
    refreshBtn.disabled = true;
    try {
      const subscribed = store.isSubscribed(feedUrl);
      const entry = await loadFeed(feedUrl, { force, keepCopy: subscribed, full: true });
      // A subscription's refresh also updates its record and runs its auto-download.
      if (force && subscribed) await tookFeed(subs.find(feedUrl), entry.feed);
      if (alive) showFeed(entry);
    } catch (e) {
      if (!alive) return;
      if (!cachedFeed(feedUrl)) {
        clear(body).append(errorBox(e.message, () => load(true)));
      } else {
        offlineBox.hidden = false;
        offlineBox.textContent = e.message;
      }
    } finally {
      refreshBtn.disabled = false;
    }
  }

  const chosen = () => {
    let list = feed.episodes;
    if (view.filter === 'unplayed') list = list.filter((ep) => !isPlayed(ep.id));
    else if (view.filter === 'downloaded') list = list.filter((ep) => downloads.savedEntry(ep.id));
    const dir = view.sort === 'oldest' ? 1 : -1;
    return list.slice().sort((a, b) => ((a.published || 0) - (b.published || 0)) * dir);
  };

  let observer = null;
  const showEpisodes = () => {
    if (observer) observer.disconnect();
    clear(body);
    rows = [];
    if (!feed.episodes.length) {
      body.append(h('p', { class: 'muted', text: 'This feed has no episodes yet.' }));
      return;
    }
    const sort = h('select', { id: 'episode-sort', 'aria-label': 'Sort episodes' },
      h('option', { value: 'newest', selected: view.sort === 'newest' }, 'Newest first'),
      h('option', { value: 'oldest', selected: view.sort === 'oldest' }, 'Oldest first'));
    const filter = h('select', { id: 'episode-filter', 'aria-label': 'Show episodes' },
      h('option', { value: 'all', selected: view.filter === 'all' }, 'All episodes'),
      h('option', { value: 'unplayed', selected: view.filter === 'unplayed' }, 'Unplayed'),
      h('option', { value: 'downloaded', selected: view.filter === 'downloaded' }, 'Downloaded'));
    sort.addEventListener('change', () => { view = { ...view, sort: sort.value }; showEpisodes(); });
    filter.addEventListener('change', () => { view = { ...view, filter: filter.value }; showEpisodes(); });
    const picked = chosen();
    const list = h('ol', { class: 'episodes', id: 'episode-list', 'aria-label': 'Episodes' });
    let shown = 0;
    const more = button('Show more episodes', () => page(), { id: 'more-episodes' });
    const sentinel = h('div', { class: 'list-sentinel', 'aria-hidden': 'true' });
    const olderPlayed = (ep) => markPlayedWithUndo(thisAndOlder(feed.episodes, ep), true);
    const queueBtn = button('Queue all', () => queueAll(picked.map((ep) => episodeItem(ep, podcast))),
      { iconName: 'list', kind: 'small', id: 'queue-all' });
    const page = () => {
      const slice = picked.slice(shown, shown + PAGE).map((ep) => episodeRow(ep, podcast, { olderPlayed }));
      rows.push(...slice);
      list.append(...slice);
      shown += slice.length;
      more.hidden = shown >= picked.length;
    };
    const total = feed.episodeCount ?? feed.episodes.length;
    const count = `${total} episode${total === 1 ? '' : 's'}`
      + (view.filter === 'all' ? '' : ` · ${picked.length} shown`);
    body.append(h('div', { class: 'episode-tools' }, h('h2', { id: 'episode-count', text: count }),
      h('div', { class: 'row wrap' }, sort, filter, picked.length ? queueBtn : null)),
    picked.length ? list : h('p', { class: 'muted', id: 'episodes-empty',
      text: view.filter === 'unplayed' ? 'Every episode is played.' : 'No downloaded episodes of this podcast.' }),
    more, sentinel);
    page();
    // Further pages are drawn as the end of the list comes near.
    observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting) && shown < picked.length) page();
    }, { rootMargin: '600px' });
    observer.observe(sentinel);
  };

  const stopRows = followRowState(() => rows);
  const off = store.onChange((section) => {
    if (section === 'subscriptions' || section === '*') {
      paintSub();
      auto.paint();
    }
  });
  const onFeed = (e) => {
    if (String(e.detail.feedUrl).trim().toLowerCase() === feedUrl.trim().toLowerCase() && feed) {
      const entry = cachedFeed(feedUrl);
      if (entry && entry.feed !== feed) showFeed(entry);
    }
  };
  window.addEventListener('quarlo-feed', onFeed);
  load();
  return () => {
    alive = false;
    off();
    stopRows();
    if (observer) observer.disconnect();
    window.removeEventListener('quarlo-feed', onFeed);
    rows = [];
  };
}

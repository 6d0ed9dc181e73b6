// Library: the "New" inbox across subscriptions, the subscriptions (refreshed on start, on the
// chosen interval and by the refresh button or a pull down on a phone), subscribing by feed
// address, OPML import and export, bookmarks and the listening history.
import { api } from '../core/api.js';
import * as store from '../core/state.js';
import { h, clear, icon, iconButton, button, fmtTime, notify, notifyError, errorBox } from '../core/dom.js';
import { parseFeed } from './feed-parser.js';
import { toOpml, readOpml, importMessage } from './opml.js';
import * as subs from './subscriptions.js';
import { player } from '../player/player.js';
import { go } from '../core/router.js';
import { inboxSection } from './view-inbox.js';
import { subscriptionCard } from './subscription-card.js';
import { refreshAll, refreshStatus, loadNew, problemsText } from './feed-refresh.js';
import { installPullToRefresh } from '../core/pull-refresh.js';
import { whenText } from './episodes.js';

function addByAddress() {
  const input = h('input', { type: 'url', id: 'feed-address', required: true, inputmode: 'url',
    placeholder: 'https://example.org/feed.xml' });
  const status = h('div', { class: 'form-status', 'aria-live': 'polite' });
  const submit = h('button', { type: 'submit', class: 'btn primary' }, icon('rss'), h('span', { text: 'Subscribe' }));
  const form = h('form', { class: 'inline-form', id: 'add-feed-form' },
    h('label', { for: 'feed-address', text: 'Feed address' }), h('div', { class: 'row' }, input, submit), status);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const url = input.value.trim();
    clear(status);
    if (!/^https?:\/\//i.test(url)) {
      status.append(errorBox('Please enter a web address starting with http:// or https://.'));
      return;
    }
    submit.disabled = true;
    status.textContent = 'Checking the feed…';
    try {
      // Read the feed first so a wrong address is caught before it is saved.
      const feed = parseFeed(await api.fetchFeed(url), { feedUrl: url });
      await subs.subscribe({ feedUrl: url, name: feed.title || url, artist: feed.author,
        artwork: feed.artwork, desc: (feed.description || '').replace(/<[^>]*>/g, '').slice(0, 300) });
      input.value = '';
      clear(status);
      go('podcast', url);
    } catch (e) {
      clear(status).append(errorBox(e.message));
    } finally {
      submit.disabled = false;
    }
  });
  return form;
}

function opmlTools() {
  const file = h('input', { type: 'file', id: 'opml-file', accept: '.opml,.xml,text/xml,application/xml',
    class: 'sr-only' });
  file.addEventListener('change', async () => {
    const f = file.files && file.files[0];
    if (!f) return;
    try {
      // The bytes, not f.text(): the file's own encoding decides how they read.
      const report = readOpml(new Uint8Array(await f.arrayBuffer()));
      const before = new Set(subs.all().map((p) => p.feedUrl.trim().toLowerCase()));
      const added = await subs.addMany(report.feeds);
      notify(importMessage(report, added));
      // The new subscriptions load at once; their titles and artwork fill in as they come.
      loadNew(subs.all().filter((p) => !before.has(p.feedUrl.trim().toLowerCase())));
    } catch (e) {
      notifyError(e);
    }
    file.value = '';
  });
  const exportOpml = () => {
    const text = toOpml(subs.all());
    const url = URL.createObjectURL(new Blob([text], { type: 'text/x-opml' }));
    const a = h('a', { href: url, download: 'quarlo-subscriptions.opml' });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 5000);
  };
  return h('div', { class: 'row wrap' },
    button('Export OPML', exportOpml, { iconName: 'upload', id: 'opml-export' }),
    h('label', { class: 'btn', for: 'opml-file', id: 'opml-import-label', tabindex: '0',
      onkeydown: (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); file.click(); } } },
    icon('download'), h('span', { text: 'Import OPML' })), file);
}

function bookmarkList() {
  const list = store.get('bookmarks', []);
  if (!list.length) return h('p', { class: 'muted', text: 'No bookmarks yet. Press the bookmark button while listening.' });
  return h('ul', { class: 'plain-list' }, list.map((b) => h('li', { class: 'list-row' },
    h('div', { class: 'grow' }, h('strong', { text: b.title }),
      h('span', { class: 'muted', text: ` at ${fmtTime(b.pos)}` }), b.note ? h('p', { text: b.note }) : null),
    iconButton('play', `Play from bookmark: ${b.title} at ${fmtTime(b.pos)}`,
      () => b.item && player.load(b.item, { startAt: b.pos })),
    iconButton('trash', `Delete bookmark: ${b.title}`, () => store.change('bookmarks', [{ op: 'remove', id: b.id }])))));
}

function historyList() {
  const list = store.get('history', []).slice(0, 30);
  if (!list.length) return h('p', { class: 'muted', text: 'Nothing played yet.' });
  return h('ul', { class: 'plain-list' }, list.map((it) => h('li', { class: 'list-row' },
    h('div', { class: 'grow' }, h('strong', { text: it.title }), h('span', { class: 'muted', text: ` · ${it.subtitle || ''}` }),
      h('span', { class: 'muted', text: ` · ${new Date(it.playedAt).toLocaleString()}` })),
    iconButton('play', `Play again: ${it.title}`, () => player.load(it)))));
}

function refreshLine() {
  const text = h('span', { class: 'muted', id: 'refresh-status', role: 'status' });
  const btn = button('Refresh', () => refreshAll(), { iconName: 'refresh', id: 'refresh-all' });
  const paint = () => {
    const st = refreshStatus();
    btn.disabled = st.running;
    btn.classList.toggle('busy', st.running);
    if (st.running) {
      text.textContent = st.kind === 'load' ? `Loading ${st.done} of ${st.total}…`
        : `Checking ${st.done} of ${st.total} feeds…`;
    } else if (st.lastAt && subs.all().length) {
      const problems = problemsText(st);
      text.textContent = `Checked ${whenText(st.lastAt).toLowerCase()}${problems ? `. ${problems}` : ''}`;
    } else text.textContent = '';
  };
  window.addEventListener('quarlo-refresh', paint);
  const off = store.onChange((s) => { if (s === 'subscriptions' || s === '*') paint(); });
  paint();
  return { el: h('div', { class: 'row wrap refresh-line' }, btn, text),
    stop: () => { window.removeEventListener('quarlo-refresh', paint); off(); } };
}

// "#/library/add" (Discover's "Add by address") brings the address field into view, focused.
function showAddField(root) {
  setTimeout(() => {
    const input = root.querySelector('#feed-address');
    if (!input || !input.isConnected) return;
    input.scrollIntoView({ block: 'center' });
    input.focus({ preventScroll: true });
  }, 0);
}

export function renderLibrary(root, param) {
  const grid = h('ul', { class: 'grid', id: 'subscription-grid', 'aria-label': 'Subscriptions' });
  const marks = h('div');
  const hist = h('div');
  const inbox = inboxSection();
  const refresh = refreshLine();
  let frame = 0;
  // Tiles are kept by what they show, so a change to one subscription redraws one tile and
  // the others keep their loaded pictures.
  let tiles = new Map();
  const paint = () => {
    frame = 0;
    const all = subs.all();
    const counts = inbox.counts();
    const next = new Map();
    const cards = all.map((p) => {
      const n = counts.get(p.feedUrl) || 0;
      const sig = JSON.stringify([p.feedUrl, p.name, p.artist, p.cat, p.artwork, n]);
      const card = (tiles.get(sig) || []).shift() || subscriptionCard(p, n);
      if (!next.has(sig)) next.set(sig, []);
      next.get(sig).push(card);
      return card;
    });
    tiles = next;
    // Only tiles that changed are put in place: re-placing all 500 on every feed a refresh
    // brings would lay out the whole grid again each time.
    cards.forEach((card, i) => {
      if (grid.children[i] !== card) grid.insertBefore(card, grid.children[i] || null);
    });
    while (grid.children.length > cards.length) grid.lastElementChild.remove();
    if (!all.length) grid.append(h('li', { class: 'muted', text: 'No subscriptions yet. Subscribe from Discover or by address below.' }));
    clear(marks).append(bookmarkList());
    clear(hist).append(historyList());
  };
  // Many changes in a row (a refresh updating every subscription) draw once. A timer, not an
  // animation frame: a page in the background still follows other devices.
  // While a refresh brings feed after feed, at most two draws a second.
  const paintSoon = () => { if (!frame) frame = setTimeout(paint, refreshStatus().running ? 500 : 0); };
  root.append(h('header', { class: 'view-head' }, h('h1', { text: 'Library' }), refresh.el),
    inbox.el,
    h('section', { 'aria-labelledby': 'subs-h' }, h('h2', { id: 'subs-h', text: 'Subscriptions' }), grid),
    h('section', { class: 'panel', 'aria-labelledby': 'add-h' }, h('h2', { id: 'add-h', text: 'Subscribe by address' }),
      addByAddress(), h('h3', { text: 'OPML' }), opmlTools()),
    h('section', { 'aria-labelledby': 'bm-h' }, h('h2', { id: 'bm-h' }, icon('bookmark'), ' Bookmarks'), marks),
    h('section', { 'aria-labelledby': 'hist-h' }, h('h2', { id: 'hist-h' }, icon('history'), ' History'), hist));
  paint();
  const off = store.onChange((s) => { if (['subscriptions', 'bookmarks', 'history', '*'].includes(s)) paintSoon(); });
  const onInbox = () => paintSoon();
  window.addEventListener('quarlo-inbox', onInbox);
  // The end of a refresh draws what it brought at once.
  const onRefresh = () => {
    if (frame && !refreshStatus().running) {
      clearTimeout(frame);
      paint();
    }
  };
  window.addEventListener('quarlo-refresh', onRefresh);
  const stopPull = installPullToRefresh(root, () => refreshAll());
  if (param === 'add') showAddField(root);
  return () => {
    off();
    clearTimeout(frame);
    inbox.stop();
    refresh.stop();
    stopPull();
    window.removeEventListener('quarlo-inbox', onInbox);
    window.removeEventListener('quarlo-refresh', onRefresh);
  };
}

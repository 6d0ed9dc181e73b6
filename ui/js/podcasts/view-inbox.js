// The "New" inbox shown at the top of the Library: unplayed recent episodes of every
// subscription, newest first, with a chip per podcast (its count) to narrow the list, and
// "Mark all played" (with undo). It is drawn again only when its episodes change.
import * as store from '../core/state.js';
import { h, clear, button } from '../core/dom.js';
import * as subs from './subscriptions.js';
import { inboxItems } from './inbox.js';
import { episodeRow, followRowState } from './episode-row.js';
import { markPlayed } from './episodes.js';
import { offerUndo } from '../core/undo.js';
import { refreshStatus } from './feed-refresh.js';

const FIRST = 20;

export function inboxSection() {
  const list = h('ol', { class: 'episodes inbox-list', id: 'inbox-list', 'aria-label': 'New episodes' });
  const chips = h('div', { class: 'chips', role: 'group', 'aria-label': 'New episodes by podcast' });
  const heading = h('h2', { id: 'inbox-h', text: 'New' });
  const empty = h('p', { class: 'muted', id: 'inbox-empty' });
  const more = button('Show more', () => { limit += FIRST * 2; draw(); }, { id: 'inbox-more', kind: 'small' });
  const allPlayed = button('Mark all played', async () => {
    const eps = current.items.filter((it) => !only || it.podcast.feedUrl === only).map((it) => it.ep);
    if (!eps.length) return;
    await markPlayed(eps, true);
    offerUndo(`Marked ${eps.length} episode${eps.length === 1 ? '' : 's'} played.`, () => markPlayed(eps, false));
  }, { iconName: 'check-circle', kind: 'small', id: 'inbox-all-played' });
  let current = { items: [], total: 0, counts: new Map() };
  let signature = '';
  let rows = [];
  let only = '';
  let limit = FIRST;

  function draw() {
    const items = current.items.filter((it) => !only || it.podcast.feedUrl === only);
    heading.textContent = current.total ? `New · ${current.total}` : 'New';
    clear(chips);
    if (current.counts.size > 1) {
      const chip = (label, value) => h('button', { type: 'button', class: 'chip', 'aria-pressed': String(only === value),
        onclick: () => { only = only === value ? '' : value; limit = FIRST; draw(); } }, label);
      chips.append(chip('All', ''), ...subs.all().filter((p) => current.counts.get(p.feedUrl))
        .map((p) => chip(`${p.name || p.feedUrl} (${current.counts.get(p.feedUrl)})`, p.feedUrl)));
    }
    rows = items.slice(0, limit).map((it) => episodeRow(it.ep, it.podcast, { showPodcast: true }));
    clear(list).append(...rows);
    more.hidden = items.length <= limit;
    allPlayed.hidden = !items.length;
    empty.hidden = !!items.length;
    const st = refreshStatus();
    empty.textContent = !subs.all().length ? 'Subscribe to podcasts and their new episodes gather here.'
      : st.running && (!st.lastAt || st.kind === 'load') ? 'Checking your podcasts for new episodes…'
        : 'You are all caught up.';
  }

  // Recomputed on every change that can move an episode in or out; drawn when that happened.
  const update = () => {
    current = inboxItems(subs.all());
    const next = current.items.map((it) => it.ep.id).join('\n') + `|${current.total}|${subs.all().length}`;
    if (next !== signature) {
      signature = next;
      if (only && !current.counts.get(only)) only = '';
      draw();
      window.dispatchEvent(new Event('quarlo-inbox'));
    }
  };
  // At most one look every 150 ms, or every 2 s while a refresh brings feed after feed (the
  // list is drawn again whenever it changed).
  let timer = 0;
  const soon = () => {
    if (!timer) timer = setTimeout(() => { timer = 0; update(); }, refreshStatus().running ? 2000 : 150);
  };
  const off = store.onChange((s) => { if (['progress', 'subscriptions', '*'].includes(s)) soon(); });
  let wasRunning = refreshStatus().running;
  const onRefresh = () => {
    const st = refreshStatus();
    if (wasRunning && !st.running) { // the last feeds of a refresh show at once
      clearTimeout(timer);
      timer = 0;
      update();
    }
    wasRunning = st.running;
    if (!current.items.length) draw();
  };
  window.addEventListener('quarlo-feed', soon);
  window.addEventListener('quarlo-refresh', onRefresh);
  const stopRows = followRowState(() => rows);
  update();
  draw();

  const el = h('section', { class: 'inbox', id: 'inbox', 'aria-labelledby': 'inbox-h' },
    h('div', { class: 'section-head' }, heading, allPlayed), chips, empty, list, more);
  return {
    el,
    counts: () => current.counts,
    stop() {
      clearTimeout(timer);
      off();
      stopRows();
      window.removeEventListener('quarlo-feed', soon);
      window.removeEventListener('quarlo-refresh', onRefresh);
    },
  };
}

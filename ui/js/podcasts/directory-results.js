// Discover's shows from the public podcast directory: a card per show with its artwork, who
// makes it, how many episodes it has, and one tap to subscribe (or open it first).
import { h, artImg, icon, notifyError } from '../core/dom.js';
import * as store from '../core/state.js';
import { subscribe } from './subscriptions.js';
import { plural } from './directory.js';

// What a subscription keeps of a directory show.
export function asPodcast(r) {
  return { name: r.title, artist: r.author || '', cat: r.genre || '', desc: '', feedUrl: r.feedUrl,
    artwork: r.artwork || '' };
}

function paint(btn, feedUrl, title) {
  const on = store.isSubscribed(feedUrl);
  btn.replaceChildren(icon(on ? 'check' : 'plus'), h('span', { text: on ? 'Subscribed' : 'Subscribe' }));
  btn.disabled = on;
  btn.setAttribute('aria-label', on ? `Subscribed to ${title}` : `Subscribe to ${title}`);
}

function subscribeButton(r) {
  const btn = h('button', { type: 'button', class: 'btn small primary dir-subscribe', onclick: async () => {
    btn.disabled = true;
    try {
      if (!(await subscribe(asPodcast(r)))) btn.disabled = false;
    } catch (e) {
      btn.disabled = false;
      notifyError(e);
    }
    paint(btn, r.feedUrl, r.title);
  } });
  paint(btn, r.feedUrl, r.title);
  return btn;
}

export function directoryCard(r) {
  const meta = [r.episodes ? plural(r.episodes, 'episode') : '', r.genre].filter(Boolean).join(' · ');
  return h('li', { class: 'card dir-card', dataset: { feed: r.feedUrl } },
    h('a', { href: `#/podcast/${encodeURIComponent(r.feedUrl)}`, class: 'card-link' },
      artImg(r.artwork, ''),
      h('span', { class: 'card-title', text: r.title }),
      h('span', { class: 'card-sub', text: r.author || '' }),
      meta ? h('span', { class: 'card-sub', text: meta }) : null),
    subscribeButton(r));
}

// Keeps the cards' buttons true to the subscriptions as they change (here or on another device).
export function refreshButtons(root) {
  for (const card of root.querySelectorAll('.dir-card')) {
    const btn = card.querySelector('.dir-subscribe');
    if (btn) paint(btn, card.dataset.feed, card.querySelector('.card-title').textContent);
  }
}

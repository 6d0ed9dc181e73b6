// A subscription's tile in the Library: cover, title, author and how many new episodes it has.
import { h, artImg } from '../core/dom.js';

export function subscriptionCard(p, newCount = 0) {
  return h('li', { class: 'card sub-card', dataset: { feed: p.feedUrl } },
    h('a', { href: `#/podcast/${encodeURIComponent(p.feedUrl || '')}`, class: 'card-link',
      'aria-label': `${p.name}${p.artist ? `, by ${p.artist}` : ''}${newCount ? `, ${newCount} new` : ''}` },
    artImg(p.artwork, ''),
    newCount ? h('span', { class: 'new-badge', 'aria-hidden': 'true', text: newCount > 99 ? '99+' : String(newCount) }) : null,
    h('span', { class: 'card-title', text: p.name || p.feedUrl }),
    h('span', { class: 'card-sub', text: p.artist || p.cat || '' })));
}

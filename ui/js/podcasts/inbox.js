// The "New" inbox: unplayed episodes of every subscription published in the last weeks,
// newest first, from the feeds the refresh keeps, with how many each podcast has.
import { cachedFeed } from './feed-cache.js';
import { isPlayed } from './episodes.js';

export const NEW_FOR_DAYS = 30;
export const INBOX_LIMIT = 150;

// [{ ep, podcast }] newest first, and a Map feedUrl -> count (over the whole inbox).
export function inboxItems(subscriptions, now = Date.now()) {
  const since = now / 1000 - NEW_FOR_DAYS * 86400;
  const items = [];
  const counts = new Map();
  for (const podcast of subscriptions) {
    const entry = cachedFeed(podcast.feedUrl);
    if (!entry) continue;
    for (const ep of entry.feed.episodes) {
      if (!ep.audioUrl || !(ep.published >= since) || isPlayed(ep.id)) continue;
      items.push({ ep, podcast });
      counts.set(podcast.feedUrl, (counts.get(podcast.feedUrl) || 0) + 1);
    }
  }
  items.sort((a, b) => b.ep.published - a.ep.published);
  return { items: items.slice(0, INBOX_LIMIT), total: items.length, counts };
}

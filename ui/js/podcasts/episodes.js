// What the listener has done with episodes, from the "progress" section: played or not,
// marking one or many played or unplayed (one change per episode's own entry, so another
// device's progress is never undone) with an undo, and the relative dates lists show.
import * as store from '../core/state.js';
import { offerUndo } from '../core/undo.js';
import { engineNow } from '../player/this-device.js';

export function progressOf(id) {
  return store.get('progress', {})[id] || null;
}

export function isPlayed(id) {
  const p = progressOf(id);
  return !!(p && p.done);
}

// Marks the episodes played (or unplayed: their entry goes, so they start from the top).
// Episodes already in that state send nothing. Resolves true once stored.
// A played mark carries the moment it was made ("updatedAt", in the engine's time), so it
// stands against an older position another device still sends, as a position does.
export function markPlayed(episodes, played = true) {
  const ops = [];
  const now = engineNow();
  for (const ep of episodes) {
    if (!ep || !ep.id || isPlayed(ep.id) === played) continue;
    ops.push(played
      ? { op: 'set', key: ep.id, value: { pos: 0, dur: Math.floor(Number(ep.duration) || 0), at: now,
        updatedAt: now, title: ep.title || '', done: true } }
      : { op: 'set', key: ep.id, value: null });
  }
  if (!ops.length) return Promise.resolve(true);
  return store.change('progress', ops);
}

// Marks the episodes played (or unplayed) and offers to take it back. Undo puts each
// episode's earlier entry back (a resume position comes back too), but only where the
// entry is still the one this device wrote: a change another device made since stands.
export async function markPlayedWithUndo(episodes, played = true) {
  const changed = episodes.filter((ep) => ep && ep.id && isPlayed(ep.id) !== played);
  if (!changed.length) return false;
  const before = new Map(changed.map((ep) => [ep.id, progressOf(ep.id)]));
  const stored = await markPlayed(changed, played);
  if (!stored) return false;
  const written = new Map(changed.map((ep) => [ep.id, progressOf(ep.id)]));
  const one = changed.length === 1 ? `“${changed[0].title || 'Episode'}”` : `${changed.length} episodes`;
  return offerUndo(`Marked ${one} ${played ? 'played' : 'unplayed'}.`, () => {
    const ops = [];
    for (const [id, value] of before) {
      if (JSON.stringify(progressOf(id)) !== JSON.stringify(written.get(id))) continue;
      // The earlier entry comes back as the newest word on it.
      ops.push({ op: 'set', key: id, value: value ? { ...structuredClone(value), updatedAt: engineNow() } : null });
    }
    return ops.length ? store.change('progress', ops) : true;
  });
}

// This episode and every one published before it in the list.
export function thisAndOlder(episodes, ep) {
  const at = Number(ep.published) || 0;
  return episodes.filter((e) => e === ep || (Number(e.published) || 0) < at);
}

const DAY = 86400000;

// A date in the listener's words: "Today 09:12", "Yesterday", "3 days ago", then the date.
export function whenText(ms, now = Date.now()) {
  if (!ms || !Number.isFinite(ms)) return '';
  const d = new Date(ms);
  const startOfToday = new Date(now);
  startOfToday.setHours(0, 0, 0, 0);
  const days = Math.floor((startOfToday.getTime() - new Date(d).setHours(0, 0, 0, 0)) / DAY);
  const time = d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  if (days <= 0) return `Today ${time}`;
  if (days === 1) return `Yesterday ${time}`;
  if (days < 7) return `${days} days ago`;
  const sameYear = d.getFullYear() === new Date(now).getFullYear();
  return d.toLocaleDateString(undefined, sameYear ? { month: 'short', day: 'numeric' }
    : { year: 'numeric', month: 'short', day: 'numeric' });
}

// Show notes made playable: times written in the notes ("at 12:34 we talk about…") become
// buttons that seek there when the episode is the one loaded, or start it there otherwise.
import { h } from '../core/dom.js';
import { player } from './player.js';
import { findTimestamps } from './timed-text.js';

const SKIP = new Set(['A', 'BUTTON', 'CODE', 'PRE', 'SCRIPT', 'STYLE', 'TEXTAREA']);

export function enhanceNotes(root, item) {
  if (!root || !item || !(item.audioUrl || item.playUrl)) return;
  const max = Number(item.duration) || 0;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      for (let el = node.parentElement; el && el !== root; el = el.parentElement) {
        if (SKIP.has(el.tagName)) return NodeFilter.FILTER_REJECT;
      }
      return /\d:\d\d/.test(node.data) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP;
    },
  });
  const nodes = [];
  while (walker.nextNode()) nodes.push(walker.currentNode);
  for (const node of nodes) {
    const found = findTimestamps(node.data, max);
    if (!found.length) continue;
    const parts = [];
    let at = 0;
    for (const { index, length, secs } of found) {
      if (index > at) parts.push(node.data.slice(at, index));
      const label = node.data.slice(index, index + length);
      parts.push(h('button', { type: 'button', class: 'ts-link', dataset: { secs: String(secs) },
        'aria-label': `Play from ${label}`, onclick: () => player.playAt(item, secs) }, label));
      at = index + length;
    }
    if (at < node.data.length) parts.push(node.data.slice(at));
    node.replaceWith(...parts);
  }
}

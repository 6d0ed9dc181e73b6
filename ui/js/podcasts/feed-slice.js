// A feed's text cut down to what a summary reads: every item (RSS) or entry (Atom) but the
// ones a summary keeps is left out before the text is parsed, so a refresh of hundreds of
// long feeds builds small documents. Everything around and between the items stays as it
// is (namespaces, xml:base, channel elements after the items). The cut is only made where
// the text is plainly shaped: when an item could hide inside CDATA or a comment, or the
// count of openings and closings disagrees, the whole text is returned. No state.
import { parseDate } from './feed-parser.js';

const DATE = /<(?:pubDate|dc:date|published|updated)(?:\s[^>]*)?>\s*([^<]*?)\s*<\//;

// { text, total }: the text keeping the `newest` items by date and any published since
// `since` (Unix seconds), at most `most`; total counts every item. Null when nothing
// would be left out or the text is not plain enough to cut.
export function sliceFeed(text, { newest, since, most }) {
  const tag = /<item[\s>]/.test(text) ? 'item' : /<entry[\s>]/.test(text) ? 'entry' : '';
  if (!tag || /<!\[CDATA\[[\s\S]*?<(?:item|entry)[\s>]/.test(text) || /<!--[\s\S]*?<(?:item|entry)[\s>]/.test(text)) {
    return null;
  }
  const open = new RegExp(`<${tag}[\\s>]`, 'g');
  const close = `</${tag}>`;
  const spans = [];
  let at = 0;
  for (;;) {
    open.lastIndex = at;
    const m = open.exec(text);
    if (!m) break;
    const end = text.indexOf(close, m.index);
    if (end < 0) return null;
    const next = new RegExp(`<${tag}[\\s>]`, 'g');
    next.lastIndex = m.index + 1;
    const inner = next.exec(text);
    if (inner && inner.index < end) return null; // nested or unclosed: not plain
    spans.push([m.index, end + close.length]);
    at = end + close.length;
  }
  if (spans.length <= newest) return null;
  const dated = spans.map(([from, to], i) => {
    const d = DATE.exec(text.slice(from, to));
    return [d ? parseDate(d[1]) : 0, i];
  });
  dated.sort((a, b) => b[0] - a[0] || a[1] - b[1]);
  const keep = new Set(dated.filter(([when], rank) => rank < newest || when >= since).slice(0, most).map(([, i]) => i));
  let out = text.slice(0, spans[0][0]);
  spans.forEach(([from, to], i) => {
    if (keep.has(i)) out += text.slice(from, to);
    out += text.slice(to, i + 1 < spans.length ? spans[i + 1][0] : text.length);
  });
  return { text: out, total: spans.length };
}

// OPML import and export of subscriptions. Import reads the exports of other podcast apps and
// feed readers as they really are: any encoding (bytes decoded by mark and declaration),
// attribute names in any case, HTML entities and bare "&", and, when the file is damaged past
// that, whatever its outlines still say. What it cannot import it counts, with the reason.
import { decodeText } from '../core/text-decode.js';
import { repairXml, parseXmlStrict } from './xml-repair.js';

function escapeXml(s) {
  return String(s ?? '').replace(/[<>&"']/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;',
    '"': '&quot;', "'": '&apos;' }[c]));
}

export function toOpml(subscriptions, title = 'Quarlo Pod subscriptions') {
  const lines = subscriptions
    .filter((p) => p && p.feedUrl)
    .map((p) => `    <outline type="rss" text="${escapeXml(p.name || p.feedUrl)}" ` +
      `title="${escapeXml(p.name || p.feedUrl)}" xmlUrl="${escapeXml(p.feedUrl)}"` +
      (p.artwork ? ` imageUrl="${escapeXml(p.artwork)}"` : '') + ' />');
  return `<?xml version="1.0" encoding="UTF-8"?>\n<opml version="2.0">\n  <head>\n` +
    `    <title>${escapeXml(title)}</title>\n    <dateCreated>${new Date().toUTCString()}</dateCreated>\n` +
    `  </head>\n  <body>\n${lines.join('\n')}\n  </body>\n</opml>\n`;
}

const NOT_OPML = 'That file is not an OPML subscription list.';

// Outline types that point at another list or page rather than a feed.
const LIST_TYPES = new Set(['include', 'link', 'source']);
const FEED_TYPES = new Set(['rss', 'atom']);

// An element's attributes by lower-case name (the first of two spellings wins).
function attributes(el) {
  const out = new Map();
  for (const a of el.attributes) {
    const name = a.localName.toLowerCase();
    if (!out.has(name)) out.set(name, a.value.trim());
  }
  return out;
}

function webAddress(text) {
  if (!/^https?:\/\//i.test(text)) return '';
  try {
    return new URL(text).protocol.startsWith('http') ? text : '';
  } catch {
    return '';
  }
}

// The document and whether it had to be read as damaged.
function parseOpmlDocument(text) {
  const isOpml = (doc) => doc && doc.documentElement.localName.toLowerCase() === 'opml';
  const doc = parseXmlStrict(text) || parseXmlStrict(repairXml(text));
  if (doc) {
    if (!isOpml(doc)) throw new Error(NOT_OPML);
    return { doc, damaged: false };
  }
  // Not XML even after repair (a missing or wrong end tag, a cut-off file): the HTML parser
  // still finds every outline in it. Only for files that say they are OPML.
  if (!/<opml[\s>]/i.test(text)) throw new Error(NOT_OPML);
  return { doc: new DOMParser().parseFromString(text, 'text/html'), damaged: true };
}

// Read an OPML file (its bytes, or text already decoded). Answers
// { feeds: [{ name, feedUrl, artwork }], skipped: { list, address, duplicate }, damaged }:
// the distinct feeds in file order (nested folders included), and how many outlines were
// left out because they point at another list, have no web address of a feed, or repeat one.
export function readOpml(input) {
  const text = typeof input === 'string' ? input : decodeText(input);
  const { doc, damaged } = parseOpmlDocument(text.replace(/^\uFEFF/, ''));
  const skipped = { list: 0, address: 0, duplicate: 0 };
  const seen = new Set();
  const feeds = [];
  for (const o of doc.getElementsByTagName('outline')) {
    const at = attributes(o);
    const type = (at.get('type') || '').toLowerCase();
    if (LIST_TYPES.has(type)) {
      skipped.list += 1;
      continue;
    }
    const raw = at.get('xmlurl') || (FEED_TYPES.has(type) ? at.get('url') || '' : '');
    // A folder (or a note) is not an entry; a leaf that names a feed type or an address is.
    const isFolder = Array.from(o.children).some((c) => c.localName.toLowerCase() === 'outline');
    if (!raw && (isFolder || !(FEED_TYPES.has(type) || at.has('url') || at.has('htmlurl')))) continue;
    const url = webAddress(raw);
    if (!url) {
      skipped.address += 1;
      continue;
    }
    if (seen.has(url.toLowerCase())) {
      skipped.duplicate += 1;
      continue;
    }
    seen.add(url.toLowerCase());
    feeds.push({ name: at.get('text') || at.get('title') || url, feedUrl: url,
      artwork: at.get('imageurl') || '' });
  }
  return { feeds, skipped, damaged };
}

// Feeds listed in an OPML document, each { name, feedUrl, artwork }.
export function fromOpml(input) {
  return readOpml(input).feeds;
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// What an import did, in one sentence or two: the count, what was left out and why.
export function importMessage({ feeds, skipped, damaged }, added) {
  const count = plural(added, 'new subscription', 'new subscriptions');
  let msg = `Imported ${count} from ${feeds.length} in the file.`;
  const reasons = [
    skipped.list && plural(skipped.list, 'link to another list', 'links to other lists'),
    skipped.address && `${skipped.address} without a feed address`,
    skipped.duplicate && `${skipped.duplicate} listed twice`,
  ].filter(Boolean);
  const total = skipped.list + skipped.address + skipped.duplicate;
  if (total) msg += ` Skipped ${total}: ${reasons.join(', ')}.`;
  if (damaged) msg += ' The file is damaged; these are the entries that could still be read.';
  return msg;
}

// Podcast feed parser: RSS 0.9x/1.0/2.0 (with iTunes, content, Media RSS and simple-chapters
// tags), Atom 0.3/1.0 and JSON Feed, turned into one plain feed record. Runs in the browser
// (DOMParser). Real feeds bend the rules, so it reads them as lenient feed readers do: bytes
// in any declared encoding, namespaces written in other spellings or left out, HTML entities
// and bare "&". The parser never renders anything: episode notes come back as raw HTML for
// the sanitiser.
import { decodeText } from '../core/text-decode.js';
import { htmlToText } from '../core/sanitize.js';
import { repairXml, parseXmlStrict } from './xml-repair.js';

const NS = {
  itunes: 'http://www.itunes.com/dtds/podcast-1.0.dtd',
  content: 'http://purl.org/rss/1.0/modules/content/',
  media: 'http://search.yahoo.com/mrss/',
  atom: 'http://www.w3.org/2005/Atom',
  psc: 'http://podlove.org/simple-chapters',
  podcast: 'https://podcastindex.org/namespace/1.0',
  dc: 'http://purl.org/dc/elements/1.1/',
};

// Other spellings of the namespaces above found in real feeds: the old iTunes URI with
// "DTDs" in capitals, https for http, a missing or extra trailing slash, Atom 0.3, and the
// namespaces some RSS versions put their own elements in (read as plain RSS, null).
const NS_ALIASES = [
  [NS.atom, 'http://purl.org/atom/ns#'],
  [NS.podcast, 'https://github.com/Podcastindex-org/podcast-namespace/blob/main/docs/1.0.md'],
  [null, 'http://purl.org/rss/1.0/'],
  [null, 'http://backend.userland.com/rss2'],
  [null, 'http://blogs.law.harvard.edu/tech/rss'],
  [null, 'http://my.netscape.com/rdf/simple/0.9/'],
];

const nsKey = (uri) => uri.trim().toLowerCase().replace(/^https?:\/\//, '').replace(/[/#]+$/, '');
const NS_BY_KEY = new Map([
  ...Object.values(NS).map((uri) => [nsKey(uri), uri]),
  ...NS_ALIASES.map(([uri, alias]) => [nsKey(alias), uri]),
]);
const nsSeen = new Map();

// The namespace a node is in, with known aliases folded into the names the parser uses.
function nsOf(node) {
  const uri = node.namespaceURI;
  if (!uri) return null;
  if (!nsSeen.has(uri)) {
    if (nsSeen.size > 256) nsSeen.clear(); // a feed may declare any number of them
    const key = nsKey(uri);
    nsSeen.set(uri, NS_BY_KEY.has(key) ? NS_BY_KEY.get(key) : uri);
  }
  return nsSeen.get(uri);
}

export class FeedError extends Error {}

// Seconds from "hh:mm:ss", "mm:ss", "ss" or "ss.fff"; 0 when unreadable.
export function parseDuration(text) {
  const t = String(text ?? '').trim();
  if (!t) return 0;
  if (!/^[\d:.]+$/.test(t)) return 0;
  const parts = t.split(':').map((p) => parseFloat(p));
  if (parts.some((p) => Number.isNaN(p))) return 0;
  return Math.floor(parts.reduce((acc, p) => acc * 60 + p, 0));
}

const MONTHS = { jan: 0, feb: 1, mar: 2, apr: 3, may: 4, jun: 5, jul: 6, aug: 7, sep: 8, oct: 9,
  nov: 10, dec: 11 };

// Zone names feeds write, in minutes east of UTC. A name not listed counts as UTC.
const ZONES = {
  ut: 0, utc: 0, gmt: 0, z: 0, wet: 0, est: -300, edt: -240, cst: -360, cdt: -300, mst: -420,
  mdt: -360, pst: -480, pdt: -420, akst: -540, akdt: -480, hst: -600, bst: 60, west: 60, cet: 60,
  cest: 120, wat: 60, eet: 120, eest: 180, cat: 120, sast: 120, eat: 180, msk: 180, hkt: 480,
  sgt: 480, awst: 480, jst: 540, kst: 540, acst: 570, aest: 600, aedt: 660, nzst: 720, nzdt: 780,
};

function zoneOffset(zone) {
  if (!zone) return 0;
  const m = /^([+-])(\d{2}):?(\d{2})?$/.exec(zone);
  if (m) return (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3] || 0));
  return ZONES[zone.toLowerCase()] ?? 0;
}

function utcSeconds(y, mon, d, hh, mm, ss, zone) {
  if (mon < 0 || mon > 11 || d < 1 || d > 31 || hh > 24 || mm > 59 || ss > 60) return NaN;
  return Math.floor(Date.UTC(y, mon, d, hh, mm, ss) / 1000) - zoneOffset(zone) * 60;
}

const ISO_DATE = /^(\d{4})-(\d{1,2})-(\d{1,2})(?:[T\s]+(\d{1,2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)?)?\s*(Z|[A-Z]{2,4}|[+-]\d{2}(?::?\d{2})?)?$/i;
const RFC_DATE = /^(?:[A-Za-z]+\.?,?\s*)?(\d{1,2})[\s-]+([A-Za-z]{3,9})\.?[\s-]+(\d{2}|\d{4})(?:\s+(\d{1,2}):(\d{2})(?::(\d{2}))?)?\s*([A-Za-z]{1,5}|[+-]\d{2}:?\d{2})?$/;

// Unix seconds from an RFC 822 or ISO 8601 date; 0 when unreadable. A date without a zone
// is UTC, whatever zone the listener's computer is in.
export function parseDate(text) {
  const t = String(text ?? '').trim();
  if (!t) return 0;
  let m = ISO_DATE.exec(t);
  if (m) {
    const v = utcSeconds(+m[1], m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0), m[7]);
    return Number.isNaN(v) ? 0 : v;
  }
  m = RFC_DATE.exec(t);
  if (m && m[2].slice(0, 3).toLowerCase() in MONTHS) {
    let year = +m[3];
    if (m[3].length === 2) year += year < 50 ? 2000 : 1900;
    const v = utcSeconds(year, MONTHS[m[2].slice(0, 3).toLowerCase()], +m[1], +(m[4] || 0),
      +(m[5] || 0), +(m[6] || 0), m[7]);
    return Number.isNaN(v) ? 0 : v;
  }
  // Other wordings the browser knows ("November 7, 2015 12:00"); without a zone of their own
  // they are read as UTC, not local time.
  const hasZone = /(?:\b[A-Z]{1,5}|[+-]\d{2}:?\d{2})\s*$/.test(t);
  let ms = hasZone ? Date.parse(t) : Date.parse(`${t} GMT`);
  if (Number.isNaN(ms) && hasZone) ms = Date.parse(t.replace(/\s*[A-Za-z]{1,5}\s*$/, ' GMT'));
  return Number.isNaN(ms) ? 0 : Math.floor(ms / 1000);
}

function resolveUrl(url, base) {
  const u = String(url ?? '').trim();
  if (!u) return '';
  try {
    return new URL(u, base || undefined).href;
  } catch {
    return u;
  }
}

// Elements whose local name and namespace match (null: no namespace, plain RSS).
function isEl(node, ns, local) {
  return node.nodeType === 1 && node.localName === local && nsOf(node) === ns;
}

function children(parent, ns, local) {
  return Array.from(parent.children).filter((c) => isEl(c, ns, local));
}

function child(parent, ns, local) {
  for (const c of parent.children) if (isEl(c, ns, local)) return c;
  return null;
}

function text(node) {
  return node ? node.textContent.trim() : '';
}

function childText(parent, ns, local) {
  return text(child(parent, ns, local));
}

// Plain text of an HTML fragment (blocks and line breaks stay apart).
export { htmlToText };

function looksLikeHtml(s) {
  return /<\/?[a-z][\s\S]*>/i.test(s);
}

// Real-world feeds use itunes:, media: and friends without declaring them; XML parsers
// refuse that, so declare every undeclared prefix on the root element first.
function declareMissingPrefixes(xml) {
  const used = new Set();
  for (const m of xml.matchAll(/<\/?([A-Za-z_][\w.-]*):[A-Za-z_]/g)) used.add(m[1]);
  for (const m of xml.matchAll(/\s([A-Za-z_][\w.-]*):[A-Za-z_][\w.-]*\s*=/g)) {
    if (m[1] !== 'xmlns' && m[1] !== 'xml') used.add(m[1]);
  }
  const missing = [...used].filter(
    (p) => p !== 'xml' && p !== 'xmlns' && !new RegExp(`xmlns:${p}\\s*=`).test(xml));
  if (!missing.length) return xml;
  const decl = missing.map((p) => ` xmlns:${p}="${NS[p] || `urn:undeclared:${p}`}"`).join('');
  return xml.replace(/<([A-Za-z_][\w.:-]*)(?=[\s>/])/, (m) => {
    // The root element is the first tag that is not a declaration, comment or doctype.
    return m + decl;
  });
}

function parseXml(raw) {
  const xml = raw.replace(/^\uFEFF/, '').replace(/^\s+/, '');
  const doc = parseXmlStrict(xml) ||
    parseXmlStrict(declareMissingPrefixes(stripPrologueNoise(repairXml(xml))));
  if (!doc) throw new FeedError('This feed is not valid XML, so its episodes cannot be read.');
  return doc;
}

// Comments before the root element confuse the prefix fix-up's root search. A DOCTYPE that
// declares entities of its own stays (its external part is never loaded anyway).
function stripPrologueNoise(xml) {
  const prolog = /^(\s*(<\?[\s\S]*?\?>|<!--[\s\S]*?-->|<!DOCTYPE[^[>]*(\[[\s\S]*?\])?\s*>))+\s*/i;
  return xml.replace(prolog, (m) => {
    const decl = m.match(/<\?xml[\s\S]*?\?>/);
    const subset = m.match(/<!DOCTYPE[^[>]*\[[\s\S]*?\]\s*>/i);
    return (decl ? `${decl[0]}\n` : '') + (subset ? `${subset[0]}\n` : '');
  });
}

function xmlBase(node, fallback) {
  const chain = [];
  for (let n = node; n && n.nodeType === 1; n = n.parentNode) {
    const b = n.getAttributeNS('http://www.w3.org/XML/1998/namespace', 'base');
    if (b) chain.push(b);
  }
  return chain.reverse().reduce((base, b) => resolveUrl(b, base), fallback);
}

function titleFromUrl(url) {
  try {
    const path = new URL(url).pathname;
    const last = decodeURIComponent(path.split('/').pop() || '');
    return last.replace(/\.[^.]*$/, '');
  } catch {
    return '';
  }
}

// What the parser knows of an enclosure beyond its record: whether it came from Media RSS
// and the medium that markup named.
const encOrigin = new WeakMap();

const AUDIO_EXT = /\.(mp3|m4a|m4b|aac|ogg|oga|opus|wav|flac|weba|mka)(\?|#|$)/i;
const VIDEO_EXT = /\.(mp4|m4v|webm|mov|mkv)(\?|#|$)/i;
const GENERIC_TYPES = new Set(['application/octet-stream', 'binary/octet-stream',
  'application/x-download', 'application/download', 'application/force-download']);

// 3 audio, 2 video, 1 maybe playable (a generic type on an address that says nothing),
// 0 not playable (a picture, a web page, a plug-in).
function mediaRank(enc) {
  const type = enc.type.toLowerCase();
  const medium = encOrigin.get(enc)?.medium || '';
  if (type.startsWith('audio/') || type === 'application/ogg') return 3;
  if (type.startsWith('video/')) return 2;
  if (AUDIO_EXT.test(enc.url)) return 3;
  if (VIDEO_EXT.test(enc.url)) return 2;
  if (!GENERIC_TYPES.has(type)) return 0;
  if (medium === 'audio') return 3;
  if (medium === 'video') return 2;
  return 1;
}

function bestOf(list) {
  let best = null;
  let bestRank = 0;
  for (const enc of list) {
    const rank = mediaRank(enc);
    if (rank > bestRank) [best, bestRank] = [enc, rank];
  }
  return best;
}

// The version to play: the feed's own enclosures win over Media RSS, and among several
// versions audio wins over video.
const isMediaRss = (enc) => Boolean(encOrigin.get(enc)?.fromMedia);

function pickAudio(enclosures) {
  return bestOf(enclosures.filter((e) => !isMediaRss(e))) || bestOf(enclosures.filter(isMediaRss));
}

function rssEnclosures(item, base, rssNs = null) {
  const out = [];
  const walk = (parent) => {
    for (const c of parent.children) {
      if (isEl(c, rssNs, 'enclosure')) {
        const url = resolveUrl(c.getAttribute('url'), base);
        if (url) out.push(encRecord(url, c.getAttribute('type'), c.getAttribute('length')));
      } else if (isEl(c, NS.media, 'content')) {
        const url = resolveUrl(c.getAttribute('url'), base);
        if (!url) continue;
        const rec = encRecord(url, c.getAttribute('type'), c.getAttribute('fileSize'));
        encOrigin.set(rec, { fromMedia: true, medium: (c.getAttribute('medium') || '').toLowerCase() });
        out.push(rec);
      } else if (isEl(c, NS.media, 'group')) {
        walk(c);
      }
    }
  };
  walk(item);
  return out;
}

function encRecord(url, type, length) {
  const size = parseInt(String(length ?? '').trim(), 10);
  return {
    url,
    type: String(type ?? '').trim() || 'application/octet-stream',
    size: Number.isFinite(size) && size > 0 ? size : -1,
  };
}

function chaptersOf(item) {
  const box = child(item, NS.psc, 'chapters');
  if (!box) return [];
  return children(box, NS.psc, 'chapter').map((c) => {
    const ch = { start: parseDuration(c.getAttribute('start')), title: c.getAttribute('title') || '' };
    if (c.getAttribute('href')) ch.href = c.getAttribute('href');
    if (c.getAttribute('image')) ch.image = c.getAttribute('image');
    return ch;
  });
}

// Podcasting 2.0 chapters and transcripts live in files of their own; only their addresses
// are read here. Transcripts in a format the player cannot show (HTML, plain text) are left out.
const TRANSCRIPT_TYPES = /^(application\/(json|x-subrip|srt)|text\/(vtt|srt))$/;

function chaptersUrlOf(item, base) {
  const el = child(item, NS.podcast, 'chapters');
  const url = el ? (el.getAttribute('url') || '').trim() : '';
  return url ? resolveUrl(url, base) : '';
}

function transcriptsOf(item, base) {
  return children(item, NS.podcast, 'transcript').map((t) => ({
    url: resolveUrl((t.getAttribute('url') || '').trim(), base),
    type: (t.getAttribute('type') || '').trim().toLowerCase(),
    language: (t.getAttribute('language') || '').trim(),
  })).filter((t) => t.url && (TRANSCRIPT_TYPES.test(t.type) || /\.(vtt|srt)(\?|$)/i.test(t.url)));
}

function episodeArt(item, base) {
  const img = child(item, NS.itunes, 'image');
  if (img && img.getAttribute('href')) return resolveUrl(img.getAttribute('href'), base);
  let thumb = child(item, NS.media, 'thumbnail');
  if (!thumb) {
    const group = child(item, NS.media, 'group');
    if (group) thumb = child(group, NS.media, 'thumbnail');
  }
  return thumb ? resolveUrl(thumb.getAttribute('url'), base) : '';
}

// Shared finishing rules: a missing title comes from the file name of the only enclosure, or,
// for an item that has only Media RSS versions of one recording, of the version to play (several
// enclosures of its own with no title make no episode); the guid falls back to the link and
// then the audio address; entries with neither are dropped.
function finishEpisode(ep) {
  const audio = pickAudio(ep.enclosures);
  if (!ep.title) {
    const own = ep.enclosures.filter((e) => !isMediaRss(e));
    let named = own.length === 1 ? own[0] : null;
    if (!own.length) named = audio || (ep.enclosures.length === 1 ? ep.enclosures[0] : null);
    ep.title = named ? titleFromUrl(named.url) : '';
    if (!ep.title) return null;
  }
  if (!ep.guid) ep.guid = ep.link || (ep.enclosures[0] ? ep.enclosures[0].url : '');
  if (!ep.guid) return null;
  ep.audioUrl = audio ? audio.url : '';
  ep.audioType = audio ? audio.type : '';
  ep.sizeBytes = audio ? audio.size : -1;
  ep.id = ep.guid;
  return ep;
}

// Old-style moved feeds: <rss><redirect><newLocation>.
function movedTo(doc) {
  const redirect = child(doc.documentElement, null, 'redirect');
  return redirect ? childText(redirect, null, 'newLocation') : '';
}

// The channel element: a child of <rss> or, in RSS 1.0, of <rdf:RDF>.
function findChannel(doc) {
  const root = doc.documentElement;
  if (root.localName === 'channel') return root;
  for (const c of root.children) if (c.localName === 'channel') return c;
  return doc.getElementsByTagName('channel')[0] || root;
}

// The items a summary keeps, in document order: the `newest` by date, and any published
// since `since` (Unix seconds), at most `most`. Dates are read alone, so the rest of an item
// is never looked at.
function pickItems(items, R, { newest, since, most }) {
  const dated = items.map((item, i) => [parseDate(childText(item, R, 'pubDate') || childText(item, NS.dc, 'date')), i]);
  dated.sort((a, b) => b[0] - a[0] || a[1] - b[1]);
  const keep = dated.filter(([at], rank) => rank < newest || at >= since).slice(0, most).map(([, i]) => i);
  return keep.sort((a, b) => a - b).map((i) => items[i]);
}

function parseRss(doc, feedUrl, summary) {
  const root = doc.documentElement;
  const channel = findChannel(doc);
  // RSS 1.0 and namespaced RSS 2.0 keep their own elements in a namespace; read that one.
  const R = nsOf(channel);
  // RSS 1.0 puts the items and the image beside the channel, not inside it.
  const outer = channel === root ? [] : [root];
  const base = xmlBase(channel, feedUrl);
  const imgEl = child(channel, NS.itunes, 'image');
  const imageBox = [channel, ...outer].map((p) => child(p, R, 'image'))
    .find((b) => b && childText(b, R, 'url'));
  const cover = (imgEl && imgEl.getAttribute('href')) || (imageBox ? childText(imageBox, R, 'url') : '');
  const feed = {
    format: 'rss',
    title: childText(channel, R, 'title'),
    link: childText(channel, R, 'link'),
    description: childText(channel, R, 'description') || childText(channel, NS.itunes, 'summary'),
    author: childText(channel, NS.itunes, 'author'),
    artwork: cover ? resolveUrl(cover, base) : '',
    language: childText(channel, R, 'language') || childText(channel, NS.dc, 'language'),
    type: childText(channel, NS.itunes, 'type').toLowerCase(),
    newUrl: childText(channel, NS.itunes, 'new-feed-url') || movedTo(doc),
    episodes: [],
  };
  const all = [channel, ...outer].flatMap((p) => children(p, R, 'item'));
  const items = summary && all.length > summary.newest ? pickItems(all, R, summary) : all;
  if (items !== all) feed.episodeCount = all.length;
  for (const item of items) {
    const ibase = xmlBase(item, base);
    const guidEl = child(item, R, 'guid');
    let guid = text(guidEl);
    let link = childText(item, R, 'link');
    const permaAttr = guidEl ? (guidEl.getAttribute('isPermaLink') || '').toLowerCase() : '';
    if (guid && permaAttr !== 'false') {
      guid = resolveUrl(guid, ibase);
      if (!link) link = guid;
    }
    const encoded = childText(item, NS.content, 'encoded');
    const descr = childText(item, R, 'description');
    const summary = childText(item, NS.itunes, 'summary');
    const notesHtml = encoded || (looksLikeHtml(descr) ? descr : '');
    const ep = finishEpisode({
      title: childText(item, R, 'title'),
      guid,
      link: link ? resolveUrl(link, ibase) : '',
      published: parseDate(childText(item, R, 'pubDate') || childText(item, NS.dc, 'date')),
      duration: parseDuration(childText(item, NS.itunes, 'duration')),
      enclosures: rssEnclosures(item, ibase, R),
      notesHtml,
      summary: (descr && !looksLikeHtml(descr) ? descr : '') || summary || htmlToText(notesHtml),
      image: episodeArt(item, ibase),
      chapters: chaptersOf(item),
      chaptersUrl: chaptersUrlOf(item, ibase),
      transcripts: transcriptsOf(item, ibase),
    });
    if (ep) feed.episodes.push(ep);
  }
  return feed;
}

function atomLink(entry, A, rels) {
  for (const l of children(entry, A, 'link')) {
    const rel = l.getAttribute('rel') || 'alternate';
    if (rels.includes(rel)) return l;
  }
  return null;
}

// The first of several element names that has text (Atom 0.3 names differ from 1.0's).
function firstText(parent, ns, names) {
  for (const name of names) {
    const t = childText(parent, ns, name);
    if (t) return t;
  }
  return '';
}

function parseAtom(doc, feedUrl) {
  const root = doc.documentElement;
  // Atom 1.0, Atom 0.3 (folded into 1.0 by nsOf) or Atom written without its namespace.
  const A = nsOf(root);
  const base = xmlBase(root, feedUrl);
  const alt = atomLink(root, A, ['alternate']);
  const cover = childText(root, NS.itunes, 'image') ||
    (child(root, NS.itunes, 'image') || { getAttribute: () => '' }).getAttribute('href') ||
    childText(root, A, 'logo') || childText(root, A, 'icon');
  const author = child(root, A, 'author');
  const feed = {
    format: 'atom',
    title: childText(root, A, 'title'),
    link: alt ? resolveUrl(alt.getAttribute('href'), base) : '',
    description: firstText(root, A, ['subtitle', 'tagline']),
    author: author ? childText(author, A, 'name') : '',
    artwork: cover ? resolveUrl(cover, base) : '',
    language: root.getAttribute('xml:lang') || '',
    type: '',
    newUrl: '',
    episodes: [],
  };
  for (const entry of children(root, A, 'entry')) {
    const ebase = xmlBase(entry, base);
    const enclosures = children(entry, A, 'link')
      .filter((l) => l.getAttribute('rel') === 'enclosure' && l.getAttribute('href'))
      .map((l) => encRecord(resolveUrl(l.getAttribute('href'), ebase), l.getAttribute('type'),
        l.getAttribute('length')));
    // Media RSS inside Atom: keep the ones the links did not already name.
    enclosures.push(...rssEnclosures(entry, ebase, '')
      .filter((e) => !enclosures.some((x) => x.url === e.url)));
    const link = atomLink(entry, A, ['alternate']);
    const contentEl = child(entry, A, 'content');
    const encoded = childText(entry, NS.content, 'encoded');
    const content = encoded || text(contentEl);
    const summary = childText(entry, A, 'summary');
    const ep = finishEpisode({
      title: childText(entry, A, 'title'),
      guid: childText(entry, A, 'id'),
      link: link ? resolveUrl(link.getAttribute('href'), ebase) : '',
      published: parseDate(firstText(entry, A, ['published', 'issued', 'created', 'updated', 'modified'])),
      duration: parseDuration(childText(entry, NS.itunes, 'duration')),
      enclosures,
      notesHtml: content && looksLikeHtml(content) ? content : '',
      summary: htmlToText(content) || summary,
      image: episodeArt(entry, ebase),
      chapters: [],
      chaptersUrl: '',
      transcripts: [],
    });
    if (ep) feed.episodes.push(ep);
  }
  return feed;
}

function parseJsonFeed(data, feedUrl) {
  if (!data || typeof data !== 'object' || !Array.isArray(data.items)) {
    throw new FeedError('This JSON feed has no items list.');
  }
  const str = (v) => (typeof v === 'string' ? v.trim() : '');
  const authorName = (a) => (a && typeof a === 'object' ? str(a.name) : '');
  const feed = {
    format: 'json',
    title: str(data.title),
    link: resolveUrl(str(data.home_page_url), feedUrl),
    description: str(data.description),
    author: authorName((data.authors || [])[0]) || authorName(data.author),
    artwork: resolveUrl(str(data.icon) || str(data.favicon), feedUrl),
    language: str(data.language),
    type: '',
    newUrl: '',
    episodes: [],
  };
  for (const it of data.items) {
    if (!it || typeof it !== 'object') continue;
    const enclosures = (Array.isArray(it.attachments) ? it.attachments : [])
      .filter((a) => a && str(a.url))
      .map((a) => encRecord(resolveUrl(str(a.url), feedUrl), str(a.mime_type), a.size_in_bytes));
    const audio = pickAudio(enclosures);
    const att = audio ? it.attachments.find((a) => resolveUrl(str(a.url), feedUrl) === audio.url) : null;
    const html = str(it.content_html);
    const ep = finishEpisode({
      title: str(it.title),
      guid: it.id == null ? '' : String(it.id).trim(),
      link: resolveUrl(str(it.url), feedUrl),
      published: parseDate(str(it.date_published) || str(it.date_modified)),
      duration: att && Number.isFinite(att.duration_in_seconds) ? Math.floor(att.duration_in_seconds) : 0,
      enclosures,
      notesHtml: html,
      summary: str(it.summary) || str(it.content_text) || htmlToText(html),
      image: resolveUrl(str(it.image), feedUrl),
      chapters: [],
      chaptersUrl: '',
      transcripts: [],
    });
    if (ep) feed.episodes.push(ep);
  }
  return feed;
}

// Parse a feed: its bytes as fetched (decoded here) or text already decoded. feedUrl resolves
// relative addresses; maxEpisodes keeps the first n after sorting (newest first, or oldest
// first for serial shows). `summary` ({ newest, since, most }) reads only the episodes a
// summary keeps (see pickItems) where the format allows; episodeCount still counts them all.
export function parseFeed(raw, { feedUrl = '', maxEpisodes = 0, summary = null } = {}) {
  const source = raw instanceof ArrayBuffer || ArrayBuffer.isView(raw) ? decodeText(raw) : raw;
  const body = String(source ?? '').replace(/^\uFEFF/, '').trim();
  if (!body) throw new FeedError('The feed was empty.');
  let feed;
  if (body[0] === '{') {
    let data;
    try {
      data = JSON.parse(body);
    } catch {
      throw new FeedError('This feed is not valid JSON, so its episodes cannot be read.');
    }
    feed = parseJsonFeed(data, feedUrl);
  } else if (body[0] === '<') {
    const doc = parseXml(body);
    const root = doc.documentElement;
    if (root.localName === 'feed') feed = parseAtom(doc, feedUrl);
    else if (root.localName === 'rss' || root.localName === 'RDF' || doc.getElementsByTagName('channel').length) {
      feed = parseRss(doc, feedUrl, summary);
    } else throw new FeedError('This address did not return a podcast feed.');
  } else {
    throw new FeedError('This address did not return a podcast feed.');
  }
  const dir = feed.type === 'serial' ? 1 : -1;
  feed.episodes = feed.episodes
    .map((ep, i) => [ep, i])
    .sort((a, b) => (a[0].published - b[0].published) * dir || a[1] - b[1])
    .map(([ep]) => ep);
  if (maxEpisodes > 0) feed.episodes = feed.episodes.slice(0, maxEpisodes);
  return feed;
}

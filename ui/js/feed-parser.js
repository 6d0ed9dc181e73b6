// Podcast feed parser: RSS 2.0 (with iTunes, content, Media RSS and simple-chapters tags),
// Atom and JSON Feed, turned into one plain feed record. Runs in the browser (DOMParser).
// The parser never renders anything: episode notes come back as raw HTML for the sanitiser.

const NS = {
  itunes: 'http://www.itunes.com/dtds/podcast-1.0.dtd',
  content: 'http://purl.org/rss/1.0/modules/content/',
  media: 'http://search.yahoo.com/mrss/',
  atom: 'http://www.w3.org/2005/Atom',
  psc: 'http://podlove.org/simple-chapters',
  podcast: 'https://podcastindex.org/namespace/1.0',
  dc: 'http://purl.org/dc/elements/1.1/',
};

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

// Unix seconds from an RFC 822 or ISO 8601 date; 0 when unreadable.
export function parseDate(text) {
  const t = String(text ?? '').trim();
  if (!t) return 0;
  let ms = Date.parse(t);
  if (Number.isNaN(ms)) {
    // Some feeds write a named zone Date.parse does not know ("... 07:00:00 EAT").
    ms = Date.parse(t.replace(/\s+[A-Z]{2,5}$/, ' GMT'));
  }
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
  if (node.nodeType !== 1 || node.localName !== local) return false;
  if (ns === null) return !node.namespaceURI;
  return node.namespaceURI === ns;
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

// Plain text of an HTML fragment, without running or loading anything.
export function htmlToText(html) {
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
  doc.querySelectorAll('script, style, noscript, template').forEach((n) => n.remove());
  return (doc.body.textContent || '').replace(/\s+/g, ' ').trim();
}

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
  const tryParse = (src) => {
    const doc = new DOMParser().parseFromString(src, 'application/xml');
    return doc.getElementsByTagName('parsererror').length ? null : doc;
  };
  let doc = tryParse(xml);
  if (!doc) doc = tryParse(declareMissingPrefixes(stripPrologueNoise(xml)));
  if (!doc) throw new FeedError('This feed is not valid XML, so its episodes cannot be read.');
  return doc;
}

// Comments before the root element confuse the prefix fix-up's root search.
function stripPrologueNoise(xml) {
  return xml.replace(/^(\s*(<\?[\s\S]*?\?>|<!--[\s\S]*?-->|<!DOCTYPE[^>]*>))+\s*/i, (m) => {
    const decl = m.match(/<\?xml[\s\S]*?\?>/);
    return decl ? `${decl[0]}\n` : '';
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

function isAudioish(enc) {
  return /^(audio|video)\//i.test(enc.type) ||
    /\.(mp3|m4a|aac|ogg|oga|opus|wav|flac|weba|webm|mp4)(\?|$)/i.test(enc.url);
}

function pickAudio(enclosures) {
  return enclosures.find(isAudioish) || enclosures[0] || null;
}

function rssEnclosures(item, base) {
  const out = [];
  const walk = (parent) => {
    for (const c of parent.children) {
      if (isEl(c, null, 'enclosure')) {
        const url = resolveUrl(c.getAttribute('url'), base);
        if (url) out.push(encRecord(url, c.getAttribute('type'), c.getAttribute('length')));
      } else if (isEl(c, NS.media, 'content')) {
        const url = resolveUrl(c.getAttribute('url'), base);
        if (url) out.push(encRecord(url, c.getAttribute('type'), c.getAttribute('fileSize')));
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

// Shared finishing rules: a missing title comes from the only enclosure's file name, the
// guid falls back to the link and then the audio address; entries with neither are dropped.
function finishEpisode(ep) {
  if (!ep.title) {
    if (ep.enclosures.length !== 1) return null;
    ep.title = titleFromUrl(ep.enclosures[0].url);
    if (!ep.title) return null;
  }
  if (!ep.guid) ep.guid = ep.link || (ep.enclosures[0] ? ep.enclosures[0].url : '');
  if (!ep.guid) return null;
  const audio = pickAudio(ep.enclosures);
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

function parseRss(doc, feedUrl) {
  const channel = doc.getElementsByTagName('channel')[0] || doc.documentElement;
  const base = xmlBase(channel, feedUrl);
  const imgEl = child(channel, NS.itunes, 'image');
  const imageBox = child(channel, null, 'image');
  const cover = (imgEl && imgEl.getAttribute('href')) || (imageBox ? childText(imageBox, null, 'url') : '');
  const feed = {
    format: 'rss',
    title: childText(channel, null, 'title'),
    link: childText(channel, null, 'link'),
    description: childText(channel, null, 'description') || childText(channel, NS.itunes, 'summary'),
    author: childText(channel, NS.itunes, 'author'),
    artwork: cover ? resolveUrl(cover, base) : '',
    language: childText(channel, null, 'language'),
    type: childText(channel, NS.itunes, 'type').toLowerCase(),
    newUrl: childText(channel, NS.itunes, 'new-feed-url') || movedTo(doc),
    episodes: [],
  };
  for (const item of children(channel, null, 'item')) {
    const ibase = xmlBase(item, base);
    const guidEl = child(item, null, 'guid');
    let guid = text(guidEl);
    let link = childText(item, null, 'link');
    const permaAttr = guidEl ? (guidEl.getAttribute('isPermaLink') || '').toLowerCase() : '';
    if (guid && permaAttr !== 'false') {
      guid = resolveUrl(guid, ibase);
      if (!link) link = guid;
    }
    const encoded = childText(item, NS.content, 'encoded');
    const descr = childText(item, null, 'description');
    const summary = childText(item, NS.itunes, 'summary');
    const notesHtml = encoded || (looksLikeHtml(descr) ? descr : '');
    const ep = finishEpisode({
      title: childText(item, null, 'title'),
      guid,
      link: link ? resolveUrl(link, ibase) : '',
      published: parseDate(childText(item, null, 'pubDate') || childText(item, NS.dc, 'date')),
      duration: parseDuration(childText(item, NS.itunes, 'duration')),
      enclosures: rssEnclosures(item, ibase),
      notesHtml,
      summary: (descr && !looksLikeHtml(descr) ? descr : '') || summary || htmlToText(notesHtml),
      image: episodeArt(item, ibase),
      chapters: chaptersOf(item),
    });
    if (ep) feed.episodes.push(ep);
  }
  return feed;
}

function atomLink(entry, rels) {
  for (const l of children(entry, NS.atom, 'link')) {
    const rel = l.getAttribute('rel') || 'alternate';
    if (rels.includes(rel)) return l;
  }
  return null;
}

function parseAtom(doc, feedUrl) {
  const root = doc.documentElement;
  const base = xmlBase(root, feedUrl);
  const alt = atomLink(root, ['alternate']);
  const cover = childText(root, NS.itunes, 'image') ||
    (child(root, NS.itunes, 'image') || { getAttribute: () => '' }).getAttribute('href') ||
    childText(root, NS.atom, 'logo') || childText(root, NS.atom, 'icon');
  const author = child(root, NS.atom, 'author');
  const feed = {
    format: 'atom',
    title: childText(root, NS.atom, 'title'),
    link: alt ? resolveUrl(alt.getAttribute('href'), base) : '',
    description: childText(root, NS.atom, 'subtitle'),
    author: author ? childText(author, NS.atom, 'name') : '',
    artwork: cover ? resolveUrl(cover, base) : '',
    language: root.getAttribute('xml:lang') || '',
    type: '',
    newUrl: '',
    episodes: [],
  };
  for (const entry of children(root, NS.atom, 'entry')) {
    const ebase = xmlBase(entry, base);
    const enclosures = children(entry, NS.atom, 'link')
      .filter((l) => l.getAttribute('rel') === 'enclosure' && l.getAttribute('href'))
      .map((l) => encRecord(resolveUrl(l.getAttribute('href'), ebase), l.getAttribute('type'),
        l.getAttribute('length')));
    // Media RSS inside Atom: keep the ones the links did not already name.
    enclosures.push(...rssEnclosures(entry, ebase).filter((e) => !enclosures.some((x) => x.url === e.url)));
    const link = atomLink(entry, ['alternate']);
    const contentEl = child(entry, NS.atom, 'content');
    const encoded = childText(entry, NS.content, 'encoded');
    const content = encoded || text(contentEl);
    const summary = childText(entry, NS.atom, 'summary');
    const ep = finishEpisode({
      title: childText(entry, NS.atom, 'title'),
      guid: childText(entry, NS.atom, 'id'),
      link: link ? resolveUrl(link.getAttribute('href'), ebase) : '',
      published: parseDate(childText(entry, NS.atom, 'published') || childText(entry, NS.atom, 'updated')),
      duration: parseDuration(childText(entry, NS.itunes, 'duration')),
      enclosures,
      notesHtml: content && looksLikeHtml(content) ? content : '',
      summary: htmlToText(content) || summary,
      image: episodeArt(entry, ebase),
      chapters: [],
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
    });
    if (ep) feed.episodes.push(ep);
  }
  return feed;
}

// Parse a feed's text. feedUrl resolves relative addresses; maxEpisodes keeps the first n
// after sorting (newest first, or oldest first for serial shows).
export function parseFeed(raw, { feedUrl = '', maxEpisodes = 0 } = {}) {
  const body = String(raw ?? '').replace(/^\uFEFF/, '').trim();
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
      feed = parseRss(doc, feedUrl);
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

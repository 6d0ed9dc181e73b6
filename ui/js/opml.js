// OPML import and export of subscriptions.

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

// Feeds listed in an OPML document (nested folders included), each { name, feedUrl, artwork }.
export function fromOpml(text) {
  const doc = new DOMParser().parseFromString(String(text ?? ''), 'application/xml');
  if (doc.getElementsByTagName('parsererror').length || doc.documentElement.localName !== 'opml') {
    throw new Error('That file is not an OPML subscription list.');
  }
  const seen = new Set();
  const out = [];
  for (const o of doc.getElementsByTagName('outline')) {
    const url = (o.getAttribute('xmlUrl') || o.getAttribute('xmlurl') || '').trim();
    if (!/^https?:\/\//i.test(url) || seen.has(url.toLowerCase())) continue;
    seen.add(url.toLowerCase());
    out.push({ name: (o.getAttribute('title') || o.getAttribute('text') || url).trim(), feedUrl: url,
      artwork: (o.getAttribute('imageUrl') || '').trim() });
  }
  return out;
}

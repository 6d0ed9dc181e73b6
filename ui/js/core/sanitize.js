// HTML sanitiser for episode notes and feed descriptions. Feed HTML is parsed into an inert
// document (DOMParser never runs scripts or loads images), then copied node by node through an
// allow-list into a fragment of the live page; anything not on the list is dropped or unwrapped.
// Also the plain text of such HTML, where blocks and line breaks stay apart.

const ALLOWED_TAGS = new Set([
  'a', 'b', 'strong', 'i', 'em', 'u', 's', 'p', 'br', 'hr', 'ul', 'ol', 'li', 'blockquote',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'pre', 'code', 'span', 'div', 'small', 'sub', 'sup',
  'img', 'figure', 'figcaption', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'dl', 'dt', 'dd',
]);

// Content of these is dropped entirely, not unwrapped.
const DROP_WITH_CONTENT = new Set([
  'script', 'style', 'iframe', 'object', 'embed', 'noscript', 'template', 'svg', 'math',
  'form', 'input', 'button', 'select', 'textarea', 'link', 'meta', 'base', 'frame', 'frameset',
]);

const ALLOWED_ATTRS = {
  a: ['href', 'title'],
  img: ['src', 'alt', 'title', 'width', 'height'],
  td: ['colspan', 'rowspan'],
  th: ['colspan', 'rowspan'],
  '*': [],
};

// Only web and mail addresses survive; javascript:, data:, vbscript: and the rest do not.
export function safeUrl(value, { images = false } = {}) {
  const v = String(value ?? '').trim();
  if (!v) return '';
  let u;
  try {
    u = new URL(v, 'https://invalid.local/');
  } catch {
    return '';
  }
  if (u.origin === 'https://invalid.local') return ''; // relative: no base to trust
  const ok = images ? ['http:', 'https:'] : ['http:', 'https:', 'mailto:'];
  return ok.includes(u.protocol) ? u.href : '';
}

function copyClean(src, doc, depth) {
  if (depth > 40) return null;
  if (src.nodeType === 3) return doc.createTextNode(src.nodeValue);
  if (src.nodeType !== 1) return null;
  const tag = src.localName.toLowerCase();
  if (DROP_WITH_CONTENT.has(tag)) return null;
  const kids = () => {
    const frag = doc.createDocumentFragment();
    for (const c of src.childNodes) {
      const n = copyClean(c, doc, depth + 1);
      if (n) frag.appendChild(n);
    }
    return frag;
  };
  if (!ALLOWED_TAGS.has(tag)) return kids();
  const el = doc.createElement(tag);
  for (const name of ALLOWED_ATTRS[tag] || ALLOWED_ATTRS['*']) {
    if (!src.hasAttribute(name)) continue;
    let value = src.getAttribute(name);
    if (name === 'href') value = safeUrl(value);
    if (name === 'src') value = safeUrl(value, { images: true });
    if (value) el.setAttribute(name, value);
  }
  if (tag === 'a') {
    if (!el.hasAttribute('href')) return kids();
    el.setAttribute('target', '_blank');
    el.setAttribute('rel', 'noopener noreferrer nofollow');
  }
  if (tag === 'img') {
    if (!el.hasAttribute('src')) return null;
    // Remote images would leak the listener's address to trackers; go through the engine.
    el.setAttribute('src', `/api/media/icon?url=${encodeURIComponent(el.getAttribute('src'))}`);
    el.setAttribute('loading', 'lazy');
    el.setAttribute('alt', el.getAttribute('alt') || '');
  }
  el.appendChild(kids());
  return el;
}

// A document fragment holding the cleaned copy of html, owned by targetDoc.
export function sanitizeHtml(html, targetDoc = document) {
  const inert = new DOMParser().parseFromString(`<!doctype html><body>${String(html ?? '')}`,
    'text/html');
  const frag = targetDoc.createDocumentFragment();
  for (const c of inert.body.childNodes) {
    const n = copyClean(c, targetDoc, 0);
    if (n) frag.appendChild(n);
  }
  return frag;
}

// The cleaned HTML as text (for tests and for storing notes with bookmarks).
export function sanitizeToString(html) {
  const box = document.createElement('div');
  box.appendChild(sanitizeHtml(html));
  return box.innerHTML;
}

// Elements that stand on lines of their own: their text never runs into the next one's.
const BLOCK_TAGS = new Set([
  'p', 'div', 'li', 'ul', 'ol', 'dl', 'dt', 'dd', 'blockquote', 'pre', 'hr', 'table', 'thead', 'tbody',
  'tfoot', 'tr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'figure', 'figcaption', 'section', 'article',
  'header', 'footer', 'aside', 'nav', 'main', 'address', 'details', 'summary', 'center',
]);

// Plain text of an HTML fragment, without running or loading anything: a line for each block
// and each <br>, table cells apart by a space, other white space as one space, no empty lines.
export function htmlToText(html) {
  if (!html) return '';
  const inert = new DOMParser().parseFromString(`<!doctype html><body>${String(html)}`, 'text/html');
  const parts = [];
  // Walked with a stack: feed HTML can nest deeper than the call stack reaches.
  const stack = [...inert.body.childNodes].reverse();
  while (stack.length) {
    const node = stack.pop();
    if (typeof node === 'string') {
      parts.push(node);
      continue;
    }
    if (node.nodeType === 3) {
      parts.push(node.nodeValue.replace(/\s+/g, ' '));
      continue;
    }
    if (node.nodeType !== 1) continue;
    const tag = node.localName.toLowerCase();
    if (DROP_WITH_CONTENT.has(tag)) continue;
    if (tag === 'br') {
      parts.push('\n');
      continue;
    }
    const apart = BLOCK_TAGS.has(tag) ? '\n' : (tag === 'td' || tag === 'th') ? ' ' : '';
    if (apart) parts.push(apart);
    stack.push(apart);
    for (let i = node.childNodes.length - 1; i >= 0; i -= 1) stack.push(node.childNodes[i]);
  }
  return parts.join('').split('\n').map((line) => line.replace(/\s+/g, ' ').trim()).filter(Boolean).join('\n');
}

// Reading XML that is almost XML. Feeds and subscription lists written by hand or by
// templates carry HTML entities (&nbsp; &aelig;), bare "&" in titles and addresses, and stray
// control characters; an XML parser refuses the whole file for any one of them. repairXml
// drops the control characters and rewrites the "&" that are not XML references (never inside
// CDATA sections, comments, processing instructions or the DOCTYPE), so the rest is read
// exactly as written.

const XML_ENTITIES = new Set(['amp', 'lt', 'gt', 'quot', 'apos']);
const ENTITY_NAME = /^[A-Za-z][A-Za-z0-9]{1,31}$/;
// HTML entity names met so far and their text (only real names are kept, so it stays small).
const htmlEntities = new Map();

// The texts of HTML named entities, looked up in one pass for a whole document: the browser's
// own HTML parser holds the table. A name HTML does not have is missing from the answer; so is
// one it only partly knows (legacy "&not" in "&notit;" comes back with the ";" still on).
function lookUpHtmlEntities(names) {
  const found = new Map();
  const ask = [];
  for (const name of names) {
    if (htmlEntities.has(name)) found.set(name, htmlEntities.get(name));
    else if (ENTITY_NAME.test(name)) ask.push(name);
  }
  if (!ask.length) return found;
  const html = ask.map((name) => `<textarea>&${name};</textarea>`).join('');
  const boxes = new DOMParser().parseFromString(html, 'text/html').querySelectorAll('textarea');
  ask.forEach((name, i) => {
    const got = boxes[i].value;
    if (got !== `&${name};` && (name === 'semi' || !got.endsWith(';'))) {
      htmlEntities.set(name, got);
      found.set(name, got);
    }
  });
  return found;
}

function numericRef(text) {
  return Array.from(text, (ch) => `&#x${ch.codePointAt(0).toString(16)};`).join('');
}

function validCodePoint(cp) {
  return cp === 0x9 || cp === 0xa || cp === 0xd || (cp >= 0x20 && cp <= 0xd7ff) ||
    (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
}

// Entities the document declares itself (<!ENTITY name ...> in its DOCTYPE) are left alone.
function declaredEntities(xml) {
  const names = new Set();
  const doctype = /<!DOCTYPE[^[>]*\[([\s\S]*?)\]\s*>/i.exec(xml);
  if (doctype) for (const m of doctype[1].matchAll(/<!ENTITY\s+([\w.:-]+)/g)) names.add(m[1]);
  return names;
}

const AMPERSAND = /&(#[xX][0-9A-Fa-f]+;|#[0-9]+;|[A-Za-z_][\w.:-]*;)?/g;

function fixAmpersands(segment, keep, html) {
  return segment.replace(AMPERSAND, (whole, ref) => {
    if (!ref) return '&amp;';
    if (ref[0] === '#') {
      const hex = ref[1] === 'x' || ref[1] === 'X';
      const cp = hex ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
      return validCodePoint(cp) ? whole : '\uFFFD';
    }
    const name = ref.slice(0, -1);
    if (keep.has(name)) return whole;
    return html.has(name) ? numericRef(html.get(name)) : `&amp;${ref}`;
  });
}

// Spans whose "&" are not references: CDATA, comments, processing instructions, the DOCTYPE.
const PROTECTED =
  /<!\[CDATA\[[\s\S]*?\]\]>|<!--[\s\S]*?-->|<\?[\s\S]*?\?>|<!DOCTYPE[^[>]*(\[[\s\S]*?\])?\s*>/gi;

export function repairXml(xml) {
  // Characters XML 1.0 never allows, not even escaped.
  const clean = String(xml).replace(/[\x00-\x08\x0B\x0C\x0E-\x1F\uFFFE\uFFFF]/g, '');
  const plain = [];
  const kept = [];
  let last = 0;
  for (const m of clean.matchAll(PROTECTED)) {
    plain.push(clean.slice(last, m.index));
    kept.push(m[0]);
    last = m.index + m[0].length;
  }
  plain.push(clean.slice(last));
  const keep = new Set([...XML_ENTITIES, ...declaredEntities(clean)]);
  const names = new Set();
  for (const seg of plain) {
    for (const m of seg.matchAll(AMPERSAND)) {
      if (m[1] && m[1][0] !== '#' && !keep.has(m[1].slice(0, -1))) names.add(m[1].slice(0, -1));
    }
  }
  const html = lookUpHtmlEntities(names);
  return plain.map((seg, i) => fixAmpersands(seg, keep, html) + (kept[i] ?? '')).join('');
}

// The parsed document, or null when the text is not well-formed XML.
export function parseXmlStrict(xml) {
  const doc = new DOMParser().parseFromString(xml, 'application/xml');
  return doc.getElementsByTagName('parsererror').length ? null : doc;
}

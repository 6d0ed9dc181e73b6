// Reading XML that is almost XML. Feeds and subscription lists written by hand or by
// templates carry HTML entities (&nbsp; &aelig;), bare "&" in titles and addresses, and stray
// control characters; an XML parser refuses the whole file for any one of them. repairXml
// drops the control characters and rewrites the "&" that are not XML references (never inside
// CDATA sections, comments, processing instructions or the DOCTYPE), so the rest is read
// exactly as written.

const XML_ENTITIES = new Set(['amp', 'lt', 'gt', 'quot', 'apos']);
const htmlEntityCache = new Map();

// The text an HTML named entity stands for, or null when HTML has no such name. The browser's
// own HTML parser holds the table; a name it only partly knows (legacy "&not" in "&notit;")
// comes back with the ";" still on and counts as unknown.
function htmlEntity(name) {
  if (htmlEntityCache.has(name)) return htmlEntityCache.get(name);
  let value = null;
  if (/^[A-Za-z][A-Za-z0-9]{1,31}$/.test(name)) {
    const doc = new DOMParser().parseFromString(`<textarea>&${name};</textarea>`, 'text/html');
    const got = doc.querySelector('textarea').value;
    if (got !== `&${name};` && (name === 'semi' || !got.endsWith(';'))) value = got;
  }
  htmlEntityCache.set(name, value);
  return value;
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

function fixAmpersands(segment, declared) {
  return segment.replace(/&(#[xX][0-9A-Fa-f]+;|#[0-9]+;|[A-Za-z_][\w.:-]*;)?/g, (whole, ref) => {
    if (!ref) return '&amp;';
    if (ref[0] === '#') {
      const cp = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
      return validCodePoint(cp) ? whole : '\uFFFD';
    }
    const name = ref.slice(0, -1);
    if (XML_ENTITIES.has(name) || declared.has(name)) return whole;
    const value = htmlEntity(name);
    return value === null ? `&amp;${ref}` : numericRef(value);
  });
}

// Spans whose "&" are not references: CDATA, comments, processing instructions, the DOCTYPE.
const PROTECTED =
  /<!\[CDATA\[[\s\S]*?\]\]>|<!--[\s\S]*?-->|<\?[\s\S]*?\?>|<!DOCTYPE[^[>]*(\[[\s\S]*?\])?\s*>/gi;

export function repairXml(xml) {
  // Characters XML 1.0 never allows, not even escaped.
  const clean = String(xml).replace(/[\x00-\x08\x0B\x0C\x0E-\x1F\uFFFE\uFFFF]/g, '');
  const declared = declaredEntities(clean);
  let out = '';
  let last = 0;
  for (const m of clean.matchAll(PROTECTED)) {
    out += fixAmpersands(clean.slice(last, m.index), declared) + m[0];
    last = m.index + m[0].length;
  }
  return out + fixAmpersands(clean.slice(last), declared);
}

// The parsed document, or null when the text is not well-formed XML.
export function parseXmlStrict(xml) {
  const doc = new DOMParser().parseFromString(xml, 'application/xml');
  return doc.getElementsByTagName('parsererror').length ? null : doc;
}

// Bytes to text for feeds and subscription lists. The engine's feed proxy labels every feed
// UTF-8 and a picked file says nothing of its encoding, so the bytes speak for themselves:
// a byte order mark first, then the encoding an XML declaration names, then UTF-8 with any
// byte that is not part of a valid UTF-8 sequence read as Windows-1252 (old CMS exports and
// feeds pasted together from several sources mix the two).

// Windows-1252 for 0x80–0x9F; the bytes above are the same as their code points.
const CP1252_C1 = [
  0x20ac, 0x81, 0x201a, 0x192, 0x201e, 0x2026, 0x2020, 0x2021, 0x2c6, 0x2030, 0x160, 0x2039,
  0x152, 0x8d, 0x17d, 0x8f, 0x90, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x2dc,
  0x2122, 0x161, 0x203a, 0x153, 0x9d, 0x17e, 0x178,
];

function cp1252(b) {
  return b >= 0x80 && b < 0xa0 ? CP1252_C1[b - 0x80] : b;
}

function asBytes(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  throw new TypeError('expected bytes');
}

// Length of the valid UTF-8 sequence at i, or 0 (overlong forms, surrogates and code points
// past U+10FFFF are not valid).
function utf8SeqLength(bytes, i) {
  const b = bytes[i];
  const cont = (k) => i + k < bytes.length && (bytes[i + k] & 0xc0) === 0x80;
  if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    const b1 = bytes[i + 1];
    if (b === 0xe0 && b1 < 0xa0) return 0;
    if (b === 0xed && b1 >= 0xa0) return 0;
    return 3;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const b1 = bytes[i + 1];
    if (b === 0xf0 && b1 < 0x90) return 0;
    if (b === 0xf4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// UTF-8 where valid, Windows-1252 byte by byte where not.
export function decodeUtf8Lenient(input) {
  const bytes = asBytes(input);
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    // fall through to the mixed reading below
  }
  // Never more UTF-16 units than bytes: a 4-byte sequence gives 2 units, everything else 1.
  const units = new Uint16Array(bytes.length);
  let n = 0;
  let i = 0;
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) i = 3;
  while (i < bytes.length) {
    const b = bytes[i];
    if (b < 0x80) {
      units[n++] = b;
      i += 1;
      continue;
    }
    const len = utf8SeqLength(bytes, i);
    if (!len) {
      units[n++] = cp1252(b);
      i += 1;
      continue;
    }
    let cp = b & (0xff >> (len + 1));
    for (let k = 1; k < len; k++) cp = (cp << 6) | (bytes[i + k] & 0x3f);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units[n++] = 0xd800 + (cp >> 10);
      units[n++] = 0xdc00 + (cp & 0x3ff);
    } else {
      units[n++] = cp;
    }
    i += len;
  }
  return new TextDecoder('utf-16le').decode(units.subarray(0, n));
}

function bomEncoding(b) {
  if (b[0] === 0xef && b[1] === 0xbb && b[2] === 0xbf) return 'utf-8';
  if (b[0] === 0xfe && b[1] === 0xff) return 'utf-16be';
  if (b[0] === 0xff && b[1] === 0xfe) return 'utf-16le';
  // No mark, but "<" or "<?" written in 16-bit units.
  if (b[0] === 0x3c && b[1] === 0 && b[2] !== 0) return 'utf-16le';
  if (b[0] === 0 && b[1] === 0x3c && b[2] === 0) return 'utf-16be';
  return '';
}

// The encoding named by an XML declaration at the start (blanks before it are tolerated).
export function declaredEncoding(input) {
  const bytes = asBytes(input);
  const head = String.fromCharCode(...bytes.subarray(0, Math.min(bytes.length, 512)));
  const m = /^\s*<\?xml\b[^>]*?\bencoding\s*=\s*["']\s*([A-Za-z][\w.:+-]*)\s*["']/.exec(head);
  return m ? m[1].toLowerCase() : '';
}

// { text, encoding }: the text and the name of the encoding it was read in.
export function decodeBytes(input) {
  const bytes = asBytes(input);
  const bom = bomEncoding(bytes);
  if (bom === 'utf-8') return { text: decodeUtf8Lenient(bytes), encoding: 'utf-8' };
  if (bom) return { text: new TextDecoder(bom).decode(bytes), encoding: bom };
  const declared = declaredEncoding(bytes);
  // A declaration readable as ASCII cannot be telling the truth about 16 or 32-bit units.
  if (declared && !/^(utf-?8|utf-?16|utf-?32|ucs-?[24]|unicode)/.test(declared)) {
    let decoder = null;
    try {
      decoder = new TextDecoder(declared);
    } catch {
      decoder = null; // a name the browser does not know: read it as if undeclared
    }
    if (decoder && decoder.encoding !== 'replacement') {
      return { text: decoder.decode(bytes), encoding: decoder.encoding };
    }
  }
  return { text: decodeUtf8Lenient(bytes), encoding: 'utf-8' };
}

export function decodeText(input) {
  return decodeBytes(input).text;
}

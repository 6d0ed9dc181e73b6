// Reading timed text from podcast hosts: chapter files (Podcasting 2.0 JSON), transcripts
// (WebVTT, SubRip, Podcasting 2.0 JSON) and times written in show notes ("12:34", "1:02:03").
// Pure functions, no DOM: every byte here comes from an outside host, so nothing is trusted
// (wrong types, missing members, huge files and times out of order all read as "no entry").

const MOST_CHAPTERS = 500;
const MOST_CUES = 20000;
const MOST_CUE_CHARS = 2000;

function num(v) {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
  return typeof n === 'number' && Number.isFinite(n) && n >= 0 ? n : null;
}

function str(v, max = 300) {
  return typeof v === 'string' ? v.replace(/\s+/g, ' ').trim().slice(0, max) : '';
}

function httpUrl(v) {
  const s = str(v, 2000);
  return /^https?:\/\//i.test(s) ? s : '';
}

// Transcript formats the player can show, best first.
const TRANSCRIPT_TYPES = ['text/vtt', 'application/x-subrip', 'application/srt', 'text/srt', 'application/json'];

// The transcript to show of an episode's list ({ url, type, language }): the best format,
// a translation in the listener's language (`lang`, as "en-GB") first; null when none.
export function pickTranscript(transcripts, lang = '') {
  const list = Array.isArray(transcripts) ? transcripts.filter((t) => t && typeof t.url === 'string' && t.url) : [];
  const mine = String(lang || '').slice(0, 2).toLowerCase();
  const rank = (t) => (TRANSCRIPT_TYPES.indexOf(t.type) + 1 || TRANSCRIPT_TYPES.length + 1)
    - (mine && String(t.language || '').toLowerCase().startsWith(mine) ? 10 : 0);
  return list.slice().sort((a, b) => rank(a) - rank(b))[0] || null;
}

// Chapters in start order, without entries the file hides from the table of contents.
// `list` entries: { start, title, href?, image? } (Podlove chapters come in this shape too).
export function normaliseChapters(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const c of list) {
    if (!c || typeof c !== 'object' || c.toc === false) continue;
    const start = num(c.start ?? c.startTime);
    if (start === null) continue;
    const ch = { start, title: str(c.title) || `Chapter ${out.length + 1}` };
    const href = httpUrl(c.href ?? c.url);
    if (href) ch.href = href;
    const image = httpUrl(c.image ?? c.img);
    if (image) ch.image = image;
    out.push(ch);
    if (out.length >= MOST_CHAPTERS) break;
  }
  return out.sort((a, b) => a.start - b.start);
}

// A Podcasting 2.0 chapters file: {"version":"1.2.0","chapters":[{"startTime":0,"title":…}]}.
export function parseChaptersJson(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    return [];
  }
  return normaliseChapters(data && data.chapters);
}

// The chapter playing at `secs`: the last one started at or before it (-1 before the first).
export function chapterIndexAt(chapters, secs) {
  let found = -1;
  for (let i = 0; i < chapters.length; i += 1) {
    if (chapters[i].start <= secs + 0.25) found = i;
    else break;
  }
  return found;
}

// "01:02:03.500", "02:03,5", "1:02:03": seconds, or null.
export function parseClock(text) {
  const m = /^\s*(?:(\d+):)?(\d{1,2}):(\d{1,2})(?:[.,](\d{1,3}))?\s*$/.exec(text || '');
  if (!m) return null;
  const [, hh, mm, ss, frac] = m;
  if (Number(ss) > 59 || (hh !== undefined && Number(mm) > 59)) return null;
  return Number(hh || 0) * 3600 + Number(mm) * 60 + Number(ss) + (frac ? Number(`0.${frac}`) : 0);
}

const CUE_TIMING = /^\s*([\d:.,]+)\s+-->\s+([\d:.,]+)/;

function cleanCueText(lines) {
  let speaker = '';
  const text = lines.join(' ')
    // A WebVTT voice span names the speaker: <v Jane Doe>Hello
    .replace(/<v(?:\.[^\s>]*)?\s+([^>]*)>/i, (_, who) => { speaker = str(who, 80); return ''; })
    .replace(/<[^>]*>/g, '')
    .replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&nbsp;/g, ' ');
  return { text: str(text, MOST_CUE_CHARS), speaker };
}

// WebVTT and SubRip share the cue form: an optional id line, "start --> end", text lines.
function parseCueBlocks(text) {
  const cues = [];
  const blocks = String(text || '').replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n').split(/\n{2,}/);
  for (const block of blocks) {
    const lines = block.split('\n');
    const at = lines.findIndex((l) => CUE_TIMING.test(l));
    if (at < 0 || at > 1) continue;
    const [, a, b] = CUE_TIMING.exec(lines[at]);
    const start = parseClock(a);
    const end = parseClock(b);
    if (start === null || end === null) continue;
    const { text: body, speaker } = cleanCueText(lines.slice(at + 1));
    if (!body) continue;
    cues.push({ start, end: Math.max(start, end), text: body, ...(speaker ? { speaker } : {}) });
    if (cues.length >= MOST_CUES) break;
  }
  return cues.sort((a, b) => a.start - b.start);
}

export function parseVtt(text) {
  return parseCueBlocks(text);
}

export function parseSrt(text) {
  return parseCueBlocks(text);
}

// Podcasting 2.0 JSON transcript: {"segments":[{"startTime","endTime","body","speaker"}]}.
export function parseTranscriptJson(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    return [];
  }
  const segments = data && Array.isArray(data.segments) ? data.segments : [];
  const cues = [];
  for (const s of segments) {
    if (!s || typeof s !== 'object') continue;
    const start = num(s.startTime);
    const end = num(s.endTime);
    const body = str(s.body, MOST_CUE_CHARS);
    if (start === null || !body) continue;
    const cue = { start, end: end === null ? start : Math.max(start, end), text: body };
    const speaker = str(s.speaker, 80);
    if (speaker) cue.speaker = speaker;
    cues.push(cue);
    if (cues.length >= MOST_CUES) break;
  }
  return cues.sort((a, b) => a.start - b.start);
}

// By the declared type, else by the file's own first line.
export function parseTranscript(text, type = '') {
  const t = String(type).toLowerCase();
  if (t.includes('json')) return parseTranscriptJson(text);
  if (t.includes('vtt') || t.includes('srt') || t.includes('subrip')) return parseCueBlocks(text);
  return /^\s*[[{]/.test(text) ? parseTranscriptJson(text) : parseCueBlocks(text);
}

// The cue playing at `secs` (cues in start order): the last one started at or before it.
export function cueIndexAt(cues, secs) {
  let lo = 0;
  let hi = cues.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (cues[mid].start <= secs) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

// Times written in running text: [{ index, length, secs }]. "12:34" and "1:02:03" count;
// parts of longer numbers ("2024:12:01"), clock times ("10:30 am") and times past `maxSecs`
// (when known) do not.
export function findTimestamps(text, maxSecs = 0) {
  const out = [];
  const re = /(^|[^\d:.])((?:\d{1,2}:)?\d{1,2}:\d{2})(?![\d:]|\s*[ap]\.?m\b)/gi;
  let m;
  while ((m = re.exec(text))) {
    const secs = parseClock(m[2]);
    if (secs === null || (maxSecs > 0 && secs > maxSecs)) continue;
    out.push({ index: m.index + m[1].length, length: m[2].length, secs });
  }
  return out;
}

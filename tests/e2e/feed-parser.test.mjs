// The interface's feed parser, run in the real browser against a real-world feed corpus
// (NAME.rss with the expected NAME.json, in the reference parser's own field names), and
// the sanitiser that renders episode notes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser } from './helpers/browser.mjs';
import { startStaticServer } from './helpers/static-server.mjs';
import { uiDir, corpusDir } from './helpers/paths.mjs';

// Differences we keep on purpose: the reference parser ignores Atom <summary>, we show it.
const KNOWN_DIFFERENCES = {
  atom_published_updated: ['description'],
  atom_updated: ['description'],
};

let browser;
let server;
let page;

before(async () => {
  server = await startStaticServer(uiDir);
  browser = await launchBrowser();
  page = await browser.context.newPage();
  // Any page of the static server gives the origin the module imports need.
  await page.goto(`${server.url}js/podcasts/feed-parser.js`);
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function parseInPage(xml, options) {
  return page.evaluate(async ([src, opts]) => {
    const m = await import('/js/podcasts/feed-parser.js');
    try {
      return { feed: m.parseFeed(src, opts) };
    } catch (e) {
      return { error: String(e.message) };
    }
  }, [xml, options]);
}

// Our record in the reference parser's vocabulary, limited to what the expected file states.
function toReference(feed, expected, name) {
  const out = { title: feed.title || name };
  const feedMap = { description: 'description', cover_url: 'artwork', link: 'link', new_url: 'newUrl',
    type: 'type' };
  for (const [ref, ours] of Object.entries(feedMap)) {
    if (ref in expected) out[ref] = feed[ours];
  }
  out.episodes = feed.episodes.map((ep, i) => {
    const want = expected.episodes[i] || {};
    const e = {
      title: ep.title, guid: ep.guid, link: ep.link, published: ep.published, total_time: ep.duration,
      enclosures: ep.enclosures.map((x) => ({ url: x.url, mime_type: x.type, file_size: x.size })),
    };
    if ('description' in want) e.description = ep.summary;
    if ('description_html' in want) e.description_html = ep.notesHtml.trim();
    if ('episode_art_url' in want) e.episode_art_url = ep.image;
    if ('chapters' in want) e.chapters = ep.chapters;
    return e;
  });
  return out;
}

function pickExpected(expected, name) {
  const skip = KNOWN_DIFFERENCES[name] || [];
  const keep = ['title', 'description', 'cover_url', 'link', 'new_url', 'type'];
  const out = {};
  for (const k of keep) if (k in expected) out[k] = expected[k];
  out.episodes = (expected.episodes || []).map((ep) => {
    const e = {};
    for (const k of ['title', 'guid', 'link', 'published', 'total_time', 'enclosures',
      'description', 'description_html', 'episode_art_url', 'chapters']) {
      if (k in ep && !skip.includes(k)) e[k] = k === 'description_html' ? ep[k].trim() : ep[k];
    }
    e.enclosures = (ep.enclosures || []).map((x) => ({ url: x.url, mime_type: x.mime_type,
      file_size: x.file_size }));
    return e;
  });
  return out;
}

test('parses every feed of the real-world corpus as the reference parser does', async (t) => {
  const names = fs.readdirSync(corpusDir).filter((f) => f.endsWith('.rss')).map((f) => f.slice(0, -4));
  assert.ok(names.length >= 60, `corpus found at ${corpusDir}`);
  for (const name of names.sort()) {
    await t.test(name, async () => {
      const xml = fs.readFileSync(path.join(corpusDir, `${name}.rss`), 'utf8');
      const expected = JSON.parse(fs.readFileSync(path.join(corpusDir, `${name}.json`), 'utf8'));
      const paramFile = path.join(corpusDir, `${name}.param.json`);
      const params = fs.existsSync(paramFile) ? JSON.parse(fs.readFileSync(paramFile, 'utf8')) : {};
      const { feed, error } = await parseInPage(xml, {
        feedUrl: `file://tests/data/${name}.rss`, maxEpisodes: params.max_episodes || 0 });
      assert.equal(error, undefined);
      const want = pickExpected(expected, name);
      const got = toReference(feed, expected, name);
      for (const skip of KNOWN_DIFFERENCES[name] || []) {
        for (const ep of got.episodes) delete ep[skip];
      }
      assert.deepEqual(got, want);
    });
  }
});

test('feeds that are not feeds fail with words a listener understands', async () => {
  const cases = [
    ['', 'The feed was empty.'],
    ['<html><body>Oops</body>', 'not valid XML'],
    ['<html><body><p>Gateway</p></body></html>', 'did not return a podcast feed'],
    ['{"version":"x"', 'not valid JSON'],
    ['{"title":"No items"}', 'no items list'],
    ['Service unavailable', 'did not return a podcast feed'],
  ];
  for (const [src, words] of cases) {
    const { error } = await parseInPage(src, {});
    assert.ok(error && error.includes(words), `${JSON.stringify(src)} gave ${error}`);
  }
});

test('JSON Feed attachments become playable episodes, newest first', async () => {
  const src = JSON.stringify({
    version: 'https://jsonfeed.org/version/1.1', title: 'J', icon: 'https://example.org/i.png',
    items: [
      { id: '1', title: 'Old', date_published: '2024-01-01T00:00:00Z', content_html: '<p>one</p>',
        attachments: [{ url: 'https://example.org/1.mp3', mime_type: 'audio/mpeg',
          size_in_bytes: 100, duration_in_seconds: 61.5 }] },
      { id: '2', title: 'New', date_published: '2024-02-01T00:00:00Z',
        attachments: [{ url: '/2.m4a', mime_type: 'audio/mp4' }] },
      { id: '3', title: 'Text only, no audio' },
    ],
  });
  const { feed } = await parseInPage(src, { feedUrl: 'https://example.org/feed.json' });
  assert.deepEqual(feed.episodes.map((e) => [e.title, e.audioUrl, e.duration]), [
    ['New', 'https://example.org/2.m4a', 0],
    ['Old', 'https://example.org/1.mp3', 61],
    ['Text only, no audio', '', 0],
  ]);
  assert.equal(feed.artwork, 'https://example.org/i.png');
});

test('the sanitiser keeps formatting and links but drops scripts, handlers and bad URLs', async () => {
  const html = await page.evaluate(async () => {
    const m = await import('/js/core/sanitize.js');
    window.__pwned = 0;
    const out = m.sanitizeToString(
      '<h2 onclick="window.__pwned=1">Notes</h2><script>window.__pwned=2</script>' +
      '<img src="x" onerror="window.__pwned=3"><img src="https://ex.org/a.png" onload="x()">' +
      '<a href="javascript:window.__pwned=4">bad</a><a href="https://ex.org/p?a=1&b=2">good</a>' +
      '<iframe src="https://ex.org"></iframe><style>body{display:none}</style>' +
      '<p style="position:fixed">kept <em>text</em></p><form><input></form><svg><script>1</script></svg>');
    const box = document.createElement('div');
    box.innerHTML = out;
    document.body.appendChild(box);
    await new Promise((r) => setTimeout(r, 50));
    return { out, pwned: window.__pwned };
  });
  assert.equal(html.pwned, 0);
  assert.doesNotMatch(html.out, /script|onclick|onerror|onload|javascript:|iframe|style|<form|<svg/i);
  assert.match(html.out, /<h2>Notes<\/h2>/);
  assert.match(html.out, /<p>kept <em>text<\/em><\/p>/);
  assert.match(html.out, /<a href="https:\/\/ex.org\/p\?a=1&amp;b=2" target="_blank" rel="noopener noreferrer nofollow">good<\/a>/);
  assert.match(html.out, /<img src="\/api\/media\/icon\?url=https%3A%2F%2Fex.org%2Fa.png"/);
  assert.match(html.out, />bad</, 'a link with a bad address keeps its text');
});

// Feeds in other dialects and encodings, and OPML exports of other apps, read in the real
// browser by the interface's own modules. The real-world samples are read in place from the
// shared fixtures (SOURCES.md there gives each file's origin, licence and what a correct
// reader makes of it); small cases the samples do not show are written here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser } from './helpers/browser.mjs';
import { startStaticServer } from './helpers/static-server.mjs';
import { uiDir, dialectsDir, opmlSamplesDir, fixturesDir } from './helpers/paths.mjs';

let browser;
let server;
let page;

before(async () => {
  server = await startStaticServer(uiDir);
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(`${server.url}js/podcasts/feed-parser.js`);
});

after(async () => {
  await browser?.close();
  server?.close();
});

const b64 = (bytes) => Buffer.from(bytes).toString('base64');

// The feed record of some bytes, cut down to what the tables look at.
async function parseBytes(bytes, feedUrl = 'http://127.0.0.1:9/feed') {
  return page.evaluate(async ([data, url]) => {
    const { parseFeed } = await import('/js/podcasts/feed-parser.js');
    const { decodeText } = await import('/js/core/text-decode.js');
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    try {
      const f = parseFeed(bytes, { feedUrl: url });
      return {
        text: decodeText(bytes),
        feed: { title: f.title, author: f.author, link: f.link, description: f.description,
          artwork: f.artwork, episodes: f.episodes.map((e) => ({ id: e.id, title: e.title,
            audioUrl: e.audioUrl, audioType: e.audioType, published: e.published, duration: e.duration })) },
      };
    } catch (e) {
      return { error: String(e.message) };
    }
  }, [b64(bytes), feedUrl]);
}

const audioCount = (feed) => feed.episodes.filter((e) => /^audio\//i.test(e.audioType)).length;

// One row a sample: its feed title, how many episodes play audio, and what else shows the
// dialect was read (episodes, a decoded text, fields only that dialect carries).
const DIALECT_SAMPLES = [
  ['feedrs_rss_0.91_missing_id_iso8859-1.xml', 'Servicio de Personal - Ingreso - Diputación de valencia', 0],
  ['nodefeedparser_mediacontent-dupes_iso8859-1.xml', 'Home | Mail Online', 0, (feed) => {
    // Two enclosures (a picture and a video) beside Media RSS copies: the RSS video plays.
    assert.equal(feed.episodes.length, 1);
    assert.equal(feed.episodes[0].audioType, 'video/mp4');
    assert.match(feed.episodes[0].audioUrl, /-697_154x115\.mp4$/);
  }],
  ['feedparser_euc-kr-item.xml', '', 0, (feed, text) => assert.ok(text.includes('<description>\ub144</description>'))],
  ['feedparser_utf-16le-bom.xml', '', 0, (feed) => assert.equal(feed.episodes.length, 0)],
  ['feedparser_utf-16be-bom.xml', '', 0, (feed) => assert.equal(feed.episodes.length, 0)],
  ['rssparser_craigslist_rdf.rss', 'craigslist SF bay area | apts/housing for rent search', 0, (feed) => {
    assert.equal(feed.episodes.length, 25);
    assert.ok(feed.episodes.every((e) => e.published > 1.4e9), 'dc:date read');
  }],
  ['feedrs_rss_1.0_biorxiv.xml', 'bioRxiv Subject Collection: Genomics', 0, (feed) => {
    assert.equal(feed.episodes.length, 1);
    assert.equal(feed.artwork, 'https://www.biorxiv.org/sites/default/files/bioRxiv_article.jpg');
  }],
  ['gofeed_version_rss_092.xml', '', 0, (feed) => assert.equal(feed.episodes.length, 0)],
  ['feedparser_rss2.0NSwithModules.xml', 'RSS Tests - RSS2.0 w/ NS', 0, (feed) => {
    assert.deepEqual(feed.episodes.map((e) => e.title), ['Test Item - RSS2.0 w/ NS']);
  }],
  ['rssparser_itunes-keywords_old-itunes-ns.rss', 'Taverncast - Happy Hour in Your Head - Since 2005', 1, (feed) => {
    assert.match(feed.author, /^Bryce Erwin, Bill Ticknor/);
    assert.equal(feed.episodes[0].duration, 69 * 60 + 50);
    assert.equal(feed.episodes[0].published, Date.UTC(2015, 10, 7, 17) / 1000);
  }],
  ['feedparser_http_i18n_atom03.xml', 'Iñtërnâtiônàlizætiøn', 0, (feed) => {
    assert.equal(feed.link, 'http://example.com/');
    assert.equal(feed.description, "If your parser thinks this is well-formed, it's right.");
  }],
  ['feedparser_atom10_entry_link_rel_enclosure.xml', '', 0],
  ['feedrs_atom_example_1_no-namespace.xml', 'dive into mark', 1, (feed) => {
    assert.deepEqual(feed.episodes.map((e) => [e.title, e.audioUrl, e.published]), [
      ['Atom draft-07 snapshot', 'http://example.org/audio/ph34r_my_podcast.mp3', Date.UTC(2003, 11, 13, 12, 29, 29) / 1000]]);
  }],
  ['gofeed_version_json_10.json', 'title', 1],
  ['gofeed_version_json_11.json', 'title', 1],
  ['partytime_themnshow_podcasting20.xml', 'The Mike Neumann Show', 54],
  ['feedparser_psc_rss2.0simplechapter2items.xml', '', 0],
  ['rssparser_atom-customfields_media-group.atom', 'L2inc', 0, (feed) => {
    assert.equal(feed.episodes.length, 15);
    assert.ok(feed.episodes.every((e) => e.audioUrl === ''), 'a Flash player is not audio');
  }],
];

test('real-world feeds in other dialects and encodings read as a correct reader reads them', async (t) => {
  for (const [file, title, audio, check] of DIALECT_SAMPLES) {
    await t.test(file, async () => {
      const { feed, text, error } = await parseBytes(fs.readFileSync(path.join(dialectsDir, file)));
      assert.equal(error, undefined);
      assert.equal(feed.title, title);
      assert.equal(audioCount(feed), audio);
      if (check) check(feed, text);
    });
  }
});

// Windows-1251 for Cyrillic letters (А–я are 0xC0–0xFF), enough for the cases below.
function cp1251(s) {
  return Buffer.from(Array.from(s, (ch) => {
    const cp = ch.codePointAt(0);
    if (cp < 0x80) return cp;
    if (cp >= 0x410 && cp <= 0x44f) return cp - 0x410 + 0xc0;
    throw new Error(`no Windows-1251 byte for ${ch}`);
  }));
}

const rss = (title) => `<rss version="2.0"><channel><title>${title}</title></channel></rss>`;
const utf8 = (s) => Buffer.from(s, 'utf8');

test('feed bytes are decoded by mark, then declaration, then UTF-8 with Windows-1252 for stray bytes', async () => {
  const cases = [
    ['stray Windows-1252 bytes in UTF-8', Buffer.concat([utf8('<rss><channel><title>naïve It'),
      Buffer.from([0x92]), utf8('s caf'), Buffer.from([0xe9]), utf8('</title></channel></rss>')]), 'naïve It’s café'],
    ['Windows-1251, declared after blank lines', Buffer.concat([
      utf8('\n\n<?xml version="1.0" encoding="windows-1251"?>'), cp1251(rss('Новости дня'))]), 'Новости дня'],
    ['ISO-8859-1 read as browsers read it, 0x80 as the euro sign', Buffer.concat([
      utf8("<?xml version='1.0' encoding='ISO-8859-1'?>"), Buffer.from(rss('Crème brûlée \x80 5'), 'latin1')]),
    'Crème brûlée € 5'],
    ['a UTF-8 mark wins over the declaration', Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]),
      utf8(`<?xml version="1.0" encoding="iso-8859-1"?>${rss('Crème')}`)]), 'Crème'],
    ['UTF-16 without a mark', Buffer.from(`<?xml version="1.0" encoding="UTF-16"?>${rss('Ünïcödé')}`, 'utf16le'), 'Ünïcödé'],
    ['an encoding the browser does not know', utf8(`<?xml version="1.0" encoding="x-made-up"?>${rss('Grüße')}`), 'Grüße'],
    ['a false UTF-16 declaration on ASCII bytes', utf8(`<?xml version="1.0" encoding="utf-16"?>${rss('Grüße')}`), 'Grüße'],
  ];
  for (const [name, bytes, title] of cases) {
    const { feed, error } = await parseBytes(bytes);
    assert.equal(error, undefined, name);
    assert.equal(feed.title, title, name);
  }
});

test('HTML entities, bare "&" and control characters are recovered; CDATA stays as written', async () => {
  const xml = `<?xml version="1.0"?>
<rss version="2.0"><channel><title>Tom & Jerry&nbsp;Caf&eacute; &bogus; &#x1F600; Show\u0001</title>
<item><title>One & Two &amp; Three</title><guid>g1</guid>
<description><![CDATA[Fish &amp; Chips & more]]></description>
<enclosure url="http://ex.org/a.mp3?x=1&y=2" type="audio/mpeg"/></item></channel></rss>`;
  const { feed, error } = await parseBytes(utf8(xml));
  assert.equal(error, undefined);
  assert.equal(feed.title, 'Tom & Jerry\u00a0Café &bogus; \u{1F600} Show');
  assert.equal(feed.episodes[0].title, 'One & Two & Three');
  assert.equal(feed.episodes[0].audioUrl, 'http://ex.org/a.mp3?x=1&y=2');
  const summary = await page.evaluate(async (src) => {
    const { parseFeed } = await import('/js/podcasts/feed-parser.js');
    return parseFeed(src).episodes[0].summary;
  }, xml);
  assert.equal(summary, 'Fish &amp; Chips & more');
  // Entities the feed declares itself are its own, not HTML's.
  const declared = await parseBytes(utf8(`<?xml version="1.0"?>
<!DOCTYPE rss [<!ENTITY show "The Big Show"><!ENTITY eacute "E!">]>
<rss version="0.91"><channel><title>&show; & Caf&eacute;</title></channel></rss>`));
  assert.equal(declared.feed?.title, 'The Big Show & CafE!');
  // Broken structure is still refused, with words a listener understands.
  const { error: broken } = await parseBytes(utf8('<rss><channel><title>Cut off & lost</channel>'));
  assert.match(broken, /not valid XML/);
});

test('the enclosure wins over Media RSS, audio over video, and untitled versions still make an episode', async () => {
  const xml = `<rss version="2.0" xmlns:media="http://search.yahoo.com/mrss/"><channel><title>M</title>
<item><guid isPermaLink="false">versions</guid><media:group>
  <media:content url="http://ex.org/v/show-hd.mp4" type="video/mp4"/>
  <media:content url="http://ex.org/a/show-audio.m4a" type="audio/mp4"/>
  <media:content url="http://ex.org/i/cover.jpg" type="image/jpeg"/></media:group></item>
<item><title>Enclosure and a Media RSS video</title><guid isPermaLink="false">enc</guid>
  <media:content url="http://ex.org/m.mp4" type="video/mp4"/><enclosure url="http://ex.org/e.mp3" type="audio/mpeg"/></item>
<item><title>Video enclosure and a Media RSS audio</title><guid isPermaLink="false">enc-video</guid>
  <enclosure url="http://ex.org/e.mp4" type="video/mp4"/><media:content url="http://ex.org/m.mp3" type="audio/mpeg"/></item>
<item><title>Media RSS medium only</title><guid isPermaLink="false">medium</guid>
  <media:content url="http://ex.org/s?id=1" medium="video"/><media:content url="http://ex.org/s?id=2" medium="audio"/></item>
<item><title>Picture only</title><guid isPermaLink="false">picture</guid><enclosure url="http://ex.org/p.jpg" type="image/jpeg"/></item>
</channel></rss>`;
  const { feed, error } = await parseBytes(utf8(xml));
  assert.equal(error, undefined);
  assert.deepEqual(Object.fromEntries(feed.episodes.map((e) => [e.id, [e.title, e.audioUrl]])), {
    versions: ['show-audio', 'http://ex.org/a/show-audio.m4a'],
    enc: ['Enclosure and a Media RSS video', 'http://ex.org/e.mp3'],
    'enc-video': ['Video enclosure and a Media RSS audio', 'http://ex.org/e.mp4'],
    medium: ['Media RSS medium only', 'http://ex.org/s?id=2'],
    picture: ['Picture only', ''],
  });
});

test('dates without a zone are UTC whatever zone the computer is in', async () => {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'Pacific/Auckland' });
  try {
    const U = (y, mo, d, h = 0, mi = 0, s = 0) => Date.UTC(y, mo - 1, d, h, mi, s) / 1000;
    const cases = [
      ['Sat, 07 Nov 2015 12:00:00', U(2015, 11, 7, 12)],
      ['2015-11-07T12:00:00', U(2015, 11, 7, 12)],
      ['2015-11-07 12:00', U(2015, 11, 7, 12)],
      ['November 7, 2015 12:00', U(2015, 11, 7, 12)],
      ['2015-11-07', U(2015, 11, 7)],
      ['07 Nov 2015 12:00:00 EST', U(2015, 11, 7, 17)],
      ['Sat, 7 Nov 15 12:00 GMT', U(2015, 11, 7, 12)],
      ['Saturday, 07-Nov-2015 12:00:00 UTC', U(2015, 11, 7, 12)],
      ['Sat, 07 Nov 2015 12:00:00 +0200', U(2015, 11, 7, 10)],
      ['2015-11-07T12:00:00.250-03:30', U(2015, 11, 7, 15, 30)],
      ['Sat, 07 Nov 2015 12:00:00 EAT', U(2015, 11, 7, 9)],
      ['Sat, 07 Nov 2015 12:00:00 XYZT', U(2015, 11, 7, 12)],
      ['not a date', 0],
      ['2015-13-45', 0],
    ];
    const got = await page.evaluate(async (texts) => {
      const { parseDate } = await import('/js/podcasts/feed-parser.js');
      return { offset: new Date(2015, 10, 7).getTimezoneOffset(), values: texts.map(parseDate) };
    }, cases.map(([s]) => s));
    assert.equal(got.offset, -780, 'the page runs in New Zealand summer time');
    assert.deepEqual(got.values.map((v, i) => [cases[i][0], v]), cases);
  } finally {
    await cdp.send('Emulation.setTimezoneOverride', { timezoneId: '' }).catch(() => {});
  }
});

async function readOpmlBytes(bytes) {
  return page.evaluate(async (data) => {
    const { readOpml } = await import('/js/podcasts/opml.js');
    try {
      const r = readOpml(Uint8Array.from(atob(data), (c) => c.charCodeAt(0)));
      return { feeds: r.feeds.map((f) => [f.name, f.feedUrl]), skipped: r.skipped, damaged: r.damaged };
    } catch (e) {
      return { error: String(e.message) };
    }
  }, b64(bytes));
}

const ownOpml = path.join(fixturesDir, 'opml', 'odd-case-latin1.opml');

// One row a file: the feeds a correct importer creates and what it reports left out.
const OPML_SAMPLES = [
  ['listparser_feeds.opml', [['listparser blog', 'https://kurtmckee.org/tag/listparser/feed'],
    ['listparser changelog', 'https://github.com/kurtmckee/listparser/commits/main.atom']]],
  ['listparser_hier-2-nested.opml', [['feedname', 'http://domain/feed']]],
  ['listparser_outline_type-case_insensitive.opml', [['feedname', 'http://domain/feed']]],
  ['listparser_outline_text-overrides_title.opml', [['text', 'http://domain/feed']]],
  ['listparser_include_outline_url.opml', [], { list: 1 }],
  ['listparser_link_outline_url.opml', [], { list: 1 }],
  ['listparser_malformed_undefined-entity-attribute.opml', [['arch&egregiouslyundefined;ology', 'http://domain1/feed']]],
  ['listparser_malformed_end-element-missing.opml', [['malformed', 'https://domain/feed']], {}, true],
  ['castero_valid_no_head.opml', [['feed1', 'http://feed1'], ['feed2', 'http://feed2']]],
  ['castero_broken_parse.opml', [['feed1', 'http://feed1'], ['feed2', 'http://feed2']], {}, true],
  [ownOpml, [
    ['Les Prévisions', 'http://127.0.0.1:9/feeds/previsions.xml'],
    ['Knækbrød & Co', 'http://127.0.0.1:9/feeds/knaekbrod.xml'],
    ['Café Müller', 'http://127.0.0.1:9/feeds/cafe.xml'],
    ['Tom & Jerry', 'http://127.0.0.1:9/feeds/tom.xml?a=1&b=2'],
  ], { list: 1, address: 1, duplicate: 1 }],
];

test('OPML exports of other apps import the feeds a correct importer finds', async (t) => {
  for (const [file, feeds, skipped = {}, damaged = false] of OPML_SAMPLES) {
    await t.test(path.basename(file), async () => {
      const got = await readOpmlBytes(fs.readFileSync(path.isAbsolute(file) ? file : path.join(opmlSamplesDir, file)));
      assert.equal(got.error, undefined);
      assert.deepEqual(got.feeds, feeds);
      assert.deepEqual(got.skipped, { list: 0, address: 0, duplicate: 0, ...skipped });
      assert.equal(got.damaged, damaged);
    });
  }
});

test('files that are not subscription lists are refused, and the import message names what was skipped', async () => {
  for (const src of ['', '<html><body><p>Sign in</p></body></html>', rss('A feed, not a list'),
    '<?xml version="1.0"?><outline text="x" xmlUrl="http://x/">']) {
    const { error } = await readOpmlBytes(utf8(src));
    assert.equal(error, 'That file is not an OPML subscription list.', JSON.stringify(src));
  }
  const messages = await page.evaluate(async () => {
    const { importMessage } = await import('/js/podcasts/opml.js');
    const feeds = [{}, {}, {}];
    return [
      importMessage({ feeds, skipped: { list: 2, address: 1, duplicate: 0 }, damaged: false }, 3),
      importMessage({ feeds: [{}], skipped: { list: 0, address: 0, duplicate: 0 }, damaged: true }, 1),
    ];
  });
  assert.deepEqual(messages, [
    'Imported 3 new subscriptions from 3 in the file. Skipped 3: 2 links to other lists, 1 without a feed address.',
    'Imported 1 new subscription from 1 in the file. The file is damaged; these are the entries that could still be read.',
  ]);
});

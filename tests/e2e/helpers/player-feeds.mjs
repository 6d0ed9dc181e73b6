// A loopback podcast host for the player tests: a feed whose episodes carry Podcasting 2.0
// chapters and transcripts (JSON, WebVTT, SubRip), Podlove chapters and times in their notes,
// and a feed long enough to need "Show more episodes". Audio comes from the media fixture
// server (a 60 s tone).
import http from 'node:http';

export const CHAPTERS = [
  { startTime: 0, title: 'Cold open' },
  { startTime: 20, title: 'The interview' },
  { startTime: 40, title: 'Listener mail' },
  { startTime: 50, title: 'Hidden from the list', toc: false },
];

export const VTT = `WEBVTT

1
00:00:00.000 --> 00:00:10.000
<v Ann>Welcome to the chapter show.

2
00:00:10.000 --> 00:00:30.000
<v Bob>Glad to be here &amp; talking.

3
00:00:30.000 --> 00:01:00.000
<v Ann>Now the listener mail.
`;

export const SRT = '1\r\n00:00:00,000 --> 00:00:25,000\r\nFirst line of the second episode\r\n\r\n'
  + '2\r\n00:00:25,000 --> 00:01:00,000\r\nSecond line of the second episode\r\n';

function chapterFeed(base, audio) {
  return `<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"
  xmlns:podcast="https://podcastindex.org/namespace/1.0" xmlns:psc="http://podlove.org/simple-chapters"
  xmlns:content="http://purl.org/rss/1.0/modules/content/">
  <channel>
    <title>Chapter Show</title>
    <itunes:author>Timed Text FM</itunes:author>
    <item>
      <title>Chapters and a transcript</title>
      <guid isPermaLink="false">chapter-show-1</guid>
      <pubDate>Tue, 01 Dec 2026 09:00:00 +0000</pubDate>
      <content:encoded><![CDATA[<p>At 0:20 the interview starts; mail from 00:40. Recorded 10:30 am.</p>]]></content:encoded>
      <enclosure url="${audio}?ep=c1" type="audio/wav" length="1000"/>
      <itunes:duration>00:01:00</itunes:duration>
      <podcast:chapters url="${base}/chapters.json" type="application/json+chapters"/>
      <podcast:transcript url="${base}/transcript.vtt" type="text/vtt"/>
      <podcast:transcript url="${base}/transcript.html" type="text/html"/>
    </item>
    <item>
      <title>Podlove chapters</title>
      <guid isPermaLink="false">chapter-show-2</guid>
      <pubDate>Mon, 30 Nov 2026 09:00:00 +0000</pubDate>
      <description>Plain notes: skip to 0:45 for the end.</description>
      <enclosure url="${audio}?ep=c2" type="audio/wav" length="1000"/>
      <itunes:duration>00:01:00</itunes:duration>
      <psc:chapters version="1.2">
        <psc:chapter start="00:00:00" title="Start"/>
        <psc:chapter start="00:00:30.500" title="Middle"/>
      </psc:chapters>
      <podcast:transcript url="${base}/transcript.srt" type="application/x-subrip"/>
    </item>
    <item>
      <title>Missing audio</title>
      <guid isPermaLink="false">chapter-show-3</guid>
      <enclosure url="${base}/gone.mp3" type="audio/mpeg" length="1000"/>
    </item>
  </channel>
</rss>
`;
}

function longFeed(audio, count) {
  const items = [];
  for (let n = 1; n <= count; n += 1) {
    items.push(`<item><title>Long episode ${n}</title><guid isPermaLink="false">long-${n}</guid>
      <enclosure url="${audio}?ep=long${n}" type="audio/wav" length="1000"/></item>`);
  }
  return `<?xml version="1.0"?><rss version="2.0"><channel><title>Long Show</title>${items.join('')}</channel></rss>`;
}

export function startPlayerFeeds(audioBase) {
  const audio = `${audioBase}/audio/tone.wav`;
  const server = http.createServer((req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    const path = req.url.split('?')[0];
    const send = (type, body) => {
      res.writeHead(200, { 'Content-Type': type });
      res.end(body);
    };
    if (path === '/chapters.xml') send('application/rss+xml', chapterFeed(base, audio));
    else if (path === '/long.xml') send('application/rss+xml', longFeed(audio, 65));
    else if (path === '/chapters.json') send('application/json', JSON.stringify({ version: '1.2.0', chapters: CHAPTERS }));
    else if (path === '/transcript.vtt') send('text/vtt', VTT);
    else if (path === '/transcript.srt') send('application/x-subrip', SRT);
    else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here');
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const base = `http://127.0.0.1:${server.address().port}`;
      resolve({ base, chapterFeed: `${base}/chapters.xml`, longFeed: `${base}/long.xml`,
        stop: () => new Promise((r) => server.close(r)) });
    });
  });
}

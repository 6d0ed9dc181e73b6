// The test catalogue: every feed, picture and stream points at the loopback fixture server.
export function fixtureSeed(base) {
  return {
    podcasts: [
      { id: 'fixture-hour', name: 'Fixture Radio Hour', artist: 'Loopback FM', cat: 'News',
        desc: 'Three test episodes with a tone.', feedUrl: `${base}/feeds/show.xml`, artwork: `${base}/img/cover.png` },
      { id: 'fixture-atom', name: 'Atom Fixture Show', artist: 'Loopback FM', cat: 'Talk',
        desc: 'An Atom feed.', feedUrl: `${base}/feeds/show.atom`, artwork: `${base}/img/cover.jpg` },
      { id: 'fixture-json', name: 'JSON Fixture Show', artist: 'Loopback FM', cat: 'Faith',
        desc: 'A JSON feed.', feedUrl: `${base}/feeds/show.json`, artwork: `${base}/img/icon.svg` },
      { id: 'fixture-broken', name: 'Broken Feed Show', artist: 'Nowhere', cat: 'Talk',
        desc: 'Its host answers 500.', feedUrl: `${base}/feeds/error500`, artwork: `${base}/img/error.html` },
    ],
    bibles: [
      { id: 'fixture-bible', title: 'Fixture Bible', language: 'English', version: 'KJV',
        streamUrl: `${base}/audio/live` },
    ],
    stations: [
      { id: 'fixture-live', name: 'Loopback Live', country: 'KE', genre: 'News',
        streamUrl: `${base}/audio/live`, artwork: `${base}/img/cover.png` },
    ],
  };
}

#!/usr/bin/env python3
"""The refresh benchmark's loopback podcast host: N feeds of 50-300 items each (about
250 KB per feed on average), every reply held back by a fixed delay, conditional
requests (If-None-Match / If-Modified-Since) answered with 304, gzip when asked.
It counts the feed requests and what it sends: GET /__stats answers {"requests",
"full", "not_modified", "body_bytes", "other" (requests for anything else)}, GET /__reset zeroes them, GET /feeds.opml lists every feed.

    feed_host.py --port 0 --feeds 500 --delay-ms 50    (prints "PORT <n>" when ready)
"""
import argparse
import gzip
import hashlib
import json
import random
import threading
import time
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

WORDS = ("podcast episode listener studio morning evening interview guest story news "
         "music science history culture weekly special report season question answer "
         "review travel kitchen garden city river mountain story archive").split()
LAST_MODIFIED = formatdate(1797000000, usegmt=True)


def make_feed(base, index):
    rng = random.Random(index)
    items = rng.randint(50, 300)
    now = 1797500000
    out = [f'<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0" '
           f'xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel>'
           f'<title>Bench Show {index}</title><link>{base}/</link>'
           f'<itunes:author>Bench Studio {index % 37}</itunes:author>'
           f'<description>The benchmark show number {index}.</description>'
           f'<itunes:image href="{base}/img/{index}.png"/>']
    for i in range(items):
        text = " ".join(rng.choice(WORDS) for _ in range(170))
        published = formatdate(now - (index * 7 + i * 86400 * 3), usegmt=True)
        out.append(f'<item><title>Episode {i} of show {index}</title>'
                   f'<guid isPermaLink="false">bench-{index}-{i}</guid><pubDate>{published}</pubDate>'
                   f'<enclosure url="{base}/audio/{index}/{i}.mp3" length="{1000000 + i}" '
                   f'type="audio/mpeg"/><itunes:duration>{1200 + i}</itunes:duration>'
                   f'<description>{text}</description></item>')
    out.append("</channel></rss>\n")
    return "".join(out).encode()


class Host:
    def __init__(self, base, feeds):
        self.lock = threading.Lock()
        self.feeds = {}
        for index in range(feeds):
            body = make_feed(base, index)
            self.feeds[f"/feed/{index}.xml"] = (body, gzip.compress(body, 5),
                                                '"' + hashlib.sha1(body).hexdigest()[:20] + '"')
        self.reset()

    def reset(self):
        with self.lock:
            self.stats = {"requests": 0, "full": 0, "not_modified": 0, "body_bytes": 0, "other": 0}

    def count(self, key, body_bytes=0):
        with self.lock:
            self.stats["requests"] += 1
            self.stats[key] += 1
            self.stats["body_bytes"] += body_bytes


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # A deep listen queue: with the default of 5, a burst of connections waits for the
    # kernel's one-second SYN retry, which would be charged to the clients.
    request_queue_size = 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--feeds", type=int, default=500)
    ap.add_argument("--delay-ms", type=int, default=50)
    args = ap.parse_args()
    delay = args.delay_ms / 1000.0
    server = Server(("127.0.0.1", args.port), BaseHTTPRequestHandler)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    host = Host(base, args.feeds)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body:
                self.wfile.write(body)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/__stats":
                with host.lock:
                    self.reply(200, json.dumps(host.stats).encode(), [("Content-Type", "application/json")])
                return
            if path == "/__reset":
                host.reset()
                self.reply(200, b"{}")
                return
            if path == "/feeds.opml":
                lines = "".join(f'<outline type="rss" text="Bench Show {i}" xmlUrl="{base}/feed/{i}.xml"/>'
                                for i in range(args.feeds))
                self.reply(200, f'<?xml version="1.0"?><opml version="2.0"><body>{lines}</body></opml>'.encode())
                return
            feed = host.feeds.get(path)
            time.sleep(delay)
            if not feed:
                with host.lock:
                    host.stats["other"] += 1  # artwork and the like: not feeds
                self.reply(404)
                return
            body, packed, etag = feed
            validators = [("ETag", etag), ("Last-Modified", LAST_MODIFIED)]
            asked = self.headers.get("If-None-Match")
            since = self.headers.get("If-Modified-Since")
            if (asked and etag in [t.strip() for t in asked.split(",")]) or (not asked and since == LAST_MODIFIED):
                host.count("not_modified")
                self.reply(304, b"", validators)
                return
            headers = [("Content-Type", "application/rss+xml; charset=utf-8")] + validators
            if "gzip" in (self.headers.get("Accept-Encoding") or ""):
                body = packed
                headers.append(("Content-Encoding", "gzip"))
            host.count("full", len(body))
            self.reply(200, body, headers)

    server.RequestHandlerClass = Handler
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

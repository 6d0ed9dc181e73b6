#!/usr/bin/env python3
"""Writes the request bodies of a heavy listener's library for the state benchmark: a
progress map of N entries (about 175 bytes each, as the interface stores them) and S
subscriptions, each as a /api/state/put body.
Usage: make_library.py N S OUT_DIR"""
import json
import sys

entries, subs, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]


def episode_key(i):
    return f"https://feeds.example.com/show-{i % 500:03d}/episode-{i:05d}"


progress = {
    episode_key(i): {
        "pos": round((i * 37) % 3600 + 0.5, 1),
        "dur": 3600,
        "at": 1700000000000 + i * 1000,
        "title": f"Episode {i} of a show with a long title",
        "done": i % 5 == 0,
    }
    for i in range(entries)
}
subscriptions = [
    {
        "id": f"sub-{i}",
        "name": f"Subscribed Show {i}",
        "artist": f"Studio {i % 37}",
        "cat": "News",
        "desc": "Interviews, stories and a weekly round-up.",
        "feedUrl": f"https://feeds.example.com/show-{i:03d}/feed.xml",
        "artwork": f"https://feeds.example.com/show-{i:03d}/art.png",
        "subscribedAt": 1700000000000 + i,
    }
    for i in range(subs)
]
with open(f"{out}/progress.json", "w", encoding="utf-8") as f:
    json.dump({"section": "progress", "data": progress}, f, separators=(",", ":"))
# The same map as another program writes it: a blank after every comma and colon.
with open(f"{out}/progress_spaced.json", "w", encoding="utf-8") as f:
    json.dump({"section": "progress", "data": progress}, f)
with open(f"{out}/subscriptions.json", "w", encoding="utf-8") as f:
    json.dump({"section": "subscriptions", "data": subscriptions}, f, separators=(",", ":"))

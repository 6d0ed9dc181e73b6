#!/usr/bin/env python3
"""Writes a seed catalogue of N podcasts (about 330 bytes each) for the API benchmark.
Usage: make_catalogue.py N OUT.json"""
import json
import sys

count, out = int(sys.argv[1]), sys.argv[2]
cats = ["News", "Faith", "Business", "Comedy", "Education", "Sports", "Music", "Health"]
podcasts = [
    {
        "id": f"bench-{i}",
        "name": f"Bench Podcast {i}",
        "artist": f"Studio {i % 37}",
        "cat": cats[i % len(cats)],
        "desc": f"Episode notes for show {i}: interviews, stories and a weekly round-up "
                "of what happened, told by hosts who care about the details.",
        "feedUrl": f"http://127.0.0.1:9/feeds/show-{i}.xml",
        "artwork": f"http://127.0.0.1:9/art/show-{i}.png",
        "country": "ke",
    }
    for i in range(count)
]
bibles = [{"title": f"Bible {i}", "language": "sw", "version": "SUV"} for i in range(10)]
with open(out, "w", encoding="utf-8") as f:
    json.dump({"podcasts": podcasts, "bibles": bibles}, f)

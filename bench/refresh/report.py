#!/usr/bin/env python3
"""Prints the refresh benchmark's figures for one delay from the files bench_refresh.sh
wrote (gp-*.json, quarlo.json) with ratios against gPodder and the targets; exits 1
when one is missed.

    report.py WORK DELAY_MS FEEDS
"""
import json
import sys
from pathlib import Path

work, delay, feeds = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
load = lambda name: json.loads((work / name).read_text())
quarlo = load("quarlo.json")
missed = False


def ratio(a, b):
    return a / b if b else float("inf")


def check(label, value, limit):
    global missed
    ok = value <= limit
    missed |= not ok
    return f"{label} {value:.2f}x (target <= {limit}x: {'met' if ok else 'MISSED'})"


print(f"bench_refresh: {feeds} feeds, every reply delayed {delay} ms")
for run, time_limit, cpu_limit in (("first", 0.5, 1.0), ("second", 0.5, 0.5)):
    gp, gp_host, q = load(f"gp-{run}.json"), load(f"gp-{run}-host.json"), quarlo[run]
    q_cpu = q["cpuEngine"] + q["cpuBrowser"]
    print(f"  {run} refresh:")
    print(f"    gPodder:    {gp['seconds']:.1f} s, {gp_host['requests']} requests "
          f"({gp_host['full']} x 200, {gp_host['not_modified']} x 304), "
          f"{gp_host['body_bytes'] / 1e6:.1f} MB sent, CPU {gp['cpu']:.1f} s")
    print(f"    Quarlo Pod: {q['seconds']:.1f} s, {q['host']['requests']} requests "
          f"({q['host']['full']} x 200, {q['host']['not_modified']} x 304), "
          f"{q['host']['body_bytes'] / 1e6:.1f} MB sent, CPU {q_cpu:.1f} s "
          f"(engine and curl {q['cpuEngine']:.1f}, browser {q['cpuBrowser']:.1f})")
    print(f"    ratios: time {ratio(q['seconds'], gp['seconds']):.2f}x, requests "
          f"{ratio(q['host']['requests'], gp_host['requests']):.2f}x, bytes "
          f"{ratio(q['host']['body_bytes'], gp_host['body_bytes']) if gp_host['body_bytes'] else 0:.2f}x, "
          f"CPU {ratio(q_cpu, gp['cpu']):.2f}x")
    print("    " + check("time", ratio(q["seconds"], gp["seconds"]), time_limit) + "; "
          + check("CPU", ratio(q_cpu, gp["cpu"]), cpu_limit))
    if run == "second":
        sent = q["host"]["full"]
        missed |= sent > 0
        print(f"    feed bodies sent: {sent} (target 0: {'met' if sent == 0 else 'MISSED'})")
    memory_ok = q["peakPageMB"] <= 300
    task_ok = q["longestTaskMs"] <= 200
    missed |= not (memory_ok and task_ok)
    print(f"    browser: the page's process at most {q['peakPageMB']:.0f} MB (target <= 300: "
          f"{'met' if memory_ok else 'MISSED'}), its JS heap {q['peakHeapMB']:.0f} MB, all the "
          f"browser's processes {q['peakMemoryMB']:.0f} MB; "
          f"{q['longTasks']} long tasks, longest {q['longestTaskMs']:.0f} ms (target <= 200: "
          f"{'met' if task_ok else 'MISSED'})")
sys.exit(1 if missed else 0)

#!/usr/bin/env python3
"""Runs a command and prints {"seconds", "cpu"} as JSON: its wall time and the CPU
seconds (user + system) of it and every child it waited for.

    timed.py -- gpo update
"""
import json
import os
import resource
import subprocess
import sys
import time

args = sys.argv[1:]
if args and args[0] == "--":
    args = args[1:]
start = time.monotonic()
with open(os.devnull, "wb") as quiet:
    code = subprocess.call(args, stdout=quiet, stderr=quiet)
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({"seconds": time.monotonic() - start, "cpu": usage.ru_utime + usage.ru_stime,
                  "exit": code}))

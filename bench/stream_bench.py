#!/usr/bin/env python3
"""Chat streaming benchmark: one long SSE answer from a fast mock engine
(stream_bench.c), fetched three ways, interleaved round by round: directly
from the engine, through nginx (proxy_buffering off) and through the
harness's POST /api/chat. For each answer size (10,000 and 100,000 pieces by
default) it prints the medians and minimums of time to first byte and total
time, both as ratios to the direct fetch, the CPU time of each relaying
process per answer and per forwarded megabyte, and the harness's scan time
(POST /api/scan), which every chat pays before it calls the engine.

--before PATH adds an older build of the harness as one more way, in the
same rounds, for a before-and-after comparison within one run.

Usage: bench/stream_bench.py [path/to/quva-connect] [--pieces N[,N...]] [--runs N] [--before PATH]
Needs cc and nginx (Debian's nginx-light will do); runs everything as the
calling user on free loopback ports, in a temp folder it removes.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from benchlib import (DEFAULT_HARNESS, build_helper, cpu_ms, loadavg, start_engine, start_harness,
                      start_nginx, stop_all)

NGINX_PROXY = """
        location / {
            proxy_pass http://127.0.0.1:%(engine)d;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
        }
"""


def measure(exe, harness, work, pieces, runs, before=None):
    procs = []
    try:
        engine, engine_port = start_engine(exe, pieces)
        procs.append(engine)
        nginx, nginx_port = start_nginx(work, NGINX_PROXY % {"engine": engine_port})
        procs.append(nginx)
        h, port, token = start_harness(harness, work, {"bench": "http://127.0.0.1:%d/v1" % engine_port})
        procs.append(h)
        if before:
            hb, bport, btoken = start_harness(before, work, {"bench": "http://127.0.0.1:%d/v1" % engine_port})
            procs.append(hb)

        chat = json.dumps({"engine_id": "bench", "model": "bench-model",
                           "messages": [{"role": "user", "content": "Write a long story."}]})
        ways = {
            "direct": [str(engine_port), "/v1/chat/completions", chat],
            "nginx": [str(nginx_port), "/v1/chat/completions", chat],
            "harness": [str(port), "/api/chat", chat, token],
            "scan": [str(port), "/api/scan", "{}", token],
        }
        # Whose CPU time each way costs: the relaying process (the engine's
        # own for the direct fetch). Unlike elapsed time, this hardly moves
        # with the load of the machine.
        owner = {"direct": engine.pid, "nginx": nginx.pid, "harness": h.pid, "scan": h.pid}
        if before:
            ways["before"] = [str(bport), "/api/chat", chat, btoken]
            owner["before"] = hb.pid
        results = {k: [] for k in ways}
        cpu = {k: 0.0 for k in ways}
        loads = []
        for i in range(runs + 2):  # the first two rounds warm up
            for name, args in ways.items():
                before = cpu_ms(owner[name])
                p = subprocess.run([exe, "client", *args], capture_output=True, text=True)
                if i >= 2:
                    cpu[name] += cpu_ms(owner[name]) - before
                if name != "scan" and p.returncode != 0:
                    sys.exit("%s: incomplete answer (%s)" % (name, p.stdout.strip()))
                ttfb, total, size = (int(x) for x in p.stdout.split())
                if i >= 2:
                    results[name].append((ttfb, total, size))
            loads.append(loadavg())
    finally:
        stop_all(procs)
    return results, {k: v / runs for k, v in cpu.items()}, statistics.median(loads)


def report(pieces, runs, results, cpu, load):
    def summary(pick):
        return {k: (pick([r[0] for r in v]), pick([r[1] for r in v]), v[0][2]) for k, v in results.items()}

    size = results["harness"][0][2]
    print("\n== %d pieces (%.2f MB), %d runs each, load average %.1f (microseconds; the machine's load"
          " shows in the medians, the minimum is the cost without it)" % (pieces, size / 1e6, runs, load))
    for label, pick in (("median", statistics.median), ("minimum", min)):
        med = summary(pick)
        d_ttfb, d_total, _ = med["direct"]
        print("\n%s" % label)
        print("%-8s %10s %10s %10s %12s %12s" % ("way", "ttfb", "total", "bytes", "ttfb/direct", "total/direct"))
        for name in ("direct", "nginx", "harness", "before"):
            if name not in med:
                continue
            ttfb, total, nbytes = med[name]
            print("%-8s %10.0f %10.0f %10d %12.2f %12.3f" % (name, ttfb, total, nbytes, ttfb / d_ttfb,
                                                           total / d_total))
        scan = med["scan"][1]
        added_ttfb = med["harness"][0] - d_ttfb
        print("scan (POST /api/scan, whole reply): %.0f us" % scan)
        print("harness added to ttfb: %.0f us = scan %+.0f us" % (added_ttfb, added_ttfb - scan))
        print("added to total: nginx %.0f us, harness %.0f us"
              % (med["nginx"][1] - d_total, med["harness"][1] - d_total))
        print("harness total / nginx total: %.3f" % (med["harness"][1] / med["nginx"][1]))
        print("harness ttfb - nginx ttfb: %+.0f us" % (med["harness"][0] - med["nginx"][0]))
        if "before" in med:
            print("before total / nginx total: %.3f; before ttfb - nginx ttfb: %+.0f us"
                  % (med["before"][1] / med["nginx"][1], med["before"][0] - med["nginx"][0]))
    mb = size / 1e6
    # The harness's CPU per answer includes the scan that precedes the
    # engine call; per megabyte it is given both with and without it.
    fwd = cpu["harness"] - cpu["scan"]
    # /proc counts CPU time in 10 ms ticks: over all runs that is close for
    # the long answers, and only a rough figure for a scan alone.
    print("\nCPU time per answer (ms, counted in 10 ms ticks over all runs): engine %.1f, nginx %.1f,"
          " harness %.1f (a scan alone: %.1f)"
          % (cpu["direct"], cpu["nginx"], cpu["harness"], cpu["scan"]))
    print("CPU per forwarded MB (ms/MB): nginx %.1f, harness %.1f (without the scan %.1f);"
          " harness/nginx %.2f (without the scan %.2f)"
          % (cpu["nginx"] / mb, cpu["harness"] / mb, fwd / mb, cpu["harness"] / cpu["nginx"],
             fwd / cpu["nginx"]))
    if "before" in cpu:
        print("before: CPU per answer %.1f ms, per forwarded MB %.1f ms/MB, before/nginx %.2f"
              % (cpu["before"], cpu["before"] / mb, cpu["before"] / cpu["nginx"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness", nargs="?", default=DEFAULT_HARNESS)
    ap.add_argument("--pieces", default="10000,100000", help="answer sizes, comma-separated")
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--before", help="an older build of the harness to compare within the same rounds")
    opts = ap.parse_args()
    before = os.path.abspath(opts.before) if opts.before else None
    harness = os.path.abspath(opts.harness)
    if not os.path.exists(harness):
        sys.exit("no harness at %s" % harness)

    work = tempfile.mkdtemp(prefix="quva-stream-bench-")
    try:
        exe = build_helper(work)
        for pieces in (int(x) for x in opts.pieces.split(",")):
            report(pieces, opts.runs, *measure(exe, harness, work, pieces, opts.runs, before))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

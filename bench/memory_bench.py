#!/usr/bin/env python3
"""Resident memory of the serving harness: idle after start-up (and after a
few page, health and status requests), at the peak of 100 concurrent chat
streams, and once they are over. Each stream is a paced answer (the mock
engine pauses between pieces) so that all of them are open at the same
time; the harness's VmRSS is sampled every 10 ms while they run, and VmHWM
gives the peak that sampling may miss. For scale, nginx's own RSS while it
relays the same 100 streams (one worker, proxy_buffering off) is sampled
the same way.

--before PATH measures an older build of the harness the same way in every
run, right after the current one, for a before-and-after comparison.

Usage: bench/memory_bench.py [path/to/quva-connect] [--streams N] [--runs N] [--before PATH]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from benchlib import (DEFAULT_HARNESS, build_helper, loadavg, start_engine, start_harness, start_nginx,
                      private_kb, status_kb, stop_all, thread_count)

NGINX_PROXY = """
        location / {
            proxy_pass http://127.0.0.1:%(engine)d;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
        }
"""

# A program that does nothing but load the system's libcurl (and the thirty
# libraries it brings) and initialise it: the floor under the harness's own
# resident size in the native build.
CURL_FLOOR_C = r"""
#include <curl/curl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
int main(void) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    puts("ready");
    fflush(stdout);
    pause();
    return 0;
}
"""



def warm_up(port, token):
    """The page, the health check and one /api/status (which loads the HTTP
    client): what a harness holds once a user has opened the console."""
    for path in ("/", "/healthz"):
        urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10).read()
    req = urllib.request.Request("http://127.0.0.1:%d/api/status" % port, headers={"X-QUVA-Token": token})
    urllib.request.urlopen(req, timeout=10).read()

def curl_floor_kb(work):
    src, exe = os.path.join(work, "floor.c"), os.path.join(work, "floor")
    with open(src, "w") as f:
        f.write(CURL_FLOOR_C)
    if subprocess.run(["cc", "-O2", "-o", exe, src, "-lcurl"]).returncode != 0:
        return None
    p = subprocess.Popen([exe], stdout=subprocess.PIPE)
    try:
        p.stdout.readline()
        return status_kb(p.pid, "VmRSS")
    finally:
        p.kill()
        p.wait()


PIECES = 1500
GAP_US = 1000  # about 1.5 s per answer plus the engine's scheduling


def settle_rss(pid, quiet=0.3, limit=5.0):
    """RSS once it has stopped moving for QUIET seconds (threads that ended
    give their stacks back a little after the last reply)."""
    end = time.monotonic() + limit
    last, since = status_kb(pid, "VmRSS"), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = status_kb(pid, "VmRSS")
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def streams(exe, pid, port, path, body, token, n):
    """Runs N concurrent clients; returns (peak sampled RSS kB, peak
    threads, failures)."""
    args = [exe, "client", str(port), path, body] + ([token] if token else [])
    clients = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) for _ in range(n)]
    peak, threads, stop = 0, 0, threading.Event()

    def sample():
        nonlocal peak, threads
        while not stop.is_set():
            try:
                peak = max(peak, status_kb(pid, "VmRSS"))
                threads = max(threads, thread_count(pid))
            except (OSError, KeyError):
                pass
            time.sleep(0.01)

    t = threading.Thread(target=sample)
    t.start()
    failures = sum(1 for c in clients if c.wait() != 0)
    stop.set()
    t.join()
    return peak, threads, failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness", nargs="?", default=DEFAULT_HARNESS)
    ap.add_argument("--streams", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--before", help="an older build of the harness, measured in the same runs")
    opts = ap.parse_args()
    before = os.path.abspath(opts.before) if opts.before else None
    harness = os.path.abspath(opts.harness)
    if not os.path.exists(harness):
        sys.exit("no harness at %s" % harness)

    work = tempfile.mkdtemp(prefix="quva-memory-bench-")
    procs = []
    try:
        exe = build_helper(work)
        engine, engine_port = start_engine(exe, PIECES, GAP_US)
        procs.append(engine)
        nginx, nginx_port = start_nginx(work, NGINX_PROXY % {"engine": engine_port})
        procs.append(nginx)
        nginx_idle = settle_rss(nginx.pid)
        floor = curl_floor_kb(work)
        chat = json.dumps({"engine_id": "bench", "model": "bench-model",
                           "messages": [{"role": "user", "content": "Write a long story."}]})

        rows, b_rows = [], []
        for run in range(opts.runs):
            h, port, token = start_harness(harness, work, {"bench": "http://127.0.0.1:%d/v1" % engine_port})
            procs.append(h)
            start_rss = settle_rss(h.pid)
            warm_up(port, token)
            idle = settle_rss(h.pid)
            idle_uss = private_kb(h.pid)
            peak, threads, failed = streams(exe, h.pid, port, "/api/chat", chat, token, opts.streams)
            hwm = status_kb(h.pid, "VmHWM")
            after = settle_rss(h.pid)
            after_uss = private_kb(h.pid)
            n_peak, _, n_failed = streams(exe, nginx.pid, nginx_port, "/v1/chat/completions", chat, None,
                                          opts.streams)
            rows.append((start_rss, idle, peak, hwm, after, threads, failed, n_peak, n_failed, loadavg(), idle_uss,
                         after_uss))
            stop_all([h])
            procs.remove(h)
            if before:
                hb, bport, btoken = start_harness(before, work, {"bench": "http://127.0.0.1:%d/v1" % engine_port})
                procs.append(hb)
                warm_up(bport, btoken)
                b_idle = settle_rss(hb.pid)
                b_peak, b_threads, b_failed = streams(exe, hb.pid, bport, "/api/chat", chat, btoken, opts.streams)
                b_hwm = status_kb(hb.pid, "VmHWM")
                b_rows.append((b_idle, b_peak, b_hwm, b_threads, b_failed, settle_rss(hb.pid)))
                stop_all([hb])
                procs.remove(hb)

        print("%d concurrent streams of %d pieces (paced %d us), %d runs; RSS in MiB (kB/1024)" % (opts.streams, PIECES, GAP_US, opts.runs))
        print("%4s %8s %8s %9s %9s %8s %8s %9s %8s %7s %10s %6s"
              % ("run", "started", "idle", "idle USS", "streams", "VmHWM", "after", "after USS", "threads",
                 "failed", "nginx(str)", "load"))
        for i, r in enumerate(rows):
            print("%4d %8.1f %8.1f %9.1f %9.1f %8.1f %8.1f %9.1f %8d %7d %10.1f %6.1f"
                  % (i + 1, r[0] / 1024, r[1] / 1024, r[10] / 1024, r[2] / 1024, r[3] / 1024, r[4] / 1024,
                     r[11] / 1024, r[5], r[6], r[7] / 1024, r[9]))
        med = [statistics.median(r[i] for r in rows) for i in range(len(rows[0]))]
        print("median: idle %.1f MiB (goal < 8: %.2f of it; unshared %.1f MiB); during %d streams peak"
              " %.1f MiB, VmHWM %.1f MiB (goal < 40: %.2f of it); after %.1f MiB (%.2f x idle; unshared %.1f"
              " MiB); nginx during the same streams %.1f MiB"
              % (med[1] / 1024, med[1] / 1024 / 8, med[10] / 1024, opts.streams, med[2] / 1024,
                 med[3] / 1024, med[3] / 1024 / 40, med[4] / 1024, med[4] / med[1], med[11] / 1024,
                 med[7] / 1024))
        print("during the streams: harness / nginx %.2f (sampled peak), %.2f (VmHWM)"
              % (med[2] / med[7], med[3] / med[7]))
        if b_rows:
            bm = [statistics.median(r[i] for r in b_rows) for i in range(6)]
            print("before: idle %.1f MiB; during %d streams peak %.1f MiB, VmHWM %.1f MiB (%d threads);"
                  " before / nginx %.2f (sampled peak), %.2f (VmHWM); after %.1f MiB (%.2f x idle)"
                  % (bm[0] / 1024, opts.streams, bm[1] / 1024, bm[2] / 1024, bm[3], bm[1] / med[7], bm[2] / med[7],
                     bm[5] / 1024, bm[5] / bm[0]))
        print("for scale: nginx idle %.1f MiB; a program that only loads and initialises libcurl %s"
              % (nginx_idle / 1024, "%.1f MiB" % (floor / 1024) if floor else "(could not be built)"))
        if any(r[6] or r[8] for r in rows):
            print("warning: some streams did not end with [DONE]")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

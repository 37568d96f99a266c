#!/usr/bin/env python3
"""Chat streaming benchmark: one long SSE answer (10,000 pieces by default)
from a fast mock engine (stream_bench.c), fetched three ways in one run:
directly from the engine, through nginx (proxy_buffering off) and through the
harness's POST /api/chat. Prints the medians of time to first byte and total
time, and both as ratios to the direct fetch; also the harness's scan time
(POST /api/scan), which every chat pays before it calls the engine.

Usage: bench/stream_bench.py [path/to/quva-connect] [--pieces N] [--runs N]
Needs cc and nginx (Debian's nginx-light will do); runs everything as the
calling user on free loopback ports, in a temp folder it removes.
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ms(pid):
    """User plus system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def wait_port(port, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing answers on port %d" % port)


NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        location / {
            proxy_pass http://127.0.0.1:%(engine)d;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
        }
    }
}
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness", nargs="?", default=os.path.join(HERE, "..", "build", "native", "quva-connect"))
    ap.add_argument("--pieces", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=21)
    opts = ap.parse_args()
    harness = os.path.abspath(opts.harness)
    if not os.path.exists(harness):
        sys.exit("no harness at %s" % harness)

    work = tempfile.mkdtemp(prefix="quva-stream-bench-")
    procs = []
    try:
        exe = os.path.join(work, "stream_bench")
        subprocess.run(["cc", "-O2", "-pthread", "-o", exe, os.path.join(HERE, "stream_bench.c")], check=True)

        engine = subprocess.Popen([exe, "engine", "0", str(opts.pieces)], stdout=subprocess.PIPE)
        procs.append(engine)
        engine_port = int(engine.stdout.readline())

        nginx_port = free_port()
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF % {"dir": work, "port": nginx_port, "engine": engine_port})
        nginx = subprocess.Popen(["nginx", "-p", work, "-c", os.path.join(work, "nginx.conf"),
                                  "-e", os.path.join(work, "error.log")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nginx)
        wait_port(nginx_port)

        config = os.path.join(work, "engines.json")
        with open(config, "w") as f:
            json.dump({"engines": [{"id": "bench", "base_url": "http://127.0.0.1:%d/v1" % engine_port}]}, f)
        env = {"PATH": "/usr/bin:/bin", "HOME": work, "QUVA_LOCAL_CONFIG": config, "LANG": "C.UTF-8"}
        h = subprocess.Popen([harness, "--no-browser", "--relay-url=", "--port", "0"], env=env, cwd=work,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        procs.append(h)
        port = None
        for raw in h.stderr:
            m = re.search(rb"Local UI fallback: http://127\.0\.0\.1:(\d+)/", raw)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            sys.exit("the harness did not start")
        page = urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=10).read()
        token = re.search(rb'name="quva-token" content="([0-9a-f]+)"', page).group(1).decode()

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
        results = {k: [] for k in ways}
        cpu = {k: 0.0 for k in ways}
        for i in range(opts.runs + 2):  # the first two rounds warm up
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

        def summary(pick):
            return {k: (pick([r[0] for r in v]), pick([r[1] for r in v]), v[0][2]) for k, v in results.items()}

        print("%d pieces, %d runs each (microseconds; the machine's load shows in the medians, the"
              " minimum is the cost without it)" % (opts.pieces, opts.runs))
        for label, pick in (("median", statistics.median), ("minimum", min)):
            med = summary(pick)
            d_ttfb, d_total, _ = med["direct"]
            print("\n%s" % label)
            print("%-8s %10s %10s %10s %12s %12s" % ("way", "ttfb", "total", "bytes", "ttfb/direct",
                                                     "total/direct"))
            for name in ("direct", "nginx", "harness"):
                ttfb, total, size = med[name]
                print("%-8s %10.0f %10.0f %10d %12.2f %12.3f" % (name, ttfb, total, size, ttfb / d_ttfb,
                                                               total / d_total))
            scan = med["scan"][1]
            added_ttfb = med["harness"][0] - d_ttfb
            print("scan (POST /api/scan, whole reply): %.0f us" % scan)
            print("harness added to ttfb: %.0f us = scan + %.0f us" % (added_ttfb, added_ttfb - scan))
            print("added to total: nginx %.0f us, harness %.0f us"
                  % (med["nginx"][1] - d_total, med["harness"][1] - d_total))
        print("\nCPU time per answer (ms): engine %.1f, nginx %.1f, harness %.1f (a scan alone: %.1f)"
              % tuple(cpu[k] / opts.runs for k in ("direct", "nginx", "harness", "scan")))
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Helpers shared by the Python benchmarks: free ports, per-process CPU time
and resident memory from /proc, the load average, and starting the harness
and nginx on loopback as the calling user."""

import json
import os
import re
import socket
import subprocess
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_HARNESS = os.path.join(HERE, "..", "build", "native", "quva-connect")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ms(pid):
    """User plus system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def status_kb(pid, field):
    """A kB figure of /proc/PID/status, such as VmRSS or VmHWM."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def private_kb(pid):
    """Pages of the process that no other process shares (USS): what it
    really costs, where RSS also counts the shared library pages it
    touched."""
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def loadavg():
    """The one-minute load average, printed next to every figure: on a shared
    machine it says how much a figure can be trusted."""
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def wait_port(port, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing answers on port %d" % port)


def build_helper(work):
    """Compiles stream_bench.c (mock engine and timing client) into work."""
    exe = os.path.join(work, "stream_bench")
    subprocess.run(["cc", "-O2", "-pthread", "-o", exe, os.path.join(HERE, "stream_bench.c")], check=True)
    return exe


def start_engine(exe, pieces, gap_us=0):
    engine = subprocess.Popen([exe, "engine", "0", str(pieces), str(gap_us)], stdout=subprocess.PIPE)
    return engine, int(engine.stdout.readline())


def start_harness(harness, work, engines):
    """Starts the serving harness with engines.json listing ENGINES (id to
    base URL) and no relay or browser; returns (process, port, token)."""
    config = os.path.join(work, "engines.json")
    with open(config, "w") as f:
        json.dump({"engines": [{"id": k, "base_url": v} for k, v in engines.items()]}, f)
    env = {"PATH": "/usr/bin:/bin", "HOME": work, "QUVA_LOCAL_CONFIG": config, "LANG": "C.UTF-8"}
    # Allocator settings given to the bench itself (GLIBC_TUNABLES, for
    # trying an arena or trim setting) reach the harness too.
    if "GLIBC_TUNABLES" in os.environ:
        env["GLIBC_TUNABLES"] = os.environ["GLIBC_TUNABLES"]
    h = subprocess.Popen([harness, "--no-browser", "--relay-url=", "--port", "0"], env=env, cwd=work,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    port = None
    for raw in h.stderr:
        m = re.search(rb"Local UI fallback: http://127\.0\.0\.1:(\d+)/", raw)
        if m:
            port = int(m.group(1))
            break
    if port is None:
        raise RuntimeError("the harness did not start")
    # Keep draining the log so that a full pipe never blocks the harness.
    threading.Thread(target=lambda: [None for _ in h.stderr], daemon=True).start()
    page = urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=10).read()
    token = re.search(rb'name="quva-token" content="([0-9a-f]+)"', page).group(1).decode()
    return h, port, token


NGINX_HEAD = """
daemon off;
master_process %(master)s;
worker_processes %(workers)s;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
%(body)s
    }
}
"""


def start_nginx(work, body, workers=1):
    """Starts nginx with one server block holding BODY; returns (process,
    port). With one worker there is no master process, so the process's own
    CPU time is all of nginx's."""
    port = free_port()
    conf = os.path.join(work, "nginx-%d.conf" % port)
    with open(conf, "w") as f:
        f.write(NGINX_HEAD % {"dir": work, "port": port, "body": body, "workers": workers,
                "master": "on" if workers != 1 else "off"})
    n = subprocess.Popen(["nginx", "-p", work, "-c", conf, "-e", os.path.join(work, "error.log")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return n, port


def stop_all(procs):
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()

#!/usr/bin/python3
"""The web cache side by side with squid's, on loopback.

One run starts a local origin (nginx) serving a 20 KB picture, Quellport with its cache on and
squid with its memory cache on, warms both caches with the picture, and prints a table: cache
hits per second (wrk) at 10 and 100 connections through each, and the latency of one request
answered by a miss (a picture not stored yet, fetched and stored) against one answered by a hit.
Everything binds 127.0.0.1; nothing leaves this machine.

    bench/cache_proxies.py [--bin build/bin] [--seconds 5]
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from http_proxies import CLIENT_CPUS, ORIGIN_CPUS, PINNED, PROXY_CPUS, free_port, on_cpus, wait_port  # noqa: E402

PICTURE_BYTES = 20 * 1000
MISSES = 200


def start_origin(folder):
    port = free_port()
    os.chmod(folder, 0o755)
    root = os.path.join(folder, "www")
    os.makedirs(os.path.join(root, "miss"))
    picture = bytes((i * 7) & 0xFF for i in range(PICTURE_BYTES))
    for name in ["hit.png"] + ["miss/%d.png" % i for i in range(MISSES)]:
        with open(os.path.join(root, name), "wb") as f:
            f.write(picture)
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes 2; pid %(d)s/nginx.pid; error_log %(d)s/nginx.err;
events { worker_connections 4096; }
http { access_log %(d)s/access.log; sendfile on; keepalive_requests 1000000; expires 1h;
  types { image/png png; }
  client_body_temp_path %(d)s/t1; proxy_temp_path %(d)s/t2; fastcgi_temp_path %(d)s/t3;
  uwsgi_temp_path %(d)s/t4; scgi_temp_path %(d)s/t5;
  server { listen 127.0.0.1:%(p)d; root %(r)s; } }
""" % {"d": folder, "p": port, "r": root})
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", folder], stderr=subprocess.DEVNULL,
                            preexec_fn=on_cpus(ORIGIN_CPUS))
    wait_port(port, proc, "nginx")
    return proc, port


def start_quellport(binary, folder):
    port = free_port()
    home = os.path.join(folder, "quellport")
    os.makedirs(home)
    with open(os.path.join(home, "ps.ini"), "w") as f:
        f.write("[main]\nstarted=1\n[options]\nlog=0\n[ProxyServices]\nweb=%d\n"
                "[caching]\nusecache=1\ntype=0\nsize=50\n" % port)
    env = dict(os.environ, QUELLPORT_HOME=home, QUELLPORT_ADDRESSES="127.0.0.1")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([os.path.join(binary, "quellport")], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=on_cpus(PROXY_CPUS))
    wait_port(port, proc, "quellport")
    return proc, port


def start_squid(folder):
    port = free_port()
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o777)
    conf = os.path.join(folder, "squid.conf")
    with open(conf, "w") as f:
        f.write("http_port 127.0.0.1:%d\nacl local src 127.0.0.1\nhttp_access allow local\nhttp_access deny all\n"
                "cache_mem 64 MB\nmaximum_object_size_in_memory 1 MB\nworkers 1\npid_filename %s/squid.pid\n"
                "access_log none\ncache_log %s/squid.log\ncache_store_log none\ncoredump_dir %s\n"
                "shutdown_lifetime 0 seconds\n" % (port, folder, folder, folder))
    proc = subprocess.Popen(["squid", "-N", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=on_cpus(PROXY_CPUS))
    wait_port(port, proc, "squid")
    return proc, port


def one_get(proxy_port, url):
    """Seconds for one GET through the proxy on a new connection, to the end of the reply."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", proxy_port)) as s:
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % url).encode())
        got = 0
        while True:
            data = s.recv(65536)
            if not data:
                break
            got += len(data)
    elapsed = time.perf_counter() - start
    if got < PICTURE_BYTES:
        sys.exit("short reply (%d bytes) for %s" % (got, url))
    return elapsed


def wrk(proxy_port, url, connections, seconds, folder):
    script = os.path.join(folder, "hit.lua")
    with open(script, "w") as f:
        f.write('wrk.path = "%s"\n' % url)
    threads = 2 if connections >= 2 else 1
    r = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", "-s", script,
                        "http://127.0.0.1:%d/" % proxy_port], stdout=subprocess.PIPE, text=True,
                       preexec_fn=on_cpus(CLIENT_CPUS))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", r.stdout)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", r.stdout)
    return rps, float(p99.group(1)) * scale, errors.group(0) if errors else ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()
    for tool in ("nginx", "wrk", "squid"):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/packages.sh lists the packages)" % tool)
    folder = tempfile.mkdtemp(prefix="qp-cache-bench-")
    procs = []
    try:
        origin, origin_port = start_origin(folder)
        procs.append(origin)
        peers = {}
        for name, start in (("quellport", lambda: start_quellport(args.bin, os.path.join(folder, "q"))),
                            ("squid", lambda: start_squid(os.path.join(folder, "s")))):
            proc, port = start()
            procs.append(proc)
            peers[name] = port
        base = "http://127.0.0.1:%d" % origin_port
        hit_url = base + "/hit.png"
        rows = []
        for name, port in peers.items():
            for _ in range(3):
                one_get(port, hit_url)  # stored by the first, answered from the cache after
        log = os.path.join(folder, "access.log")
        before = sum(1 for line in open(log) if "/hit.png" in line)
        for connections in (10, 100):
            results = {name: wrk(port, hit_url, connections, args.seconds, folder) for name, port in peers.items()}
            q = results["quellport"][0]
            for name, (rps, p99, errors) in results.items():
                rows.append(("20 KB hit, %d conn" % connections, name, "%.0f req/s" % rps, "%.2f ms" % p99,
                             "%.2f" % (q / rps), errors))
        after = sum(1 for line in open(log) if "/hit.png" in line)
        latency = {}
        for name, port in peers.items():
            misses = [one_get(port, base + "/miss/%d.png" % i) for i in range(MISSES // 2 * (name == "quellport"),
                                                                          MISSES // 2 * (1 + (name == "quellport")))]
            hits = [one_get(port, hit_url) for _ in range(MISSES // 2)]
            latency[name] = (statistics.median(misses) * 1000, statistics.median(hits) * 1000)
        print("CPUs: origin %s, proxy %s, client %s" % (sorted(ORIGIN_CPUS), sorted(PROXY_CPUS), sorted(CLIENT_CPUS))
              if PINNED else "CPUs: shared (fewer than 5)")
        print("origin requests for the hit picture during the hit runs: %d" % (after - before))
        print("%-20s %-10s %14s %10s %18s  %s" % ("test", "proxy", "rate", "p99", "quellport ratio", "errors"))
        for row in rows:
            print("%-20s %-10s %14s %10s %18s  %s" % row)
        for name, (miss, hit) in latency.items():
            print("%-20s %-10s %14s %10s %18s" % ("miss vs hit", name, "%.3f ms miss" % miss, "%.3f ms hit" % hit,
                                                   "miss/hit %.2f" % (miss / hit)))
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

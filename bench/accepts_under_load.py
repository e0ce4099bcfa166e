#!/usr/bin/python3
"""New connections while the proxy is busy: Quellport against tinyproxy and squid on loopback.

wrk keeps N keep-alive connections busy with small GETs through the proxy (a local nginx is
the origin); meanwhile a burst of new clients connects at once, each sends one GET and waits
for the first byte of its answer. The table gives, per proxy, the busy connections' request
rate, how many of the burst got an answer, how fast they were taken (answered per second
from the first connect to the last answer) and the median and p99 time from connect to the
first byte. Everything binds 127.0.0.1; nothing leaves this machine.

    bench/accepts_under_load.py [--bin build/bin] [--busy 1000] [--burst 2000] [--seconds 8]
"""
import argparse
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_proxies as hp  # noqa: E402  the origin and the proxies, started the same way


def burst(proxy_port, origin_port, count, timeout):
    """Connects `count` clients at once; each sends a GET and waits for its first byte.
    Returns (answered, seconds from the first connect to the last answer, latencies)."""
    request = ("GET http://127.0.0.1:%d/small.txt HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n"
               % (origin_port, origin_port)).encode()
    sel = selectors.DefaultSelector()
    started = {}
    begin = time.monotonic()
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", proxy_port))
        started[s] = time.monotonic()
        sel.register(s, selectors.EVENT_WRITE, "connecting")
    latencies = []
    last = begin
    deadline = begin + timeout
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    sel.unregister(s)
                    s.close()
                    continue
                try:
                    s.send(request)
                except OSError:
                    sel.unregister(s)
                    s.close()
                    continue
                sel.modify(s, selectors.EVENT_READ, "waiting")
            else:
                try:
                    got = s.recv(4096)
                except OSError:
                    got = b""
                if got:
                    last = time.monotonic()
                    latencies.append(last - started[s])
                sel.unregister(s)
                s.close()
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    latencies.sort()
    return len(latencies), last - begin, latencies


def busy_load(proxy_port, origin_port, connections, seconds, folder):
    script = os.path.join(folder, "absolute.lua")
    with open(script, "w") as f:
        f.write('wrk.path = "http://127.0.0.1:%d/small.txt"\nwrk.headers["Host"] = "127.0.0.1:%d"\n'
                % (origin_port, origin_port))
    return subprocess.Popen(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "-s", script,
                             "http://127.0.0.1:%d/" % proxy_port], stdout=subprocess.PIPE, text=True,
                            preexec_fn=hp.on_cpus(hp.CLIENT_CPUS))


def percentile(values, fraction):
    return values[min(len(values) - 1, int(len(values) * fraction))] if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--busy", type=int, default=1000, help="keep-alive connections kept busy by wrk")
    parser.add_argument("--burst", type=int, default=2000, help="new clients connecting at once")
    parser.add_argument("--seconds", type=int, default=8, help="length of the busy load")
    parser.add_argument("--only", help="one proxy: quellport, tinyproxy or squid")
    args = parser.parse_args()
    for tool in ("nginx", "wrk", "tinyproxy", "squid"):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/packages.sh lists the packages)" % tool)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    folder = tempfile.mkdtemp(prefix="qp-bench-")
    procs = []
    try:
        origin, origin_port = hp.start_origin(folder)
        procs.append(origin)
        starters = (("quellport", lambda: hp.start_quellport(args.bin, os.path.join(folder, "q"))),
                    ("tinyproxy", lambda: hp.start_tinyproxy(folder)),
                    ("squid", lambda: hp.start_squid(os.path.join(folder, "s"))))
        rows = []
        for name, start in starters:
            if args.only and name != args.only:
                continue
            if name != "tinyproxy":
                os.makedirs(os.path.join(folder, name[0]), exist_ok=True)
            proc, port = start()
            procs.append(proc)
            load = busy_load(port, origin_port, args.busy, args.seconds, folder)
            time.sleep(min(2.0, args.seconds / 4))  # the busy connections are up and running
            answered, seconds, latencies = burst(port, origin_port, args.burst, args.seconds)
            out, _ = load.communicate()
            rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
            rows.append((name, "%.0f" % float(rps.group(1)) if rps else "-", "%d/%d" % (answered, args.burst),
                         "%.0f/s" % (answered / seconds) if seconds > 0 and answered else "-",
                         "%.0f ms" % (1000 * percentile(latencies, 0.5)),
                         "%.0f ms" % (1000 * percentile(latencies, 0.99))))
            proc.terminate()
            proc.wait(10)
        print("CPUs: origin %s, proxy %s, client %s" % (sorted(hp.ORIGIN_CPUS), sorted(hp.PROXY_CPUS),
                                                      sorted(hp.CLIENT_CPUS)) if hp.PINNED else "CPUs: shared")
        print("%d busy keep-alive connections, then %d new clients at once" % (args.busy, args.burst))
        print("%-10s %12s %12s %12s %10s %10s" % ("proxy", "busy req/s", "answered", "taken", "p50", "p99"))
        for row in rows:
            print("%-10s %12s %12s %12s %10s %10s" % row)
    finally:
        hp.stop_all(procs)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""What one small request costs Quellport: CPU seconds per 100,000 requests and system calls
per request, at 100 keep-alive connections (wrk, absolute-URL GETs of a 100-byte file from a
local nginx), the median of a few rounds. The calls are counted by perf (the
raw_syscalls:sys_enter tracepoint, which hardly slows the proxy); with --breakdown a last round
runs under strace -c for the calls by name (strace slows the proxy, so its counts per request
are a little lower: more readiness per wait). Everything binds 127.0.0.1.

    bench/request_cost.py [--bin build-release/bin] [--seconds 5] [--rounds 3] [--breakdown]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_proxies import (CLIENT_CPUS, ORIGIN_CPUS, PINNED, PROXY_CPUS, on_cpus, start_origin,  # noqa: E402
                          start_quellport, stop_all, wrk)

CONNECTIONS = 100


def wrk_script(folder, origin_port):
    script = os.path.join(folder, "absolute.lua")
    with open(script, "w") as f:
        f.write('wrk.path = "http://127.0.0.1:%d/small.txt"\nwrk.headers["Host"] = "127.0.0.1:%d"\n'
                % (origin_port, origin_port))
    return script


def run_wrk(script, port, seconds):
    """Requests done by wrk at CONNECTIONS connections for `seconds`."""
    r = subprocess.run(["wrk", "-t2", "-c%d" % CONNECTIONS, "-d%ds" % seconds, "-s", script,
                        "http://127.0.0.1:%d/" % port], stdout=subprocess.PIPE, text=True,
                       preexec_fn=on_cpus(CLIENT_CPUS))
    return int(re.search(r"(\d+) requests in", r.stdout).group(1))


def counted_calls(pid, script, port, seconds):
    """System calls of the proxy per request, counted by perf over one wrk run."""
    perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid)],
                            stderr=subprocess.PIPE, text=True)
    try:
        done = run_wrk(script, port, seconds)
    finally:
        perf.send_signal(2)
        _, err = perf.communicate(timeout=30)
    calls = int(err.strip().splitlines()[-1].split(",")[0])
    return calls / max(1, done)


def breakdown(pid, script, port, seconds):
    """Calls per request by name, under strace -c."""
    out = tempfile.mktemp(prefix="qp-strace-")
    tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(pid)], stderr=subprocess.DEVNULL)
    try:
        done = run_wrk(script, port, seconds)
    finally:
        tracer.send_signal(2)
        tracer.wait(30)
    rows = []
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls = int(parts[3])
                rows.append((parts[-1], calls / max(1, done)))
    os.unlink(out)
    return sorted(rows, key=lambda r: -r[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--breakdown", action="store_true", help="a last round under strace -c")
    args = parser.parse_args()
    for tool in ("nginx", "wrk", "perf") + (("strace",) if args.breakdown else ()):
        if not shutil.which(tool):
            sys.exit("%s is missing" % tool)
    folder = tempfile.mkdtemp(prefix="qp-cost-")
    procs = []
    try:
        origin, origin_port = start_origin(folder)
        procs.append(origin)
        os.makedirs(os.path.join(folder, "q"))
        proxy, port = start_quellport(args.bin, os.path.join(folder, "q"))
        procs.append(proxy)
        script = wrk_script(folder, origin_port)
        run_wrk(script, port, 1)  # warm-up
        cpu, rate, calls = [], [], []
        for _ in range(args.rounds):
            rps, _, per_100k, errors = wrk(port, origin_port, CONNECTIONS, args.seconds, folder, proxy.pid)
            if errors:
                print("errors:", errors)
            rate.append(rps)
            cpu.append(per_100k)
            calls.append(counted_calls(proxy.pid, script, port, args.seconds))
        print("CPUs: origin %s, proxy %s, client %s" % (sorted(ORIGIN_CPUS), sorted(PROXY_CPUS), sorted(CLIENT_CPUS))
              if PINNED else "CPUs: shared (fewer than 5)")
        print("%d connections, %d rounds of %d s (median; all rounds in brackets)" % (CONNECTIONS, args.rounds,
                                                                                     args.seconds))
        print("  requests per second   %10.0f  (%s)" % (statistics.median(rate), ", ".join("%.0f" % r for r in rate)))
        print("  CPU s per 100k req    %10.2f  (%s)" % (statistics.median(cpu), ", ".join("%.2f" % c for c in cpu)))
        print("  system calls per req  %10.2f  (%s)" % (statistics.median(calls), ", ".join("%.2f" % c for c in calls)))
        if args.breakdown:
            print("under strace -c, calls per request:")
            for name, per in breakdown(proxy.pid, script, port, args.seconds):
                if per >= 0.01:
                    print("  %-20s %6.2f" % (name, per))
    finally:
        stop_all(procs)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

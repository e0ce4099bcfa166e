#!/usr/bin/python3
"""What the access checks and the connection log cost: requests per second of small GETs
through the proxy (a local nginx as the origin, wrk with absolute-URL requests, all on
127.0.0.1), and the proxy's CPU time per request (median of the rounds), with no restrictions, with 1,000 disallowed sites, 1,000 disallowed words and 100
active web filters, with connection logging on, and with both. The goal is at most 10% below
no restrictions. Rounds alternate between the setups and the best of each is kept, so that a
busy moment of the machine favours none.

    bench/access_checks.py [--bin build-release/bin] [--seconds 5] [--rounds 3] [--connections 10]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_proxies as hp  # noqa: E402  (the origin, wrk and the CPU pinning are shared)


def restrictions():
    """1,000 sites and 1,000 words in the three shapes the lists hold, and 100 active filters
    of the three kinds, in force at every hour; none of them refuses the benchmark's URL."""
    text = "[web-access]\nblocking=2\nsiteblock=1\nwordblock=1\n[disallowed-sites]\n"
    for i in range(1000):
        shape = ("site%d.example" % i, "*.site%d.test*" % i, "ads%d.*" % i)[i % 3]
        text += "site%d=%s\n" % (i, shape)
    text += "[disallowed-words]\n" + "".join("word%d=word%d\n" % (i, i) for i in range(1000))
    text += "[web-filters]\n"
    groups = ("Executable files (*.exe)", "Zip file (*.zip)", "Flash file (*.swf)")
    for i in range(100):
        if i % 3 == 0:
            record = "1#0#%s#0#" % groups[i % 9 // 3]
        elif i % 3 == 1:
            record = "1#1#keyword%d, other%d#2#0#0#1-1-1-1-1-1-1#" % (i, i)  # outside 0 to 0: always
        else:
            record = "1#2#10.%d.*.*#0#" % i
        text += "filter%d=%s\n" % (i, record)
    return text


SETUPS = [
    ("no restrictions", ""),
    ("1,000 sites, 1,000 words, 100 filters", restrictions()),
    ("connection logging on", "[stats]\nuse=1\n"),
    ("all of them", restrictions() + "[stats]\nuse=1\n"),
]


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(binary, folder, extra):
    port = hp.free_port()
    os.makedirs(folder)
    with open(os.path.join(folder, "ps.ini"), "w") as f:
        f.write("[main]\nstarted=1\n[options]\nlog=0\n[ProxyServices]\nweb=%d\n%s" % (port, extra))
    env = dict(os.environ, QUELLPORT_HOME=folder, QUELLPORT_ADDRESSES="127.0.0.1")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([os.path.join(binary, "quellport")], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=hp.on_cpus(hp.PROXY_CPUS))
    hp.wait_port(port, proc, "quellport")
    return proc, port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build-release", "bin"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=10)
    args = parser.parse_args()
    for tool in ("nginx", "wrk"):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/packages.sh lists the packages)" % tool)
    folder = tempfile.mkdtemp(prefix="qp-bench-access-")
    procs = []
    try:
        origin, origin_port = hp.start_origin(folder)
        procs.append(origin)
        best = {name: (0.0, 0.0) for name, _ in SETUPS}
        cpu = {name: [] for name, _ in SETUPS}
        for round_ in range(args.rounds):
            for i, (name, extra) in enumerate(SETUPS):
                proc, port = start(args.bin, os.path.join(folder, "q%d-%d" % (round_, i)), extra)
                try:
                    before = cpu_seconds(proc.pid)
                    result = hp.wrk(port, origin_port, args.connections, args.seconds, folder)
                    rps, p99, errors = result[0], result[1], result[-1]  # rate, p99 first; errors last
                    cpu_us = (cpu_seconds(proc.pid) - before) * 1e6 / max(1.0, rps * args.seconds)
                finally:
                    proc.terminate()
                    proc.wait(10)
                if errors:  # a round the machine starved: not counted
                    print("%s, round %d: %s" % (name, round_ + 1, errors), file=sys.stderr)
                    continue
                if rps > best[name][0]:
                    best[name] = (rps, p99)
                cpu[name].append(cpu_us)
        base = best[SETUPS[0][0]][0]
        base_cpu = statistics.median(cpu[SETUPS[0][0]])
        print("CPUs: origin %s, proxy %s, client %s" % (sorted(hp.ORIGIN_CPUS), sorted(hp.PROXY_CPUS),
                                                        sorted(hp.CLIENT_CPUS)) if hp.PINNED else
              "CPUs: shared (fewer than 5)")
        print("small GETs, %d connections, best of %d rounds of %d s" % (args.connections, args.rounds, args.seconds))
        # The proxy's CPU time per request (the median of the rounds) is steadier than the rate
        # on a shared machine.
        print("%-40s %12s %10s %9s %14s %12s" % ("setup", "best rate", "its p99", "vs none", "proxy CPU", "vs none"))
        for name, _ in SETUPS:
            rps, p99 = best[name]
            c = statistics.median(cpu[name])
            print("%-40s %8.0f r/s %7.2f ms %+8.1f%% %9.1f us/r %+11.1f%%"
                  % (name, rps, p99, (rps / base - 1) * 100, c, (c / base_cpu - 1) * 100))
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

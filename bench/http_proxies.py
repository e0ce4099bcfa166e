#!/usr/bin/python3
"""Side-by-side benchmark of the HTTP proxy against tinyproxy and squid on loopback.

One run starts a local origin (nginx), the three proxies and wrk, and prints a table:
requests per second, p99 latency and the proxy's CPU seconds per 100,000 requests of small
GETs at 10, 100 and 1,000 connections (direct to the origin as well), and the bulk throughput
of a 1 GB body through Quellport against a direct connection. Everything binds 127.0.0.1;
nothing leaves this machine.

    bench/http_proxies.py [--bin build/bin] [--seconds 5]
"""
import argparse
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time


# Where the machine has the CPUs, each party gets its own: the origin two, the proxy under test
# one, the client (wrk's two threads, curl) two. The figures then measure the proxies rather
# than which of them the scheduler put beside the client.
_CPUS = sorted(os.sched_getaffinity(0))
PINNED = len(_CPUS) >= 5
if PINNED:
    ORIGIN_CPUS, PROXY_CPUS, CLIENT_CPUS = {_CPUS[0], _CPUS[1]}, {_CPUS[2]}, {_CPUS[3], _CPUS[4]}
else:
    ORIGIN_CPUS = PROXY_CPUS = CLIENT_CPUS = None


# 1,000 connections through a proxy hold 2,000 descriptors in it, and 1,000 in wrk.
DESCRIPTORS = 16384


def on_cpus(cpus):
    """A preexec_fn that keeps the child on `cpus` (nothing when the machine is too small) and
    lets it open enough descriptors for the largest run."""
    def setup():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(DESCRIPTORS, hard), hard))
        if cpus:
            os.sched_setaffinity(0, cpus)
    return setup


def cpu_seconds(pid):
    """User and system CPU time of a process and every process below it, in seconds (children
    that have ended count through their parent's totals)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append((int(entry), fields))
            except (OSError, IndexError):
                pass
    todo = [pid]
    try:
        with open("/proc/%d/stat" % pid) as f:
            own = f.read().rsplit(")", 1)[1].split()
        total += sum(int(v) for v in own[11:15])
    except OSError:
        return 0.0
    while todo:
        for child, fields in children.get(todo.pop(), []):
            total += sum(int(v) for v in fields[11:13])
            todo.append(child)
    return total / tick


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            if proc.poll() is not None:
                sys.exit("%s ended at start (exit %s)" % (what, proc.returncode))
            time.sleep(0.05)
    sys.exit("%s did not start" % what)


def start_origin(folder):
    port = free_port()
    os.chmod(folder, 0o755)  # nginx's workers read the files as another user
    root = os.path.join(folder, "www")
    os.makedirs(root)
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(b"x" * 100)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.truncate(1 << 30)
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes 2; pid %(d)s/nginx.pid; error_log %(d)s/nginx.err;
worker_rlimit_nofile 16384; events { worker_connections 8192; }
http { access_log off; sendfile on; keepalive_requests 1000000;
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
        f.write("[main]\nstarted=1\n[options]\nlog=0\n[ProxyServices]\nweb=%d\n" % port)
    env = dict(os.environ, QUELLPORT_HOME=home, QUELLPORT_ADDRESSES="127.0.0.1")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([os.path.join(binary, "quellport")], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=on_cpus(PROXY_CPUS))
    wait_port(port, proc, "quellport")
    return proc, port


def start_tinyproxy(folder):
    port = free_port()
    conf = os.path.join(folder, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 2000\nTimeout 60\nLogLevel Critical\n"
                "LogFile \"%s/tinyproxy.log\"\n" % (port, folder))
        if os.getuid() == 0:
            f.write("User nobody\nGroup nogroup\n")
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=on_cpus(PROXY_CPUS))
    wait_port(port, proc, "tinyproxy")
    return proc, port


def start_squid(folder):
    port = free_port()
    conf = os.path.join(folder, "squid.conf")
    os.chmod(folder, 0o777)
    with open(conf, "w") as f:
        f.write("http_port 127.0.0.1:%d\nacl local src 127.0.0.1\nhttp_access allow local\nhttp_access deny all\n"
                "cache deny all\ncache_mem 8 MB\nworkers 1\npid_filename %s/squid.pid\n"
                "access_log none\ncache_log %s/squid.log\ncache_store_log none\ncoredump_dir %s\n"
                "shutdown_lifetime 0 seconds\nmax_filedescriptors %d\n" % (port, folder, folder, folder, DESCRIPTORS))
    proc = subprocess.Popen(["squid", "-N", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=on_cpus(PROXY_CPUS))
    wait_port(port, proc, "squid")
    return proc, port


def wrk(proxy_port, origin_port, connections, seconds, folder, proxy_pid=None):
    """Small GETs through the proxy (None: straight to the origin): requests per second, p99 in
    ms, the proxy's CPU seconds per 100,000 requests, and what wrk counted as errors."""
    script = os.path.join(folder, "absolute.lua")
    with open(script, "w") as f:
        f.write('wrk.path = "%s/small.txt"\nwrk.headers["Host"] = "127.0.0.1:%d"\n'
                % ("http://127.0.0.1:%d" % origin_port if proxy_port else "", origin_port))
    threads = 2 if connections >= 2 else 1
    before = cpu_seconds(proxy_pid) if proxy_pid else 0.0
    r = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", "-s", script,
                        "http://127.0.0.1:%d/" % (proxy_port or origin_port)], stdout=subprocess.PIPE, text=True,
                       preexec_fn=on_cpus(CLIENT_CPUS))
    cpu = cpu_seconds(proxy_pid) - before if proxy_pid else 0.0
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))
    done = int(re.search(r"(\d+) requests in", r.stdout).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", r.stdout)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", r.stdout)
    per_100k = cpu * 100000 / done if done and proxy_pid else None
    return rps, float(p99.group(1)) * scale, per_100k, errors.group(0) if errors else ""


def bulk(proxy_port, origin_port):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download}"]
    if proxy_port:
        args += ["-x", "http://127.0.0.1:%d" % proxy_port]
    r = subprocess.run(args + ["http://127.0.0.1:%d/big.bin" % origin_port], stdout=subprocess.PIPE, text=True,
                       preexec_fn=on_cpus(CLIENT_CPUS))
    return float(r.stdout) / (1 << 20)


def stop_all(procs):
    """Ends every process still running: a signal to each, then a wait (a kill after 10 s)."""
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()
    for tool in ("nginx", "wrk", "tinyproxy", "squid", "curl"):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/packages.sh lists the packages)" % tool)
    folder = tempfile.mkdtemp(prefix="qp-bench-")
    procs = []
    try:
        origin, origin_port = start_origin(folder)
        procs.append(origin)
        peers = {}
        pids = {}
        for name, start in (("quellport", lambda: start_quellport(args.bin, os.path.join(folder, "q"))),
                            ("tinyproxy", lambda: start_tinyproxy(folder)),
                            ("squid", lambda: start_squid(os.path.join(folder, "s")))):
            if name != "tinyproxy":
                os.makedirs(os.path.join(folder, name[0]), exist_ok=True)
            proc, port = start()
            procs.append(proc)
            peers[name] = port
            pids[name] = proc.pid
        rows = []
        for connections in (10, 100, 1000):
            results = {name: wrk(port, origin_port, connections, args.seconds, folder, pids[name])
                       for name, port in peers.items()}
            results["direct"] = wrk(None, origin_port, connections, args.seconds, folder)
            q = results["quellport"]
            for name, (rps, p99, cpu, errors) in results.items():
                rows.append(("small GET, %d conn" % connections, name, "%.0f req/s" % rps, "%.2f ms" % p99,
                             "%.2f s" % cpu if cpu is not None else "-", "%.2f" % (q[0] / rps), errors))
        # Alternating runs, the best of each, so that the page cache and the CPU clock favour
        # neither side.
        direct = through = 0.0
        for _ in range(3):
            direct = max(direct, bulk(None, origin_port))
            through = max(through, bulk(peers["quellport"], origin_port))
        print("CPUs: origin %s, proxy %s, client %s" % (sorted(ORIGIN_CPUS), sorted(PROXY_CPUS), sorted(CLIENT_CPUS))
              if PINNED else "CPUs: shared (fewer than 5)")
        print("%-20s %-10s %14s %10s %16s %18s  %s" % ("test", "proxy", "rate", "p99", "CPU / 100k req",
                                                       "quellport ratio", "errors"))
        for row in rows:
            print("%-20s %-10s %14s %10s %16s %18s  %s" % row)
        print("%-20s %-10s %14s" % ("1 GB body", "direct", "%.0f MB/s" % direct))
        print("%-20s %-10s %14s %10s %16s %18s" % ("1 GB body", "quellport", "%.0f MB/s" % through, "", "",
                                                    "%.2f of direct" % (through / direct)))
    finally:
        stop_all(procs)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

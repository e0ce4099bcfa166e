#!/usr/bin/python3
"""Memory per idle connection, and whether it comes back, against tinyproxy and squid.

For each proxy: the resident size after a few warm-up requests (the starting figure), then with
N idle connections open, then a while after they have all closed. Three kinds of idle
connection: a browser that connected and sent nothing; a browser kept alive after one small
GET; and (Quellport only) a client of a port mapping whose server connection stands. Prints
bytes per connection and the resident size after the close against the starting figure.
Everything binds 127.0.0.1; nothing leaves this machine.

    bench/idle_memory.py [--bin build-release/bin] [--connections 10000] [--settle 60]
"""
import argparse
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_proxies import free_port, on_cpus, start_origin, wait_port, PROXY_CPUS  # noqa: E402


def rss_kib(pid):
    """Resident size of the process and its children, in KiB."""
    total = 0
    for p in [pid] + children(pid):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def children(pid):
    out = []
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            for c in f.read().split():
                out.append(int(c))
                out.extend(children(int(c)))
    except OSError:
        pass
    return out


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def settle(pid, seconds=1.0):
    """Waits until the resident size stops moving (at most 10 s), then `seconds` more."""
    last, deadline = -1, time.monotonic() + 10
    while time.monotonic() < deadline:
        now = rss_kib(pid)
        if now == last:
            break
        last = now
        time.sleep(0.3)
    time.sleep(seconds)


class Sink:
    """A server for the mapping that accepts and holds every connection, saying nothing."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.held = []

    def take(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                return
            self.held.append(conn)

    def close(self):
        for c in self.held:
            c.close()
        self.held = []


def small_get(origin_port):
    return ("GET http://127.0.0.1:%d/small.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
            % (origin_port, origin_port)).encode()


def read_reply(conn, deadline):
    """One reply with a Content-Length; True when it came whole."""
    data = b""
    conn.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return False
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                return False
            body += chunk
        return True
    except OSError:
        return False


def open_idle(port, count, request=None, sink=None, origin_port=0):
    """`count` connections to the port; with `request`, each sends it and reads its reply first
    (kept alive). Returns the open sockets."""
    conns = []
    batch = 200
    while len(conns) < count:
        group = []
        for _ in range(min(batch, count - len(conns))):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            group.append(s)
        sel = selectors.DefaultSelector()
        for s in group:
            sel.register(s, selectors.EVENT_WRITE)
        deadline = time.monotonic() + 20
        pending = len(group)
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(0.5):
                sel.unregister(key.fileobj)
                pending -= 1
            if sink:
                sink.take()
        sel.close()
        if request:
            for s in group:
                s.setblocking(True)
                s.sendall(request)
            deadline = time.monotonic() + 20
            for s in group:
                if not read_reply(s, deadline):
                    sys.exit("a kept-alive request got no whole reply")
        conns.extend(group)
        if sink:
            sink.take()
    if sink:
        deadline = time.monotonic() + 20
        while len(sink.held) < count and time.monotonic() < deadline:
            sink.take()
            time.sleep(0.05)
    return conns


def measure(name, pid, port, count, settle_s, request=None, sink=None):
    # Warm-up: what a first request or connection sets up once is part of the starting figure.
    for _ in range(3):
        for c in open_idle(port, 10, request, sink):
            c.close()
        if sink:
            sink.close()
    settle(pid)
    start_rss, start_fds = rss_kib(pid), descriptors(pid)
    conns = open_idle(port, count, request, sink)
    settle(pid)
    open_rss, open_fds = rss_kib(pid), descriptors(pid)
    for c in conns:
        c.close()
    if sink:
        sink.close()
    time.sleep(settle_s)
    after_rss, after_fds = rss_kib(pid), descriptors(pid)
    per = (open_rss - start_rss) * 1024.0 / max(1, len(conns))
    return (name, len(conns), start_rss, open_rss, per, after_rss, after_rss / max(1, start_rss),
            start_fds, open_fds, after_fds)


def start_quellport(binary, folder, targets, extra_ini=""):
    """Quellport with its HTTP proxy and one port mapping to each port of `targets` on
    127.0.0.1: the process, the web port and the mappings' local ports."""
    port = free_port()
    home = os.path.join(folder, "quellport")
    os.makedirs(home)
    mappings = []
    lines = ["[main]", "started=1", "[options]", "log=0", "[ProxyServices]", "web=%d" % port, "usesocks=0",
             "usepna=0", "usedns=0", "[services]"]
    for i, target in enumerate(targets):
        local = free_port()
        mappings.append(local)
        lines += ["gateway%d=127.0.0.1" % i, "locport%d=%d" % (i, local), "gwport%d=%d" % (i, target), "use%d=1" % i]
    with open(os.path.join(home, "ps.ini"), "w") as f:
        f.write("\n".join(lines) + "\n" + extra_ini)
    env = dict(os.environ, QUELLPORT_HOME=home, QUELLPORT_ADDRESSES="127.0.0.1")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([os.path.join(binary, "quellport")], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=on_cpus(PROXY_CPUS))
    wait_port(port, proc, "quellport")
    for local in mappings:
        wait_port(local, proc, "quellport's mapping")
    return proc, port, mappings


def start_tinyproxy(folder, count):
    port = free_port()
    conf = os.path.join(folder, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients %d\nTimeout 600\nLogLevel Critical\n"
                "LogFile \"%s/tinyproxy.log\"\n" % (port, count + 100, folder))
        if os.getuid() == 0:
            f.write("User nobody\nGroup nogroup\n")
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=on_cpus(PROXY_CPUS))
    wait_port(port, proc, "tinyproxy")
    return proc, port


def start_squid(folder, count):
    port = free_port()
    os.makedirs(folder)
    os.chmod(folder, 0o777)
    conf = os.path.join(folder, "squid.conf")
    with open(conf, "w") as f:
        f.write("http_port 127.0.0.1:%d\nacl local src 127.0.0.1\nhttp_access allow local\nhttp_access deny all\n"
                "cache deny all\ncache_mem 8 MB\nworkers 1\npid_filename %s/squid.pid\nmax_filedescriptors %d\n"
                "access_log none\ncache_log %s/squid.log\ncache_store_log none\ncoredump_dir %s\n"
                "shutdown_lifetime 0 seconds\n" % (port, folder, 2 * count + 200, folder, folder))
    proc = subprocess.Popen(["squid", "-N", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=on_cpus(PROXY_CPUS))
    wait_port(port, proc, "squid")
    return proc, port


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--settle", type=float, default=60, help="seconds after the close before the last figure")
    parser.add_argument("--only", default="", help="comma-separated proxies to run (quellport,tinyproxy,squid)")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < args.connections + 200:
        sys.exit("%d connections need %d descriptors; the limit is %d" % (args.connections, args.connections + 200,
                                                                          hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # A mapping's circuit holds two descriptors in the proxy (and here its client and the sink's
    # side), and so may a kept-alive browser (its server connection is kept for the next
    # request): as many as the limit allows.
    paired = min(args.connections, (hard - 300) // 2)
    for tool in ("nginx", "tinyproxy", "squid"):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/packages.sh lists the packages)" % tool)
    only = set(filter(None, args.only.split(",")))
    folder = tempfile.mkdtemp(prefix="qp-idle-")
    rows = []
    origin = None
    try:
        origin, origin_port = start_origin(folder)
        get = small_get(origin_port)
        n = args.connections
        # Each kind in a fresh process, so that its starting figure is its own.
        kinds = [
            ("quellport", "no request", n, None, False),
            ("quellport", "kept alive", paired, get, False),
            ("quellport", "mapping", paired, None, True),
            ("tinyproxy", "no request", n, None, False),
            ("squid", "no request", n, None, False),
            ("squid", "kept alive", paired, get, False),
        ]
        for proxy, kind, count, request, mapping in kinds:
            if only and proxy not in only:
                continue
            sink = Sink() if mapping else None
            if proxy == "quellport":
                proc, port, (local,) = start_quellport(args.bin, os.path.join(folder, "q-" + kind.replace(" ", "-")),
                                                       [sink.port if sink else free_port()])
                port = local if mapping else port
            elif proxy == "tinyproxy":
                proc, port = start_tinyproxy(folder, count)
            else:
                proc, port = start_squid(os.path.join(folder, "s-" + kind.replace(" ", "-")), count)
            try:
                rows.append(measure("%s, %s" % (proxy, kind), proc.pid, port, count, args.settle, request, sink))
            finally:
                stop(proc)
                if sink:
                    sink.close()
    finally:
        if origin:
            stop(origin)
        shutil.rmtree(folder, ignore_errors=True)
    print("%-24s %7s %10s %10s %10s %12s %8s %16s" % ("idle connections", "count", "start KiB", "open KiB",
                                                    "B/conn", "after KiB", "after/start", "fds start/open/after"))
    for r in rows:
        print("%-24s %7d %10d %10d %10.0f %12d %8.2f %8d/%d/%d" % r)


if __name__ == "__main__":
    main()

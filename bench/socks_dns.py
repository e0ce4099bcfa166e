#!/usr/bin/python3
"""Side-by-side benchmark of the SOCKS 5 and DNS proxies on loopback.

SOCKS 5: connection set-ups per second (method selection, CONNECT to a local nginx, the reply,
close; many clients at once) and the bulk throughput of a 1 GB body with curl --socks5, through
Quellport, dante-server and microsocks, against a direct connection. DNS: forwarded queries per
second with dnsperf through Quellport and through dnsmasq with its cache off, both forwarding to
the same local dnsmasq. Everything binds 127.0.0.x; nothing leaves this machine.

    bench/socks_dns.py [--bin build-release/bin] [--seconds 5]
"""
import argparse
import asyncio
import multiprocessing
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_proxies import CLIENT_CPUS, ORIGIN_CPUS, PINNED, PROXY_CPUS, free_port, on_cpus, start_origin, wait_port  # noqa: E402

# The set-up client is Python: it takes every CPU the proxies and the origin leave, so that it
# is not what the figures measure.
_FREE_CPUS = sorted(set(os.sched_getaffinity(0)) - (ORIGIN_CPUS or set()) - (PROXY_CPUS or set()))
SETUP_CPUS = set(_FREE_CPUS) if PINNED else None
CLIENT_PROCESSES = max(4, min(len(_FREE_CPUS), 10))
CONCURRENT_PER_PROCESS = 16


def start_quellport(binary, folder, ini):
    home = os.path.join(folder, "quellport")
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "ps.ini"), "w") as f:
        f.write("[main]\nstarted=1\n[options]\nlog=0\n[ProxyServices]\nweb=%d\nusepna=0\n%s" % (free_port(), ini))
    env = dict(os.environ, QUELLPORT_HOME=home, QUELLPORT_ADDRESSES="127.0.0.1")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return subprocess.Popen([os.path.join(binary, "quellport")], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=on_cpus(PROXY_CPUS))


def start_dante(folder, port):
    conf = os.path.join(folder, "danted.conf")
    with open(conf, "w") as f:
        f.write("logoutput: /dev/null\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
                "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                % port)
    return subprocess.Popen(["danted", "-f", conf, "-p", os.path.join(folder, "danted.pid")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=on_cpus(PROXY_CPUS))


def start_microsocks(port):
    return subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=on_cpus(PROXY_CPUS))


# --- SOCKS 5 set-ups -----------------------------------------------------------------------

async def setup_loop(proxy_port, target_port, deadline, counts):
    request = b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port)
    while time.monotonic() < deadline:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
            writer.write(request[:3])
            if await reader.readexactly(2) != b"\x05\x00":
                counts[1] += 1
            writer.write(request[3:])
            reply = await reader.readexactly(10)
            counts[0 if reply[1] == 0 else 1] += 1
            # A reset rather than a close: no TIME_WAIT per set-up on the client's side, so a run
            # does not use up the local ports (the proxies' own ends are theirs to close).
            writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.close()
            await writer.wait_closed()
        except (OSError, asyncio.IncompleteReadError):
            counts[1] += 1


def setup_worker(proxy_port, target_port, seconds, queue):
    if SETUP_CPUS:
        os.sched_setaffinity(0, SETUP_CPUS)
    counts = [0, 0]
    deadline = time.monotonic() + seconds

    async def run():
        await asyncio.gather(*(setup_loop(proxy_port, target_port, deadline, counts)
                               for _ in range(CONCURRENT_PER_PROCESS)))

    asyncio.run(run())
    queue.put(counts)


def setups_per_second(proxy_port, target_port, seconds):
    queue = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=setup_worker, args=(proxy_port, target_port, seconds, queue))
               for _ in range(CLIENT_PROCESSES)]
    for w in workers:
        w.start()
    done = failed = 0
    for _ in workers:
        ok, bad = queue.get()
        done += ok
        failed += bad
    for w in workers:
        w.join()
    return done / seconds, failed


def bulk(proxy_port, origin_port):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download}"]
    if proxy_port:
        args += ["--socks5", "127.0.0.1:%d" % proxy_port]
    r = subprocess.run(args + ["http://127.0.0.1:%d/big.bin" % origin_port], stdout=subprocess.PIPE, text=True,
                       preexec_fn=on_cpus(CLIENT_CPUS))
    return float(r.stdout) / (1 << 20)


# --- DNS -----------------------------------------------------------------------------------

def start_dnsmasq(address, port, extra):
    return subprocess.Popen(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=",
                             "--port=%d" % port, "--listen-address=" + address, "--bind-interfaces", "--no-hosts",
                             "--user=root", "--log-facility=/dev/null"] + extra,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=on_cpus(ORIGIN_CPUS))


def wait_dns(port, proc, what):
    query = struct.pack(">HHHHHH", 1, 0x0100, 1, 0, 0, 0) + b"\x03web\x04test\x00\x00\x01\x00\x01"
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            s.sendto(query, ("127.0.0.1", port))
            try:
                s.recv(512)
                return
            except socket.timeout:
                if proc.poll() is not None:
                    sys.exit("%s ended at start" % what)
    sys.exit("%s did not answer" % what)


def dnsperf(port, seconds, folder):
    data = os.path.join(folder, "queries.txt")
    with open(data, "w") as f:
        for i in range(1000):
            f.write("host%d.web.test A\n" % i)
    r = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", data, "-l", str(seconds), "-q", "200",
                        "-t", "2"], stdout=subprocess.PIPE, text=True, preexec_fn=on_cpus(CLIENT_CPUS))
    qps = float(re.search(r"Queries per second:\s+([\d.]+)", r.stdout).group(1))
    lost = re.search(r"Queries lost:\s+(\d+)", r.stdout).group(1)
    latency = re.search(r"Average Latency \(s\):\s+([\d.]+)", r.stdout).group(1)
    return qps, int(lost), float(latency) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()
    for tool in ("nginx", "curl", "danted", "microsocks", "dnsmasq", "dnsperf"):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/packages.sh lists the packages)" % tool)
    folder = tempfile.mkdtemp(prefix="qp-bench-")
    procs = []
    try:
        origin, origin_port = start_origin(folder)
        procs.append(origin)
        # The name server both DNS forwarders use, and the two forwarders.
        upstream_port = free_port()
        procs.append(start_dnsmasq("127.0.0.2", upstream_port, ["--no-resolv", "--address=/web.test/10.9.8.7"]))
        # Every port before any load: set-ups leave many local ports in TIME_WAIT for a minute.
        socks = {name: free_port() for name in ("quellport", "dante", "microsocks")}
        q_dns, m_dns = free_port(), free_port()
        procs.append(start_quellport(args.bin, folder,
                                     "usesocks=1\nsocksport=%d\nusedns=1\ndnsint=%d\ndnsext=%d\nprimarydns=127.0.0.2\n"
                                     "secondarydns=\n" % (socks["quellport"], q_dns, upstream_port)))
        wait_port(socks["quellport"], procs[-1], "quellport")
        procs.append(start_dante(folder, socks["dante"]))
        wait_port(socks["dante"], procs[-1], "danted")
        procs.append(start_microsocks(socks["microsocks"]))
        wait_port(socks["microsocks"], procs[-1], "microsocks")
        procs.append(start_dnsmasq("127.0.0.1", m_dns, ["--no-resolv", "--cache-size=0",
                                                        "--server=127.0.0.2#%d" % upstream_port]))
        wait_dns(m_dns, procs[-1], "dnsmasq")
        wait_dns(q_dns, procs[2], "quellport's DNS proxy")

        rows = []
        setups = {name: setups_per_second(port, origin_port, args.seconds) for name, port in socks.items()}
        for name, (rate, failed) in setups.items():
            rows.append(("SOCKS 5 set-ups", name, "%.0f /s" % rate, "%.2f" % (setups["quellport"][0] / rate),
                         "%d failed" % failed if failed else ""))
        # Alternating runs, the best of each.
        speeds = {"direct": 0.0, **{name: 0.0 for name in socks}}
        for _ in range(3):
            speeds["direct"] = max(speeds["direct"], bulk(None, origin_port))
            for name, port in socks.items():
                speeds[name] = max(speeds[name], bulk(port, origin_port))
        for name, speed in speeds.items():
            rows.append(("1 GB body", name, "%.0f MB/s" % speed, "%.2f of direct" % (speed / speeds["direct"]), ""))
        dns = {"quellport": dnsperf(q_dns, args.seconds, folder), "dnsmasq": dnsperf(m_dns, args.seconds, folder)}
        for name, (qps, lost, latency) in dns.items():
            rows.append(("DNS forwarded", name, "%.0f q/s" % qps, "%.2f" % (dns["quellport"][0] / qps),
                         "%d lost, %.2f ms mean" % (lost, latency)))
        print("CPUs: origin %s, proxy %s, client %s, set-up client %s" % (
            sorted(ORIGIN_CPUS), sorted(PROXY_CPUS), sorted(CLIENT_CPUS), sorted(SETUP_CPUS))
              if PINNED else "CPUs: shared (fewer than 5)")
        print("%-16s %-11s %14s %18s  %s" % ("test", "proxy", "rate", "quellport ratio", "notes"))
        for row in rows:
            print("%-16s %-11s %14s %18s  %s" % row)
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

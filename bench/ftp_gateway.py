#!/usr/bin/python3
"""The FTP gateway's bulk rate: a 1 GB file from vsftpd fetched by curl directly (ftp://)
against the same file through Quellport (curl -x, passive and active data connections), and
through squid's FTP gateway where squid is installed. Everything is on 127.0.0.x; the runs
alternate and the best of each counts, so that the page cache and the CPU clock favour no side.
The goal is at least 0.9 of direct.

    bench/ftp_gateway.py [--bin build-release/bin] [--rounds 5] [--size-mb 1024]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ftphelpers import Vsftpd  # noqa: E402

from http_proxies import on_cpus, start_quellport, start_squid, stop_all  # noqa: E402

# Where the machine has the CPUs, each party gets its own: the server two, the proxy one, the
# client one.
_CPUS = sorted(os.sched_getaffinity(0))
PINNED = len(_CPUS) >= 4
SERVER_CPUS, PROXY_CPUS, CLIENT_CPUS = ({_CPUS[0], _CPUS[1]}, {_CPUS[2]}, {_CPUS[3]}) if PINNED else (None,) * 3


def start_gateway(binary, folder, passive):
    """The HTTP proxy bench's Quellport, with the data-connection style set (read at each use)."""
    proc, port = start_quellport(binary, folder)
    with open(os.path.join(folder, "quellport", "ps.ini"), "a") as f:  # [ProxyServices] is last
        f.write("ftpusepasive=%d\n" % (1 if passive else 0))
    return proc, port


def fetch(url, proxy_port=None):
    """MB/s of one curl download to /dev/null, and whether all of it came."""
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}"]
    if proxy_port:
        args += ["-x", "http://127.0.0.1:%d" % proxy_port]
    r = subprocess.run(args + [url], stdout=subprocess.PIPE, text=True, preexec_fn=on_cpus(CLIENT_CPUS))
    speed, size = r.stdout.split()
    return float(speed) / (1 << 20), int(size)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build-release", "bin"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-mb", type=int, default=1024)
    args = parser.parse_args()
    for tool in ("vsftpd", "curl"):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/packages.sh lists the packages)" % tool)
    folder = tempfile.mkdtemp(prefix="qp-ftpbench-")
    procs = []
    server = None
    try:
        root = os.path.join(folder, "root")
        os.makedirs(root)
        os.chmod(folder, 0o755)
        os.chmod(root, 0o755)
        size = args.size_mb << 20
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(size)
        os.chmod(os.path.join(root, "big.bin"), 0o644)
        server = Vsftpd(root, "127.0.0.3", preexec_fn=on_cpus(SERVER_CPUS))
        url = server.url("/big.bin")
        peers = {}
        for name, passive in (("quellport passive", True), ("quellport active", False)):
            home = os.path.join(folder, name.replace(" ", "-"))
            os.makedirs(home)
            proc, port = start_gateway(args.bin, home, passive)
            procs.append(proc)
            peers[name] = port
        if shutil.which("squid"):
            os.makedirs(os.path.join(folder, "squid"))
            proc, port = start_squid(os.path.join(folder, "squid"))
            procs.append(proc)
            peers["squid"] = port
        best = {"direct": 0.0}
        best.update({name: 0.0 for name in peers})
        fetch(url)  # the page cache holds the file from here on
        for _ in range(args.rounds):
            for name in best:
                rate, got = fetch(url, peers.get(name))
                if got != size:
                    sys.exit("%s delivered %d of %d bytes" % (name, got, size))
                best[name] = max(best[name], rate)
        print("CPUs: server %s, proxy %s, client %s" % (sorted(SERVER_CPUS), sorted(PROXY_CPUS), sorted(CLIENT_CPUS))
              if PINNED else "CPUs: shared (fewer than 4)")
        print("%d MB from vsftpd, best of %d rounds" % (args.size_mb, args.rounds))
        print("%-20s %12s %16s" % ("path", "MB/s", "ratio to direct"))
        for name, rate in best.items():
            print("%-20s %12.0f %16.2f" % (name, rate, rate / best["direct"]))
    finally:
        stop_all(procs)
        if server:
            server.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

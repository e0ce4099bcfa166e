#!/usr/bin/python3
"""A bounded soak: the HTTP proxy and a port mapping under everything at once, for minutes.

At the same time, through the HTTP proxy (a local nginx as the origin, and an origin of its own
that misbehaves) and through a mapping to a local echo server:

- normal traffic: keep-alive GETs of a 100-byte and a 256 KB file, each body checked, and echo
  exchanges of 1 to 64 KB through the mapping, each checked;
- slowloris clients that send a request head a byte at a time and never finish it;
- idle connections (browsers that say nothing, mapped clients that send nothing), reopened as
  the proxy ends them;
- connect bursts: hundreds of clients connecting at once, a request each;
- clients that vanish: a download closed or reset after a part of it, a request head reset
  halfway;
- servers that vanish: an origin that closes before answering, resets halfway through a reply,
  or never answers; a mapped server that closes after a few bytes.

It prints every interval the requests served and the errors of each kind (an error is what the
proxy should never do: normal traffic that fails, an adversary that is not ended in time), the
proxy's descriptors and resident size; then the same before, and after everything has closed
and the proxy's time-outs and trims have had their time. Short [timeouts] values (shown in the
header) let the time-outs act many times within minutes. Everything binds 127.0.0.1.

    bench/soak.py [--bin build-release/bin] [--minutes 3] [--every 15]
"""
import argparse
import asyncio
import os
import random
import resource
import shutil
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_proxies import start_origin, stop_all  # noqa: E402
from idle_memory import descriptors, rss_kib, start_quellport  # noqa: E402

TIMEOUTS = {"request": 10, "server": 15, "relay": 30, "halfclosed": 10, "handshake": 10}
MEDIUM = 256 * 1024
LOCAL = "127.0.0.1"


class Tally:
    """Per kind: what was served (or ended as it should), and what went wrong."""

    def __init__(self):
        self.served = {}
        self.errors = {}
        self.reasons = {}

    def ok(self, kind, n=1):
        self.served[kind] = self.served.get(kind, 0) + n

    def bad(self, kind, reason):
        self.errors[kind] = self.errors.get(kind, 0) + 1
        key = (kind, reason)
        self.reasons[key] = self.reasons.get(key, 0) + 1


tally = Tally()
KINDS = ["http", "mapping", "slowloris", "idle http", "idle mapped", "burst", "vanishing client",
         "vanishing server", "vanishing mapped"]


# ---------------------------------------------------------------- servers of our own

async def echo(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def vanishing_echo(reader, writer):
    """Echoes a few bytes, then goes."""
    try:
        data = await reader.read(random.randint(1, 100))
        writer.write(data)
        await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        abort(writer) if random.random() < 0.5 else writer.close()


async def bad_origin(reader, writer):
    """/close: closes before answering; /reset: resets halfway through a reply; /silent: never
    answers (the proxy's server time-out must end it)."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        path = head.split(b" ", 2)[1]
        if path.startswith(b"/close"):
            writer.close()
        elif path.startswith(b"/reset"):
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"r" * 1000)
            await writer.drain()
            abort(writer)
        else:
            while await reader.read(65536):  # says nothing until the proxy gives up
                pass
            writer.close()
    except (ConnectionError, OSError, asyncio.IncompleteReadError):
        writer.close()


def abort(writer):
    """Closes with a reset."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


# ---------------------------------------------------------------- clients

def get(origin_port, path, version=b"HTTP/1.1"):
    return b"GET http://127.0.0.1:%d%s %s\r\nHost: 127.0.0.1:%d\r\n\r\n" % (origin_port, path, version, origin_port)


async def read_reply(reader, timeout):
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    body = await asyncio.wait_for(reader.readexactly(length), timeout)
    return status, body


async def http_worker(stop, proxy, origin_port):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(LOCAL, proxy)
            try:
                for _ in range(random.randint(1, 30)):
                    path, size = random.choice([(b"/small.txt", 100), (b"/medium.bin", MEDIUM)])
                    writer.write(get(origin_port, path))
                    status, body = await read_reply(reader, 20)
                    if status != 200 or len(body) != size:
                        tally.bad("http", "status %d, %d bytes" % (status, len(body)))
                        break
                    tally.ok("http")
                    if stop.is_set():
                        break
            finally:
                writer.close()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError) as e:
            tally.bad("http", type(e).__name__)
            await asyncio.sleep(0.1)


async def mapping_worker(stop, mapping):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(LOCAL, mapping)
            try:
                for _ in range(random.randint(1, 10)):
                    data = os.urandom(random.randint(1, 65536))
                    writer.write(data)
                    back = await asyncio.wait_for(reader.readexactly(len(data)), 20)
                    if back != data:
                        tally.bad("mapping", "bytes changed")
                        break
                    tally.ok("mapping")
            finally:
                writer.close()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            tally.bad("mapping", type(e).__name__)
            await asyncio.sleep(0.1)


async def lives_until_closed(reader, limit):
    """Seconds until the proxy ends the connection; None when it did not within `limit`."""
    start = time.monotonic()
    try:
        while True:
            data = await asyncio.wait_for(reader.read(65536), max(0.1, limit - (time.monotonic() - start)))
            if not data:
                return time.monotonic() - start
    except asyncio.TimeoutError:
        return None
    except (ConnectionError, OSError):
        return time.monotonic() - start


async def slowloris(stop, proxy, origin_port):
    limit = TIMEOUTS["request"] + 3
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(LOCAL, proxy)
        except OSError as e:
            tally.bad("slowloris", type(e).__name__)
            await asyncio.sleep(1)
            continue
        head = get(origin_port, b"/slow")
        start = time.monotonic()
        ended = False
        for byte in head[:-4]:
            if stop.is_set():
                break
            try:
                writer.write(bytes([byte]))
                await writer.drain()
            except (ConnectionError, OSError):
                ended = True
                break
            closed = await lives_until_closed(reader, 1.0)
            if closed is not None:
                ended = True
                break
            if time.monotonic() - start > limit:
                break
        lived = time.monotonic() - start
        writer.close()
        if stop.is_set() and not ended:
            break
        if ended and lived <= limit:
            tally.ok("slowloris")
        else:
            tally.bad("slowloris", "lived %.0f s" % lived)


async def idle(stop, port, kind, limit):
    """Holds a connection that says nothing until the proxy ends it, and again."""
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(LOCAL, port)
        except OSError as e:
            tally.bad(kind, type(e).__name__)
            await asyncio.sleep(1)
            continue
        lived = await lives_until_closed(reader, limit + 3)
        writer.close()
        if lived is None:
            tally.bad(kind, "not ended after %d s" % (limit + 3))
        else:
            tally.ok(kind)


async def one_get(proxy, origin_port):
    reader, writer = await asyncio.open_connection(LOCAL, proxy)
    try:
        writer.write(get(origin_port, b"/small.txt", b"HTTP/1.0"))
        status, body = await read_reply(reader, 30)
        return status == 200 and len(body) == 100
    finally:
        writer.close()


async def one_echo(mapping):
    reader, writer = await asyncio.open_connection(LOCAL, mapping)
    try:
        writer.write(b"burst")
        return await asyncio.wait_for(reader.readexactly(5), 30) == b"burst"
    finally:
        writer.close()


async def bursts(stop, proxy, mapping, origin_port, size, every):
    while not stop.is_set():
        jobs = [one_get(proxy, origin_port) for _ in range(size)] + [one_echo(mapping) for _ in range(size // 2)]
        for result in await asyncio.gather(*jobs, return_exceptions=True):
            if result is True:
                tally.ok("burst")
            else:
                tally.bad("burst", type(result).__name__ if isinstance(result, BaseException) else "wrong answer")
        try:
            await asyncio.wait_for(stop.wait(), every)
        except asyncio.TimeoutError:
            pass


async def vanishing_clients(stop, proxy, origin_port):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(LOCAL, proxy)
            if random.random() < 0.5:
                writer.write(get(origin_port, b"/big.bin"))
                await asyncio.wait_for(reader.readexactly(random.randint(1, 2 << 20)), 20)
            else:
                writer.write(get(origin_port, b"/small.txt")[:random.randint(1, 30)])
                await writer.drain()
            abort(writer) if random.random() < 0.5 else writer.close()
            tally.ok("vanishing client")
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            tally.bad("vanishing client", type(e).__name__)
        await asyncio.sleep(0.05)


async def vanishing_servers(stop, proxy, bad_port):
    limit = TIMEOUTS["server"] + 5
    while not stop.is_set():
        path = random.choice([b"/close", b"/reset", b"/silent"])
        try:
            reader, writer = await asyncio.open_connection(LOCAL, proxy)
            writer.write(get(bad_port, path))
            start = time.monotonic()
            answer = b""
            try:
                while True:
                    data = await asyncio.wait_for(reader.read(65536), limit)
                    if not data:
                        break
                    answer += data
            except (ConnectionError, OSError):
                pass
            writer.close()
            lived = time.monotonic() - start
            # Whatever the proxy answered, it must end the connection in time.
            if lived <= limit:
                tally.ok("vanishing server")
            else:
                tally.bad("vanishing server", "%s lasted %.0f s" % (path.decode(), lived))
        except asyncio.TimeoutError:
            tally.bad("vanishing server", "%s not ended" % path.decode())
        except OSError as e:
            tally.bad("vanishing server", type(e).__name__)


async def vanishing_mapped(stop, mapping):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(LOCAL, mapping)
            writer.write(os.urandom(200))
            lived = await lives_until_closed(reader, 10)
            writer.close()
            if lived is None:
                tally.bad("vanishing mapped", "not ended")
            else:
                tally.ok("vanishing mapped")
        except OSError as e:
            tally.bad("vanishing mapped", type(e).__name__)
        await asyncio.sleep(0.02)


# ---------------------------------------------------------------- the run

def state(pid):
    return descriptors(pid), rss_kib(pid)


def report_line(label, pid, since):
    fds, rss = state(pid)
    served = ", ".join("%s %d" % (k, tally.served.get(k, 0) - since.get(("s", k), 0)) for k in KINDS)
    errors = sum(tally.errors.values())
    print("%-8s fds %6d  RSS %8d KiB  errors %4d  served: %s" % (label, fds, rss, errors, served), flush=True)
    for k in KINDS:
        since[("s", k)] = tally.served.get(k, 0)


async def soak(args, pid, proxy, mappings, origin_port, bad_port):
    stop = asyncio.Event()
    tasks = []
    tasks += [asyncio.create_task(http_worker(stop, proxy, origin_port)) for _ in range(args.workers)]
    tasks += [asyncio.create_task(mapping_worker(stop, mappings[0])) for _ in range(args.workers // 2)]
    tasks += [asyncio.create_task(slowloris(stop, proxy, origin_port)) for _ in range(args.slowloris)]
    tasks += [asyncio.create_task(idle(stop, proxy, "idle http", TIMEOUTS["request"])) for _ in range(args.idle)]
    tasks += [asyncio.create_task(idle(stop, mappings[0], "idle mapped", TIMEOUTS["relay"]))
              for _ in range(args.idle // 2)]
    tasks.append(asyncio.create_task(bursts(stop, proxy, mappings[0], origin_port, args.burst, 20)))
    tasks += [asyncio.create_task(vanishing_clients(stop, proxy, origin_port)) for _ in range(4)]
    tasks += [asyncio.create_task(vanishing_servers(stop, proxy, bad_port)) for _ in range(20)]
    tasks += [asyncio.create_task(vanishing_mapped(stop, mappings[1])) for _ in range(4)]
    since = {}
    end = time.monotonic() + args.minutes * 60
    elapsed = 0
    while time.monotonic() < end:
        await asyncio.sleep(min(args.every, max(0.1, end - time.monotonic())))
        elapsed += args.every
        report_line("%d s" % min(elapsed, args.minutes * 60), pid, since)
    stop.set()
    # Idle clients and slowloris finish their current connection; give them the time-outs.
    done, pending = await asyncio.wait(tasks, timeout=max(TIMEOUTS.values()) + 10)
    for t in pending:
        t.cancel()
    await asyncio.gather(*pending, return_exceptions=True)


async def main_async(args, pid, proxy, mappings, origin_port):
    bad = await asyncio.start_server(bad_origin, LOCAL, 0)
    bad_port = bad.sockets[0].getsockname()[1]
    try:
        await soak(args, pid, proxy, mappings, origin_port, bad_port)
    finally:
        bad.close()


async def serve(handler):
    server = await asyncio.start_server(handler, LOCAL, 0, backlog=4096)
    return server, server.sockets[0].getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--minutes", type=float, default=3)
    parser.add_argument("--every", type=float, default=15, help="seconds between reports")
    parser.add_argument("--workers", type=int, default=40, help="normal HTTP clients (half as many mapped)")
    parser.add_argument("--slowloris", type=int, default=200)
    parser.add_argument("--idle", type=int, default=1000, help="idle browsers (half as many mapped)")
    parser.add_argument("--burst", type=int, default=500, help="clients per burst, every 20 s")
    parser.add_argument("--settle", type=float, default=45, help="seconds after the end before the last figures")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if not shutil.which("nginx"):
        sys.exit("nginx is missing (scripts/packages.sh lists the packages)")
    folder = tempfile.mkdtemp(prefix="qp-soak-")
    procs = []
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        origin, origin_port = start_origin(folder)
        procs.append(origin)
        with open(os.path.join(folder, "www", "medium.bin"), "wb") as f:
            f.write(os.urandom(MEDIUM))
        echo_server, echo_port = loop.run_until_complete(serve(echo))
        gone_server, gone_port = loop.run_until_complete(serve(vanishing_echo))
        ini = "[timeouts]\n" + "".join("%s=%d\n" % kv for kv in TIMEOUTS.items())
        proc, proxy, mappings = start_quellport(args.bin, os.path.join(folder, "q"), [echo_port, gone_port], ini)
        procs.append(proc)
        time.sleep(1)
        print("soak of %.1f minutes; [timeouts] %s" % (args.minutes, ", ".join("%s=%d" % kv for kv in TIMEOUTS.items())))
        print("%d normal HTTP clients, %d mapped, %d slowloris, %d idle browsers, %d idle mapped, bursts of %d + %d"
              % (args.workers, args.workers // 2, args.slowloris, args.idle, args.idle // 2, args.burst, args.burst // 2))
        report_line("before", proc.pid, {})
        loop.run_until_complete(main_async(args, proc.pid, proxy, mappings, origin_port))
        report_line("end", proc.pid, {})  # served: the totals
        time.sleep(args.settle)
        fds, rss = state(proc.pid)
        print("after    fds %6d  RSS %8d KiB  (%.0f s after the end)" % (fds, rss, args.settle))
        if proc.poll() is not None:
            print("the proxy ended with %s" % proc.returncode)
        print("totals: served %s" % ", ".join("%s %d" % (k, tally.served.get(k, 0)) for k in KINDS))
        print("errors: %d" % sum(tally.errors.values()))
        for (kind, reason), n in sorted(tally.reasons.items()):
            print("  %-18s %-40s %d" % (kind, reason, n))
        echo_server.close()
        gone_server.close()
        # Handlers of connections the proxy still had open when it was stopped.
        for task in asyncio.all_tasks(loop):
            task.cancel()
        loop.run_until_complete(asyncio.gather(*asyncio.all_tasks(loop), return_exceptions=True))
    finally:
        stop_all(procs)
        loop.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

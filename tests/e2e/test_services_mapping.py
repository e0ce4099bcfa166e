"""Plain port mappings through the real program: bulk data byte-identical, a slow reader with
bounded memory, settings changed while running, and bad input that must leave nothing behind."""
import hashlib
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

from qphelpers import Program
from svchelpers import TcpSink, base_ini, edit_ini, fd_names, free_port, open_sockets, pattern, rss_kib, wait_listening

MB = 1 << 20
RESET = struct.pack("ii", 1, 0)  # SO_LINGER on with no time: close() resets the connection


def send_queue(local_port, peer_port):
    """The Send-Q of the established loopback connection between these ports (ss), or None."""
    out = subprocess.run(["ss", "-tnH"], capture_output=True, text=True, timeout=10).stdout
    for line in out.splitlines():
        fields = line.split()
        if (len(fields) >= 5 and fields[0] == "ESTAB" and fields[3].endswith(":%d" % local_port)
                and fields[4].endswith(":%d" % peer_port)):
            return int(fields[2])
    return None


def wait_relay_blocked(local_port, peer_port, timeout=10.0):
    """True once the proxy's socket facing a peer holds a send queue that has stopped moving."""
    last = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        queue = send_queue(local_port, peer_port)
        if queue and queue == last:
            return True
        last = queue
        time.sleep(0.1)
    return False


def mapping_ini(local, upstream, host="127.0.0.1", extra=""):
    return base_ini("[services]\ngateway0=%s\nlocport0=%d\ngwport0=%d\nuse0=1\nftp0=0\n%s"
                    % (host, local, upstream, extra))


class MappingTest(unittest.TestCase):
    def setUp(self):
        self.prog = None
        self.sinks = []

    def tearDown(self):
        for s in self.sinks:
            s.close()
        if self.prog:
            self.prog.close()

    def start(self, ini, port):
        self.prog = Program(ini).start()
        self.assertTrue(wait_listening(port, self.prog), self.prog.err)

    def sink(self, handler):
        s = TcpSink(handler)
        self.sinks.append(s)
        return s

    def test_200_mb_arrive_byte_identical_both_ways(self):
        size = 200 * MB
        received = {}

        def upstream(conn):
            # Hashes what the client uploads, then sends 20 MB back.
            h = hashlib.sha256()
            total = 0
            while total < size:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                h.update(chunk)
                total += len(chunk)
            received["hash"], received["size"] = h.hexdigest(), total
            conn.sendall(pattern(20 * MB, seed=7))

        up = self.sink(upstream)
        local = free_port()
        self.start(mapping_ini(local, up.port), local)
        block = pattern(8 * MB, seed=1)
        expected = hashlib.sha256()
        c = socket.create_connection(("127.0.0.1", local))
        for _ in range(size // len(block)):
            c.sendall(block)
            expected.update(block)
        back = hashlib.sha256()
        got = 0
        while got < 20 * MB:
            chunk = c.recv(1 << 20)
            if not chunk:
                break
            back.update(chunk)
            got += len(chunk)
        c.close()
        self.assertEqual(received.get("size"), size)
        self.assertEqual(received.get("hash"), expected.hexdigest())
        self.assertEqual(got, 20 * MB)
        self.assertEqual(back.hexdigest(), hashlib.sha256(pattern(20 * MB, seed=7)).hexdigest())

    def test_slow_reader_keeps_memory_bounded(self):
        size = 64 * MB
        data = pattern(size, seed=3)

        def upstream(conn):
            conn.sendall(data)

        up = self.sink(upstream)
        local = free_port()
        self.start(mapping_ini(local, up.port), local)
        before = rss_kib(self.prog.proc.pid)
        c = socket.create_connection(("127.0.0.1", local))
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        h = hashlib.sha256()
        got = 0
        peak = before
        reads = 0
        while got < size:
            chunk = c.recv(65536)
            if not chunk:
                break
            h.update(chunk)
            got += len(chunk)
            reads += 1
            if reads % 64 == 0:
                peak = max(peak, rss_kib(self.prog.proc.pid))
            if got < 4 * MB:
                time.sleep(0.002)  # slow at first, while the upstream pushes as fast as it can
        c.close()
        self.assertEqual(got, size)
        self.assertEqual(h.hexdigest(), hashlib.sha256(data).hexdigest())
        # One pending block per circuit: the program does not take the stream into memory.
        self.assertLess(peak - before, 8 * 1024, "RSS grew by %d KiB" % (peak - before))

    def test_changed_gateway_port_is_used_by_the_next_client(self):
        first = self.sink(lambda conn: conn.sendall(b"first\n"))
        second = self.sink(lambda conn: conn.sendall(b"second\n"))
        local = free_port()
        self.start(mapping_ini(local, first.port), local)
        with socket.create_connection(("127.0.0.1", local)) as c:
            self.assertEqual(c.makefile("rb").readline(), b"first\n")
        edit_ini(self.prog, "gwport0=%d" % first.port, "gwport0=%d" % second.port)
        with socket.create_connection(("127.0.0.1", local)) as c:
            self.assertEqual(c.makefile("rb").readline(), b"second\n")

    def test_a_peer_that_resets_while_the_relay_waits_on_it_ends_its_circuit_at_once(self):
        # The relay holds a block for a peer that stopped reading, and that peer resets: nothing
        # is left to deliver, so the circuit goes now, not after the half-closed time-out (300 s),
        # and the next client is relayed. The client's first byte says what the upstream does.
        release = threading.Event()
        proxy_ports = {}  # the first byte a circuit brought -> the proxy's port of its upstream side

        def upstream(conn):
            what = conn.recv(1)
            proxy_ports[what] = conn.getpeername()[1]
            if what == b"F":  # floods a client that reads nothing
                conn.sendall(pattern(64 * MB, seed=3))
            elif what == b"S":  # stops reading, then resets
                release.wait(30)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
            elif what:
                conn.sendall(what + conn.recv(3))

        up = self.sink(upstream)
        local = free_port()
        self.start(mapping_ini(local, up.port), local)
        pid = self.prog.proc.pid
        with socket.create_connection(("127.0.0.1", local), timeout=10) as n:
            n.sendall(b"echo")
            self.assertEqual(n.recv(4), b"echo")
        before = 2  # the HTTP listener and the mapping's, once the probes' circuits are gone
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and open_sockets(pid) > before:
            time.sleep(0.05)
        for resetting, first in (("client", b"F"), ("upstream", b"S")):
            with self.subTest(resetting):
                release.clear()
                c = socket.socket()
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                c.connect(("127.0.0.1", local))
                c.sendall(first)
                if resetting == "upstream":
                    threading.Thread(target=self.swallow, args=(c.sendall, pattern(64 * MB, seed=4)),
                                     daemon=True).start()
                # Blocked: the socket facing the peer that stopped reading holds a full queue.
                if resetting == "client":
                    facing = (local, c.getsockname()[1])
                else:
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline and first not in proxy_ports:
                        time.sleep(0.02)
                    facing = (proxy_ports.get(first, 0), up.port)
                self.assertTrue(wait_relay_blocked(*facing), "the relay never waited on the %s" % resetting)
                if resetting == "client":
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
                    c.close()
                else:
                    release.set()
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and open_sockets(pid) > before:
                    time.sleep(0.05)
                self.assertEqual(open_sockets(pid), before)
                c.close()
                with socket.create_connection(("127.0.0.1", local), timeout=10) as n:
                    n.sendall(b"next")
                    self.assertEqual(n.recv(4), b"next")

    def test_a_mapping_to_its_own_port_refuses_its_clients_and_others_go_on(self):
        # Mapping 0 names itself as its server: every connection would open the next.
        echo = self.sink(lambda conn: conn.sendall(conn.recv(4)))
        local, other = free_port(), free_port()
        self.start(mapping_ini(local, local, extra="gateway1=127.0.0.1\nlocport1=%d\ngwport1=%d\nuse1=1\n"
                               % (other, echo.port)), local)
        self.assertTrue(wait_listening(other, self.prog))
        pid = self.prog.proc.pid
        for _ in range(2):
            with socket.create_connection(("127.0.0.1", local), timeout=10) as c:
                self.assertEqual(c.recv(10), b"")
            with socket.create_connection(("127.0.0.1", other), timeout=10) as c:
                c.sendall(b"ping")
                self.assertEqual(c.recv(4), b"ping")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and open_sockets(pid) > 3:
            time.sleep(0.05)
        self.assertEqual(open_sockets(pid), 3)  # the HTTP listener and the two mappings'
        self.assertIn(" Error - cannot connect", self.prog.out)

    @staticmethod
    def swallow(call, *args):
        try:
            call(*args)
        except OSError:
            pass

    def test_bad_input_leaves_nothing_behind_and_others_keep_relaying(self):
        def echo(conn):
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                conn.sendall(chunk)

        up = self.sink(echo)
        refused = free_port()
        local, dead = free_port(), free_port()
        self.start(mapping_ini(local, up.port, extra="gateway1=127.0.0.1\nlocport1=%d\ngwport1=%d\nuse1=1\n"
                               % (dead, refused)), local)
        self.assertTrue(wait_listening(dead, self.prog))
        pid = self.prog.proc.pid
        time.sleep(0.3)
        sockets_before = open_sockets(pid)
        names_before = [n for n in fd_names(pid) if "socket:" in n]
        # One client keeps relaying through all of it.
        keeper = socket.create_connection(("127.0.0.1", local))
        keeper.sendall(b"ping")
        self.assertEqual(keeper.recv(4), b"ping")
        # An upstream port that refuses: the client is closed.
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", dead)) as c:
                c.settimeout(5)
                self.assertEqual(c.recv(10), b"")
        # Clients that vanish mid-transfer, some with a reset.
        for i in range(10):
            c = socket.create_connection(("127.0.0.1", local))
            c.sendall(pattern(2 * MB, seed=i))
            if i % 2:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            c.close()
        # A flood of connects that are never used.
        flood = [socket.create_connection(("127.0.0.1", local)) for _ in range(100)]
        keeper.sendall(b"still")
        self.assertEqual(keeper.recv(5), b"still")
        for c in flood:
            c.close()
        keeper.sendall(b"alive")
        self.assertEqual(keeper.recv(5), b"alive")
        keeper.close()
        # Every circuit and socket goes back: the socket count returns to where it was.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and open_sockets(pid) > sockets_before:
            time.sleep(0.05)
        self.assertEqual(open_sockets(pid), sockets_before, sorted(set(n for n in fd_names(pid) if "socket:" in n) - set(names_before)))
        code, _ = self.prog.stop(signal.SIGTERM)
        self.assertEqual(code, 0, self.prog.err)


if __name__ == "__main__":
    unittest.main()

"""SOCKS through the real program: curl with --socks4, --socks4a, --socks5 and
--socks5-hostname against a local web server, a refused target, BIND with a peer that connects
back, and a UDP association from a Python client to a local UDP echo server."""
import hashlib
import socket
import struct
import subprocess
import threading
import time
import unittest

from httphelpers import Origin, digest_of, stream_bytes
from qphelpers import Program
from svchelpers import base_ini, free_port, open_sockets, wait_listening

MB = 1 << 20


def socks_ini(port, extra=""):
    return base_ini(extra).replace("usesocks=0", "usesocks=1\nsocksport=%d" % port)


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


class UdpEcho:
    """Sends every datagram back to its sender, prefixed with "echo:"."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.seen = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(70000)
            except OSError:
                return
            self.seen.append(data)
            self.sock.sendto(b"echo:" + data, sender)

    def close(self):
        self.sock.close()


class SocksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.port = free_port()
        # two.test: first an address where nothing listens, then the origin's.
        cls.prog = Program(socks_ini(cls.port), hosts="127.0.0.30 two.test\n127.0.0.1 localhost web.test two.test\n").start()
        assert wait_listening(cls.port, cls.prog), cls.prog.err

    @classmethod
    def tearDownClass(cls):
        cls.prog.close()
        cls.origin.close()

    def curl(self, proxy_option, url, *more):
        return subprocess.run(["curl", "-sS", "--max-time", "30", proxy_option, "127.0.0.1:%d" % self.port, url]
                              + list(more), capture_output=True, timeout=60)

    def test_curl_fetches_through_every_socks_version(self):
        size = 3 * MB
        for option, host in (("--socks4", "127.0.0.1"), ("--socks4a", "web.test"),
                             ("--socks5", "127.0.0.1"), ("--socks5-hostname", "web.test")):
            with self.subTest(option):
                url = "http://%s:%d/bytes/%d" % (host, self.origin.port, size)
                # Two transfers on one tunnel, as curl keeps the connection.
                r = self.curl(option, url, "-o", "/dev/null", url, "-o", "-")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(r.stdout), size)
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), digest_of("/bytes/%d" % size, size))

    def test_a_name_whose_first_address_refuses_is_reached_at_its_next(self):
        url = "http://two.test:%d/bytes/%d" % (self.origin.port, MB)
        for option in ("--socks4a", "--socks5-hostname"):
            with self.subTest(option):
                r = self.curl(option, url, url)  # two tunnels, each past the refusing address
                self.assertEqual(r.returncode, 0, r.stderr)
                body = b"".join(stream_bytes("/bytes/%d" % MB, MB))
                self.assertEqual(r.stdout, body + body)

    def test_a_refused_target_gets_the_failure_reply(self):
        closed = free_port()
        for option, code in (("--socks5", b"(1)"), ("--socks4", b"rejected")):
            with self.subTest(option):
                r = self.curl(option, "http://127.0.0.1:%d/" % closed)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(code, r.stderr.lower() if code == b"rejected" else r.stderr)
        # The next client is served.
        r = self.curl("--socks5", "http://127.0.0.1:%d/bytes/10" % self.origin.port)
        self.assertEqual(r.returncode, 0, r.stderr)

    def negotiate(self):
        c = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        c.sendall(b"\x05\x01\x00")
        self.assertEqual(recv_exactly(c, 2), b"\x05\x00")
        return c

    def test_bind_with_a_peer_that_connects_back(self):
        c = self.negotiate()
        c.sendall(b"\x05\x02\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", 21))
        first = recv_exactly(c, 10)
        self.assertEqual(first[:4], b"\x05\x00\x00\x01")
        address, port = socket.inet_ntoa(first[4:8]), struct.unpack(">H", first[8:])[0]
        back = socket.create_connection((address, port), timeout=10)
        second = recv_exactly(c, 10)
        self.assertEqual(second[:8], b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1"))
        self.assertEqual(struct.unpack(">H", second[8:])[0], back.getsockname()[1])
        back.sendall(b"from the peer")
        self.assertEqual(recv_exactly(c, 13), b"from the peer")
        c.sendall(b"from the client")
        self.assertEqual(recv_exactly(back, 15), b"from the client")
        back.close()
        self.assertEqual(c.recv(10), b"")
        c.close()
        # Version 4: a host other than the one named is refused, and both connections end.
        c = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        c.sendall(b"\x04\x02" + struct.pack(">H", 21) + socket.inet_aton("127.0.0.1") + b"me\x00")
        first = recv_exactly(c, 8)
        self.assertEqual(first[:2], b"\x00\x5a")
        wrong = socket.socket()
        wrong.bind(("127.0.0.2", 0))
        wrong.connect(("127.0.0.1", struct.unpack(">H", first[2:4])[0]))
        self.assertEqual(recv_exactly(c, 8), b"\x00\x5b" + struct.pack(">H", 21) + socket.inet_aton("127.0.0.1"))
        self.assertEqual(c.recv(10), b"")
        wrong.settimeout(10)
        try:
            self.assertEqual(wrong.recv(10), b"")
        except ConnectionResetError:
            pass
        c.close()
        wrong.close()

    def test_udp_association_with_a_python_client(self):
        echo = UdpEcho()
        try:
            c = self.negotiate()
            c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
            reply = recv_exactly(c, 10)
            self.assertEqual(reply[:2], b"\x05\x00")
            relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:])[0])
            client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            client.bind(("127.0.0.1", 0))
            client.settimeout(5)
            header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo.port)

            def round_trip(payload):
                client.sendto(header + payload, relay)
                data, _ = client.recvfrom(70000)
                self.assertEqual(data, header + b"echo:" + payload)

            round_trip(b"first")
            # A fragment is dropped, a stranger is ignored, and the association goes on.
            client.sendto(b"\x00\x00\x01" + header[3:] + b"fragment", relay)
            stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            stranger.bind(("127.0.0.7", 0))
            stranger.sendto(header + b"stranger", relay)
            round_trip(b"second")
            round_trip(b"x" * 40000)
            self.assertEqual([d for d in echo.seen if d in (b"fragment", b"stranger")], [])
            stranger.settimeout(0.2)
            with self.assertRaises(socket.timeout):
                stranger.recvfrom(100)
            stranger.close()
            client.close()
            c.close()
        finally:
            echo.close()

    def test_circuits_leave_nothing_behind(self):
        before = open_sockets(self.prog.proc.pid)
        for _ in range(20):
            r = self.curl("--socks5", "http://127.0.0.1:%d/bytes/1000" % self.origin.port, "-o", "/dev/null")
            self.assertEqual(r.returncode, 0, r.stderr)
        c = self.negotiate()
        c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        recv_exactly(c, 10)
        c.close()
        deadline = time.monotonic() + 10
        while open_sockets(self.prog.proc.pid) > before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(open_sockets(self.prog.proc.pid), before)


if __name__ == "__main__":
    unittest.main()

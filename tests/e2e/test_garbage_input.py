"""Seconds of mangled traffic at every listener of the real program: HTTP requests cut, mixed
and bit-flipped, to a good origin and to an upstream that answers garbage or resets; mail,
news and FTP lines the same way through the relays. Afterwards the program still serves, holds
no socket it did not hold before, reports no sanitizer fault and exits cleanly. Fixed seeds give
the clients the same traffic on every run, however the threads and the upstream interleave."""
import random
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

from httphelpers import Origin, ProxyProgram, free_port
from svchelpers import TcpSink, wait_listening

SECONDS = 5
WORKERS = 8
RESET = struct.pack("ii", 1, 0)


def misbehaving_upstream(conn):
    """Greets like the servers behind the relays, sends random bytes, reads a little, and ends
    with a close or a reset."""
    r = random.Random(conn.fileno())
    try:
        conn.settimeout(1)
        for _ in range(r.randint(0, 4)):
            roll = r.random()
            if roll < 0.35:
                conn.sendall(r.choice([b"220 ready\r\n", b"+OK ready\r\n", b"200 news\r\n", b"334 VXNlcjo=\r\n",
                                       b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (r.randint(0, 300), r.randint(0, 300)),
                                       b"227 (1,2,3)\r\n", b"HTTP/1.0 200 OK\r\n\r\nbody", b"HTTP/1.1 301\r\n"]))
            elif roll < 0.6:
                conn.sendall(r.randbytes(r.randint(1, 70000)))
            else:
                conn.recv(65536)
    except OSError:
        pass
    finally:
        try:
            if r.random() < 0.3:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
            conn.close()
        except OSError:
            pass


def mangle(r, data):
    data = bytearray(data)
    for _ in range(r.randint(1, 3)):
        if not data:
            break
        i = r.randrange(len(data))
        roll = r.random()
        if roll < 0.3:
            data[i] = r.randrange(256)
        elif roll < 0.5:
            del data[i:i + r.randint(1, 10)]
        elif roll < 0.7:
            data[i:i] = r.randbytes(r.randint(1, 20))
        else:
            data[i:i] = data[i:i + r.randint(1, 50)] * r.randint(1, 5)
    return bytes(data)


class GarbageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.upstream = TcpSink(misbehaving_upstream)

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()

    def requests(self):
        o, u = self.origin.port, self.upstream.port
        return [
            b"GET http://127.0.0.1:%d/echo/x HTTP/1.0\r\n\r\n" % o,
            b"GET http://origin.test:%d/bytes/100000 HTTP/1.1\r\nHost: origin.test\r\n\r\n" % o,
            b"POST http://127.0.0.1:%d/digest HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789" % o,
            b"POST http://127.0.0.1:%d/digest HTTP/1.0\r\nContent-Length: -5\r\n\r\n" % o,
            b"POST http://127.0.0.1:%d/digest HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\nabc" % o,
            b"HEAD http://127.0.0.1:%d/h HTTP/1.0\r\n\r\n" % o,
            b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n" % o,
            b"CONNECT 127.0.0.1 HTTP/1.0\r\n\r\n", b"CONNECT :99999999 HTTP/1.0\r\n\r\n",
            b"GET ftp://user:pw@127.0.0.1:%d/dir/file HTTP/1.0\r\n\r\n" % u,
            b"GET http://user:pw@127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % o,
            b"GET / HTTP/1.0\r\n\r\n", b"GET http://nosuch.test/ HTTP/1.0\r\n\r\n",
            b"GET http://127.0.0.1:0/ HTTP/1.0\r\n\r\n", b"GET http:/// HTTP/1.0\r\n\r\n",
            b"GET http://127.0.0.1:%d/%s HTTP/1.0\r\n\r\n" % (o, b"a" * 5000),
            b"GET http://127.0.0.1:%d/ HTTP/1.0\r\nX-Long: %s\r\n\r\n" % (o, b"b" * 40000),
            b"GET http://127.0.0.1:%d/ HTTP/1.0\r\nProxy-Authorization: Basic abc\r\n\r\n" % o,
            b"GET http://127.0.0.1:%d/ HTTP/1.0\n\n" % o,
            b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\nGET http://origin.test:%d/ HTTP/1.1\r\n\r\n" % (o, o),
            b"GET http://127.0.0.1:%d/g HTTP/1.0\r\n\r\n" % u,
            b"POST http://127.0.0.1:%d/g HTTP/1.0\r\nContent-Length: 70000\r\n\r\n%s" % (u, b"p" * 70000),
            b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n%s" % (u, b"q" * 1000),
            b"GET\r\n\r\n", b"\r\n\r\n", b"G", b"\x00" * 100, b"%s%n" * 50,
        ]

    def lines(self):
        return [b"USER\r\n", b"USER anna\r\n", b"USER ANNA@x:1\r\n", b"USER a@127.0.0.1:%d\r\n" % self.upstream.port,
                b"USER anna@127.0.0.1:99999\r\n", b"USER @:\r\n", b"PASS secret\r\n", b"PORT 1,2,3\r\n",
                b"PORT 127,0,0,1,999,999\r\n", b"PORT 127,0,0,1,4,1\r\n", b"PASV\r\n", b"AUTH PLAIN abc\r\n",
                b"AUTHINFO PASS x\r\n", b"EHLO a\r\nMAIL FROM:<a@b>\r\n", b"QUIT\r\n", b"x" * 40000,
                b"\r\n" * 1000, b"\x00\xff" * 100]

    def round(self, log, seed):
        u = self.upstream.port
        ports = {k: free_port() for k in ("map", "ftp", "smtp", "pop3", "nntp")}
        ini = ("usesocks=0\nusepna=0\nusedns=0\n"
               "[services]\ngateway0=127.0.0.1\nlocport0=%d\ngwport0=%d\nuse0=1\n"
               "gateway1=127.0.0.1\nlocport1=%d\ngwport1=%d\nuse1=1\nftp1=1\n"
               "[smtp]\nuse=1\nlocport=%d\ngwport=%d\ngateway=127.0.0.1\n"
               "[pop3]\nuse=1\nlocport=%d\ngwuser0=anna\ngateway0=127.0.0.1\ngwport0=%d\n"
               "[nntp]\nuse=1\nlocport=%d\ngwport=%d\ngateway=localhost\n"
               % (ports["map"], u, ports["ftp"], u, ports["smtp"], u, ports["pop3"], u, ports["nntp"], u))
        prog = ProxyProgram(ini, hosts="127.0.0.1 localhost\n127.0.0.1 origin.test\n", log=log).start()
        try:
            for port in ports.values():
                self.assertTrue(wait_listening(port, prog), prog.err)
            targets = [(prog.port, self.requests())] * 4 + [(p, self.lines()) for p in ports.values()]
            errors = []

            def worker(n):
                r = random.Random(seed * 100 + n)
                end = time.monotonic() + SECONDS
                while time.monotonic() < end:
                    port, pieces = r.choice(targets)
                    data = b"".join(mangle(r, r.choice(pieces)) if r.random() < 0.5 else r.choice(pieces)
                                    for _ in range(r.randint(1, 4)))
                    try:
                        s = socket.create_connection(("127.0.0.1", port), timeout=5)
                    except OSError as e:
                        errors.append("connect to %d: %s" % (port, e))
                        return
                    try:
                        s.settimeout(r.choice([0.05, 0.3, 1.0]))
                        step = max(1, r.choice([len(data), 1, 7, 50]))
                        for i in range(0, len(data), step):
                            s.sendall(data[i:i + step])
                        if r.random() < 0.4:
                            s.shutdown(socket.SHUT_WR)
                        for _ in range(r.randint(0, 30)):
                            if not s.recv(r.choice([1, 100, 65536])):
                                break
                    except OSError:
                        pass
                    finally:
                        if r.random() < 0.3:
                            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
                        s.close()

            threads = [threading.Thread(target=worker, args=(n,)) for n in range(WORKERS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [], "a listener stopped taking connections")
            self.assertIsNone(prog.proc.poll(), prog.err)
            # Still serving, and every session and circuit closed again.
            with socket.create_connection(("127.0.0.1", prog.port), timeout=10) as s:
                s.sendall(b"GET http://127.0.0.1:%d/echo/after HTTP/1.0\r\n\r\n" % self.origin.port)
                got = b""
                while chunk := s.recv(65536):
                    got += chunk
            self.assertTrue(got.startswith(b"HTTP/1.0 200"), got[:200])
            if not prog.wait_fds_back(20):
                held = subprocess.run(["ss", "-tuanp"], stdout=subprocess.PIPE, text=True).stdout
                mine = [l for l in held.splitlines() if "pid=%d," % prog.proc.pid in l]
                self.fail("sockets left open: %d, at start %d\n%s" % (prog.fd_count(), prog.base_fds, "\n".join(mine)))
            code, _ = prog.stop(signal.SIGTERM, timeout=20)
            self.assertEqual(code, 0, prog.err)
            faults = [l for l in prog.err.splitlines() if "Sanitizer" in l or "runtime error" in l]
            self.assertEqual(faults, [], prog.err[-4000:])
        finally:
            prog.close()

    def test_untraced(self):
        self.round(log=0, seed=1)

    def test_traced(self):
        self.round(log=1, seed=2)


if __name__ == "__main__":
    unittest.main()

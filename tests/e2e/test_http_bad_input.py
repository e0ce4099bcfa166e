"""Bad input and vanishing peers: nothing crashes, nothing is left behind, and other clients
are served meanwhile."""
import os
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

from httphelpers import Origin, ProxyProgram, stream_bytes, without_own_via


def read_all(s, timeout=10):
    s.settimeout(timeout)
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return got


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


class BadInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.prog = ProxyProgram(log=0).start()

    @classmethod
    def tearDownClass(cls):
        code, _ = cls.prog.stop(signal.SIGTERM)
        cls.prog.close()
        cls.origin.close()
        assert code == 0, cls.prog.err

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.prog.port))

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.origin.port, path)

    def assert_served(self):
        """Another client is served while the others misbehave."""
        r = subprocess.run(["curl", "-sS", "--max-time", "10", "-x", self.prog.proxy, self.url("/bytes/5000")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"".join(stream_bytes("/bytes/5000", 5000)))

    def tearDown(self):
        self.assertIsNone(self.prog.proc.poll(), "the program ended")
        self.assertTrue(self.prog.wait_sessions_closed(), "sessions or descriptors left open")

    def test_requests_of_32768_bytes_or_more_get_stack_overflow(self):
        for size in (32768, 100000):
            s = self.connect()
            head = b"GET http://origin.test/ HTTP/1.0\r\nX: "
            s.sendall(head + b"a" * (size - len(head)))
            page = read_all(s)
            s.close()
            self.assertTrue(page.startswith(b"HTTP/1.0 431 Request Header Fields Too Large\r\n"), page[:80])
            self.assertIn(b"\r\n\r\n<html>\r\n\r\n", page)
            self.assertIn(b">Stack overflow\r\n </body>", page)

    def test_unknown_methods_get_unknown_command(self):
        for request in (b"PUT http://x/ HTTP/1.0\r\n\r\n", b"OPTIONS * HTTP/1.1\r\n\r\n", b"bad\r\n"):
            s = self.connect()
            s.sendall(request)
            page = read_all(s)
            s.close()
            self.assertTrue(page.startswith(b"HTTP/1.0 501 Not Implemented\r\n"), page[:80])
            self.assertIn(b">Unknown command\r\n </body>", page, request)

    def test_garbage_and_zero_bytes(self):
        rnd = os.urandom(20000)
        clients = []
        for data in (rnd, b"\0" * 5000, rnd[:3000] + b"\r\n", b"\r\n\r\n\r\n"):
            s = self.connect()
            s.sendall(data)
            clients.append(s)
        self.assert_served()
        for s in clients:
            s.close()

    def test_a_request_one_byte_at_a_time(self):
        s = self.connect()
        request = ("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Slow: yes\r\n\r\n" % self.url("/echo/slow")).encode()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(request)):
            s.send(request[i:i + 1])
            time.sleep(0.002)
        reply = read_all(s)
        s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK\r\n"), reply[:100])
        # The Host is the URL's.
        self.assertIn(b"GET /echo/slow HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nX-Slow: yes\r\n" % self.origin.port, reply)

    def test_idle_clients_do_not_hold_up_others(self):
        idle = [self.connect() for _ in range(5)]
        self.assert_served()
        for s in idle:
            s.close()

    def test_vanishing_clients(self):
        # Mid-request: a reset and a plain close.
        for vanish in (reset, lambda s: s.close()):
            s = self.connect()
            s.sendall(("GET %s HTTP/1.0\r\nHo" % self.url("/echo")).encode())
            time.sleep(0.05)
            vanish(s)
        # Mid-reply of a large body.
        for vanish in (reset, lambda s: s.close()):
            s = self.connect()
            s.sendall(("GET %s HTTP/1.0\r\n\r\n" % self.url("/bytes/50000000")).encode())
            s.recv(10000)
            vanish(s)
        self.assert_served()

    def test_a_server_that_vanishes_mid_reply(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(5)
        port = listener.getsockname()[1]

        def serve():
            c, _ = listener.accept()
            c.recv(65536)
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 5000)
            time.sleep(0.05)
            reset(c)

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        s = self.connect()
        s.sendall(b"GET http://127.0.0.1:%d/cut HTTP/1.0\r\n\r\n" % port)
        reply = read_all(s)
        s.close()
        t.join(5)
        listener.close()
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK\r\n"), reply[:50])
        self.assertLessEqual(len(reply), 5000 + 100)
        self.assert_served()


class ResetServerTest(unittest.TestCase):
    def test_a_server_that_resets_four_times_gets_three_retries(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(5)
        port = listener.getsockname()[1]
        attempts = []

        def serve():
            listener.settimeout(10)
            try:
                while len(attempts) < 5:
                    c, _ = listener.accept()
                    attempts.append(c.recv(65536))
                    reset(c)
            except socket.timeout:
                pass

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        prog = ProxyProgram(log=0).start()
        try:
            s = socket.create_connection(("127.0.0.1", prog.port))
            s.sendall(b"GET http://127.0.0.1:%d/reset HTTP/1.0\r\n\r\n" % port)
            reply = read_all(s)
            s.close()
            self.assertEqual(reply, b"")
            self.assertTrue(prog.wait_sessions_closed())
            code, _ = prog.stop(signal.SIGTERM)
            self.assertEqual(code, 0, prog.err)
        finally:
            prog.close()
            listener.close()
        self.assertEqual(len(attempts), 4)
        self.assertEqual(set(without_own_via(a) for a in attempts), {b"GET /reset HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % port})
        retries = [l for l in prog.out.splitlines() if l.startswith(" Retry ")]
        self.assertEqual(retries, [" Retry 1 for URL", " Retry 2 for URL", " Retry 3 for URL"])


if __name__ == "__main__":
    unittest.main()

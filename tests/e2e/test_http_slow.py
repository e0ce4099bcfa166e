"""Slow peers: a browser that reads a few bytes at a time, a server that accepts late and one
that reads an upload slowly. The proxy holds at most a block per session and stops reading the
other side meanwhile; every byte arrives, in order."""
import hashlib
import signal
import socket
import threading
import time
import unittest

from httphelpers import ProxyProgram, stream_bytes


class SlowServer:
    """Accepts after `accept_delay`, reads the request, then sends `length` deterministic bytes
    as fast as the proxy takes them, counting what it got rid of."""

    def __init__(self, length, accept_delay=0.0, read_body=0, read_slowly=False):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(5)
        self.port = self.listener.getsockname()[1]
        self.length, self.accept_delay, self.read_body, self.read_slowly = length, accept_delay, read_body, read_slowly
        self.sent = 0
        self.body_digest = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        time.sleep(self.accept_delay)
        c, _ = self.listener.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            data += c.recv(65536)
        body = data.split(b"\r\n\r\n", 1)[1]
        h = hashlib.sha256(body)
        got = len(body)
        while got < self.read_body:
            chunk = c.recv(4096 if self.read_slowly else 1 << 20)
            if not chunk:
                break
            if self.read_slowly:
                time.sleep(0.001)
            h.update(chunk)
            got += len(chunk)
        self.body_digest = (h.hexdigest(), got)
        c.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
        for chunk in stream_bytes("slow", self.length, block=65536):
            c.sendall(chunk)
            self.sent += len(chunk)
        c.close()

    def close(self):
        self.thread.join(30)
        self.listener.close()


class SlowPeerTest(unittest.TestCase):
    def setUp(self):
        self.prog = ProxyProgram(log=0).start()

    def tearDown(self):
        self.assertTrue(self.prog.wait_sessions_closed(), "sessions or descriptors left open")
        code, _ = self.prog.stop(signal.SIGTERM)
        self.prog.close()
        self.assertEqual(code, 0, self.prog.err)

    def test_a_browser_reading_a_few_bytes_at_a_time_holds_the_server_back(self):
        n = 80 << 20
        server = SlowServer(n, accept_delay=0.3)
        s = socket.create_connection(("127.0.0.1", self.prog.port))
        s.sendall(b"GET http://127.0.0.1:%d/slow HTTP/1.0\r\n\r\n" % server.port)
        h = hashlib.sha256()
        got = b""
        for _ in range(300):
            got += s.recv(7)
            time.sleep(0.002)
        # Only what the sockets between can hold has left the server; the proxy stopped reading it.
        time.sleep(0.3)
        held_back = server.sent
        self.assertLess(held_back, n // 2)
        head, _, rest = got.partition(b"\r\n\r\n")
        self.assertEqual(head, b"HTTP/1.0 200 OK")
        h.update(rest)
        total = len(rest)
        s.settimeout(30)
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            h.update(chunk)
            total += len(chunk)
        s.close()
        server.close()
        self.assertEqual(total, n)
        self.assertEqual(h.hexdigest(), self.expected(n))

    @staticmethod
    def expected(n):
        h = hashlib.sha256()
        for chunk in stream_bytes("slow", n, block=65536):
            h.update(chunk)
        return h.hexdigest()

    def test_an_upload_to_a_server_that_reads_slowly(self):
        body = b"".join(stream_bytes("upload", 4 << 20))
        server = SlowServer(1000, read_body=len(body), read_slowly=True)
        s = socket.create_connection(("127.0.0.1", self.prog.port))
        s.sendall(b"POST http://127.0.0.1:%d/up HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % (server.port, len(body)) + body)
        s.settimeout(60)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        s.close()
        server.close()
        self.assertEqual(server.body_digest, (hashlib.sha256(body).hexdigest(), len(body)))
        self.assertEqual(reply, b"HTTP/1.0 200 OK\r\n\r\n" + b"".join(stream_bytes("slow", 1000, block=65536)))


if __name__ == "__main__":
    unittest.main()

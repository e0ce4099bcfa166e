"""The time-outs of the real program, set short in its ps.ini: curl gets the 504 page from a
server that never answers, silent and trickling browsers and an idle mapped client are cut off,
a download that keeps coming slowly is not, and the next requests are served."""
import socket
import subprocess
import threading
import time
import unittest

from httphelpers import Origin, ProxyProgram
from qphelpers import unused_port

TIMEOUTS = "[timeouts]\nrequest=2\nserver=3\nrelay=3\nhalfclosed=2\n"


class SilentServer:
    """Accepts connections and says nothing; a connection that ends is let go."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(c)

    def close(self):
        self.listener.close()
        for c in self.accepted:
            c.close()


class DribblingServer:
    """Answers one request with a body of `count` bytes, one every `every` seconds."""

    def __init__(self, count, every):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.count, self.every = count, every
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        c, _ = self.listener.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            data += c.recv(4096)
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % self.count)
        for _ in range(self.count):
            time.sleep(self.every)
            c.sendall(b"d")
        c.close()

    def close(self):
        self.listener.close()


def lifetime(sock, limit):
    """Seconds until the peer ends the connection, or None when it has not after `limit`."""
    start = time.monotonic()
    sock.settimeout(limit)
    try:
        while sock.recv(4096):
            pass
    except socket.timeout:
        return None
    except OSError:
        pass
    return time.monotonic() - start


class TimeoutTest(unittest.TestCase):
    def setUp(self):
        self.silent = SilentServer()
        self.origin = Origin()
        self.mapped = unused_port()
        ini = (TIMEOUTS + "[services]\ngateway0=127.0.0.1\nlocport0=%d\ngwport0=%d\nuse0=1\n"
               % (self.mapped, self.silent.port))
        self.prog = ProxyProgram(ini, log=0).start()
        self.assertTrue(self.prog.wait_listening(self.mapped), self.prog.err)

    def tearDown(self):
        self.prog.close()
        self.silent.close()
        self.origin.close()

    def curl(self, url, *extra):
        r = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-x", self.prog.proxy, *extra, url],
                           stdout=subprocess.PIPE, timeout=30)
        body, _, code = r.stdout.rpartition(b"\n")
        return int(code), body

    def served(self):
        code, body = self.curl("http://127.0.0.1:%d/page.html" % self.origin.port)
        self.assertEqual(code, 200)

    def test_curl_gets_the_504_page_from_a_server_that_never_answers(self):
        start = time.monotonic()
        code, body = self.curl("http://127.0.0.1:%d/" % self.silent.port)
        took = time.monotonic() - start
        self.assertEqual(code, 504)
        self.assertIn(b"did not answer in time", body)
        self.assertGreaterEqual(took, 2.9)
        self.assertLess(took, 6)
        self.served()
        self.assertTrue(self.prog.wait_sessions_closed())

    def test_silent_and_trickling_browsers_and_an_idle_mapped_client_are_cut_off(self):
        silent = socket.create_connection(("127.0.0.1", self.prog.port))
        trickling = socket.create_connection(("127.0.0.1", self.prog.port))
        idle_mapped = socket.create_connection(("127.0.0.1", self.mapped))
        head = b"GET http://127.0.0.1:%d/page.html HTTP/1.0\r\n" % self.origin.port
        start = time.monotonic()
        for byte in head[:8]:  # a byte every 0.4 s: 3.2 s of a head never finished
            try:
                trickling.sendall(bytes([byte]))
            except OSError:
                break  # cut off already
            time.sleep(0.4)
        trickled = lifetime(trickling, 10)
        self.assertIsNotNone(trickled)
        self.assertLess(time.monotonic() - start, 5, "a trickling head is cut off from its start")
        for sock, least, most in ((silent, 1.9, 5), (idle_mapped, 2.9, 6)):
            lived = lifetime(sock, 10)
            self.assertIsNotNone(lived)
            self.assertGreaterEqual(time.monotonic() - start, least)
            self.assertLess(time.monotonic() - start, most)
        for sock in (silent, trickling, idle_mapped):
            sock.close()
        self.served()
        self.assertTrue(self.prog.wait_sessions_closed())

    def test_a_download_that_keeps_coming_slowly_is_never_cut(self):
        slow = DribblingServer(count=6, every=1.0)  # 6 s in all, never 3 s without a byte
        try:
            code, body = self.curl("http://127.0.0.1:%d/slow" % slow.port)
            self.assertEqual((code, body), (200, b"dddddd"))
        finally:
            slow.close()
        self.served()


if __name__ == "__main__":
    unittest.main()

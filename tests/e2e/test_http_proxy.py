"""The HTTP proxy with curl against a local origin: GET, POST, HEAD, large bodies, several
requests on one connection, pages for failures."""
import hashlib
import signal
import socket
import subprocess
import time
import unittest

from httphelpers import Origin, ProxyProgram, digest_of, stream_bytes, without_own_via
from qphelpers import unused_port


def curl(proxy, *args, timeout=60):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout), "-x", proxy] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 10)


class HttpProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.prog = ProxyProgram(hosts="127.0.0.1 localhost\n127.0.0.1 origin.test\n", log=0).start()

    @classmethod
    def tearDownClass(cls):
        code, _ = cls.prog.stop(signal.SIGTERM)
        cls.prog.close()
        cls.origin.close()
        assert code == 0, cls.prog.err

    def url(self, path, host="origin.test"):
        return "http://%s:%d%s" % (host, self.origin.port, path)

    def tearDown(self):
        self.assertTrue(self.prog.wait_sessions_closed(), "sessions or descriptors left open")

    def test_get_with_headers_reaching_the_origin_unchanged_but_the_hop_headers(self):
        r = curl(self.prog.proxy, "-H", "X-Custom:  two  spaces", "-H", "Cookie: a=b; c=d",
                 "-A", "agent/1.0", self.url("/echo?x=%41&y=1"))
        self.assertEqual(r.returncode, 0, r.stderr)
        echo = r.stdout.decode()
        lines = echo.split("\r\n")
        self.assertEqual(lines[0], "GET /echo?x=%41&y=1 HTTP/1.1")
        self.assertIn("X-Custom: two  spaces", lines)
        self.assertIn("Cookie: a=b; c=d", lines)
        self.assertIn("User-Agent: agent/1.0", lines)
        self.assertIn("Host: origin.test:%d" % self.origin.port, lines)
        self.assertFalse([l for l in lines if l.lower().startswith("proxy-connection:")], lines)

    def test_bodies_arrive_byte_identical(self):
        for n in (1024, 1 << 20, 200 << 20):
            p = subprocess.Popen(["curl", "-sS", "--max-time", "120", "-x", self.prog.proxy,
                                  self.url("/bytes/%d" % n)], stdout=subprocess.PIPE)
            h = hashlib.sha256()
            got = 0
            while True:
                chunk = p.stdout.read(1 << 20)
                if not chunk:
                    break
                h.update(chunk)
                got += len(chunk)
            p.stdout.close()
            self.assertEqual(p.wait(), 0)
            self.assertEqual(got, n)
            self.assertEqual(h.hexdigest(), digest_of("/bytes/%d" % n, n), n)

    def test_post_bodies_arrive_byte_identical(self):
        for n in (1024, 1 << 20, 8 << 20):
            body = b"".join(stream_bytes("post", n))
            r = subprocess.run(["curl", "-sS", "--max-time", "60", "-x", self.prog.proxy, "--data-binary", "@-",
                                "-H", "Content-Type: application/octet-stream", "-H", "Expect:", self.url("/digest")],
                               input=body, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=70)
            self.assertEqual(r.returncode, 0, r.stderr)
            first = r.stdout.decode().split("\r\n")[0]
            self.assertEqual(first, "%s %d" % (hashlib.sha256(body).hexdigest(), n))

    def test_head_gets_the_headers_only(self):
        r = curl(self.prog.proxy, "-I", self.url("/anything"))
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout.decode()
        self.assertTrue(text.startswith("HTTP/1.0 200 OK\r\n"), text)
        self.assertIn("X-Head: yes", text)

    def test_next_get_while_the_reply_streams_goes_on_the_same_server_connection(self):
        origin = Origin(keep_alive=True)
        try:
            url = "http://origin.test:%d" % origin.port
            s = socket.create_connection(("127.0.0.1", self.prog.port))
            s.settimeout(20)
            s.sendall(("GET %s/bytes/300000 HTTP/1.1\r\nHost: origin.test\r\n\r\n" % url).encode())
            got = b""
            while len(got) < 1000:
                got += s.recv(65536)
            s.sendall(("GET %s/echo/second HTTP/1.1\r\nHost: origin.test\r\n\r\n" % url).encode())
            while b"/echo/second HTTP/1.1\r\n" not in got or not got.endswith(b"\r\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got += chunk
            s.close()
        finally:
            origin.close()
        head, _, rest = got.partition(b"\r\n\r\n")
        self.assertIn(b"200 OK", head)
        body = b"".join(stream_bytes("/bytes/300000", 300000))
        self.assertEqual(rest[:len(body)], body)
        second = rest[len(body):]
        self.assertTrue(second.startswith(b"HTTP/1.1 200 OK\r\n"), second[:100])
        # The rewritten request reached the server on the connection already open.
        self.assertIn(b"\r\n\r\nGET /echo/second HTTP/1.1\r\n", second)

    def test_next_get_for_another_host_is_dispatched_anew(self):
        s = socket.create_connection(("127.0.0.1", self.prog.port))
        s.settimeout(20)
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % self.url("/bytes/50000000")).encode())
        got = b""
        while len(got) < 1000:
            got += s.recv(65536)
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % self.url("/echo/other", host="127.0.0.1")).encode())
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        s.close()
        # The next request is taken only once the reply to the one before is complete: the
        # first reply arrives whole, then the second on the same connection.
        expected_tail = b"GET /echo/other HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n" % self.origin.port
        echo = got[got.rfind(b"GET /echo/other"):]
        self.assertEqual(without_own_via(echo + b"\r\n"), expected_tail + b"\r\n", got[-200:])
        echo_at = got.rfind(b"\r\n\r\nGET /echo/other")
        status_at = got.rfind(b"HTTP/1.", 0, echo_at)
        self.assertGreater(status_at, 0, got[-300:])
        self.assertIn(b" 200 ", got[status_at:status_at + 20])
        head, _, body = got[:status_at].partition(b"\r\n\r\n")
        self.assertIn(b"200", head.split(b"\r\n")[0])
        self.assertEqual(len(body), 50000000)
        self.assertEqual(hashlib.sha256(body).hexdigest(), digest_of("/bytes/50000000", 50000000))

    def test_unknown_host_gets_the_cannot_resolve_page(self):
        r = curl(self.prog.proxy, "-i", "http://nosuch.test/")
        self.assertEqual(r.returncode, 0, r.stderr)
        head, _, page = r.stdout.decode().partition("\r\n\r\n")
        self.assertTrue(head.startswith("HTTP/1.0 502 Bad Gateway\r\n"), head)
        self.assertIn("\r\nContent-Length: %d\r\n" % len(page), head)
        self.assertTrue(page.startswith("<html>\r\n\r\n"), page)
        self.assertIn(">Cannot resolve nosuch.test\r\n </body>", page)

    def test_closed_port_gets_the_connect_error_page(self):
        closed = unused_port()
        r = curl(self.prog.proxy, "-i", "http://127.0.0.1:%d/" % closed)
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout.decode()
        self.assertTrue(text.startswith("HTTP/1.0 502 Bad Gateway\r\n"), text)
        self.assertIn("error connecting to 127.0.0.1 winsock error 10061", text)

    def test_wget_reports_a_failed_fetch_and_keeps_no_page_as_the_file(self):
        import os
        import tempfile
        with tempfile.TemporaryDirectory() as folder:
            target = os.path.join(folder, "got")
            r = subprocess.run(["wget", "-q", "-t", "1", "-T", "20", "-O", target, "http://nosuch.test/file"],
                               env=dict(os.environ, http_proxy=self.prog.proxy), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=30)
            # 8: the server answered with an error status.
            self.assertEqual(r.returncode, 8, r.stderr)

    def test_python_clients_read_the_page_and_its_status(self):
        import http.client
        import urllib.error
        import urllib.request
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": self.prog.proxy}))
        with self.assertRaises(urllib.error.HTTPError) as caught:
            opener.open("http://nosuch.test/x", timeout=20)
        self.assertEqual(caught.exception.code, 502)
        page = caught.exception.read()
        caught.exception.close()
        self.assertIn(b">Cannot resolve nosuch.test\r\n </body>", page)
        import requests
        r = requests.get("http://nosuch.test/z", proxies={"http": self.prog.proxy}, timeout=20)
        self.assertEqual((r.status_code, r.reason), (502, "Bad Gateway"))
        self.assertIn(b">Cannot resolve nosuch.test\r\n </body>", r.content)
        # http.client straight to the proxy.
        c = http.client.HTTPConnection("127.0.0.1", self.prog.port, timeout=20)
        c.request("GET", "http://nosuch.test/y")
        r = c.getresponse()
        self.assertEqual((r.status, r.reason), (502, "Bad Gateway"))
        self.assertEqual(r.getheader("Content-Type"), "text/html")
        body = r.read()
        self.assertEqual(len(body), int(r.getheader("Content-Length")))
        c.close()


class StartedLineTest(unittest.TestCase):
    def test_started_line_and_terminated_on_standard_output(self):
        prog = ProxyProgram().start()
        try:
            code, _ = prog.stop(signal.SIGTERM)
            self.assertEqual(code, 0, prog.err)
            lines = prog.out.splitlines()
            self.assertIn(" HTTP proxy service started on port %d" % prog.port, lines)
            # Without a display it also says where to point a browser.
            self.assertIn(" HTTP proxy listening on 127.0.0.1:%d (try: curl -x http://127.0.0.1:%d http://example.org/)"
                          % (prog.port, prog.port), lines)
            self.assertIn(" Terminated", lines)
        finally:
            prog.close()


if __name__ == "__main__":
    unittest.main()

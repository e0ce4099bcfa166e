"""Upstream proxy mode through tinyproxy on 127.0.0.1, and CONNECT tunnels to a local TLS server,
direct and through the upstream proxy."""
import hashlib
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from httphelpers import Origin, ProxyProgram, Tinyproxy, TlsOrigin, digest_of, stream_bytes


def curl(proxy, *args):
    return subprocess.run(["curl", "-sS", "--max-time", "30", "-x", proxy] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=40)


class TunnelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qp-tls-")
        cls.tls = TlsOrigin(cls.folder)
        cls.prog = ProxyProgram(log=0).start()

    @classmethod
    def tearDownClass(cls):
        code, _ = cls.prog.stop(signal.SIGTERM)
        cls.prog.close()
        cls.tls.close()
        shutil.rmtree(cls.folder, ignore_errors=True)
        assert code == 0, cls.prog.err

    def tearDown(self):
        self.assertTrue(self.prog.wait_sessions_closed(), "sessions or descriptors left open")

    def test_the_browser_first_gets_200_and_an_empty_line(self):
        s = socket.create_connection(("127.0.0.1", self.prog.port))
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % self.tls.port)
        s.settimeout(10)
        got = b""
        while len(got) < 19:
            got += s.recv(19 - len(got))
        s.close()
        self.assertEqual(got, b"HTTP/1.0 200 OK\r\n\r\n")

    def test_curl_proxytunnel_handshake_and_data_go_through(self):
        url = "https://127.0.0.1:%d" % self.tls.port
        r = curl(self.prog.proxy, "--proxytunnel", "-k", "-v", url + "/hello")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"secure /hello")
        self.assertIn(b"HTTP/1.0 200 OK", r.stderr)
        n = 20 << 20
        r = curl(self.prog.proxy, "--proxytunnel", "-k", url + "/bytes/%d" % n)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), digest_of("/bytes/%d" % n, n))


class UpstreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qp-up-")
        cls.origin = Origin()
        cls.tiny = Tinyproxy(cls.folder)
        cls.tls = TlsOrigin(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.tls.close()
        cls.tiny.close()
        cls.origin.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def run_through(self, proxyname, check):
        prog = ProxyProgram("useproxy=1\nproxyname=%s\nproxyport=%d\n" % (proxyname, self.tiny.port),
                            hosts="127.0.0.1 localhost\n127.0.0.1 origin.test\n", log=0).start()
        try:
            check(prog)
            self.assertTrue(prog.wait_sessions_closed(), "sessions or descriptors left open")
            code, _ = prog.stop(signal.SIGTERM)
            self.assertEqual(code, 0, prog.err)
        finally:
            prog.close()

    def test_get_post_head_and_connect_through_tinyproxy(self):
        # The origin is named by its address: tinyproxy does its own lookups, outside the seam.
        base = "http://127.0.0.1:%d" % self.origin.port

        def check(prog):
            r = curl(prog.proxy, "-H", "X-Custom: kept", base + "/echo/up")
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.decode().split("\r\n")
            self.assertEqual(lines[0], "GET /echo/up HTTP/1.1")
            self.assertIn("X-Custom: kept", lines)
            # It came through tinyproxy, which says so.
            self.assertTrue(any(l.startswith("Via: ") and "tinyproxy" in l for l in lines), lines)
            n = 5 << 20
            r = curl(prog.proxy, base + "/bytes/%d" % n)
            self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), digest_of("/bytes/%d" % n, n))
            body = b"".join(stream_bytes("up-post", 300000))
            r = subprocess.run(["curl", "-sS", "--max-time", "30", "-x", prog.proxy, "--data-binary", "@-",
                                "-H", "Expect:", base + "/digest"], input=body,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=40)
            self.assertEqual(r.stdout.decode().split("\r\n")[0], "%s %d" % (hashlib.sha256(body).hexdigest(), len(body)))
            r = curl(prog.proxy, "-I", base + "/h")
            self.assertIn(b"X-Head: yes", r.stdout)
            r = curl(prog.proxy, "--proxytunnel", "-k", "https://127.0.0.1:%d/tunnel" % self.tls.port)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, b"secure /tunnel")

        self.run_through("127.0.0.1", check)

    def test_an_upstream_proxy_that_is_this_program_gets_a_page_and_nothing_loops(self):
        # "The provider's proxy" set to this machine's own web port: each request forwarded
        # there would come back as a new one.
        prog = ProxyProgram("useproxy=1\nproxyname=127.0.0.1\n", log=0)
        with open(prog.path("ps.ini"), "a") as f:
            f.write("proxyport=%d\n" % prog.port)
        prog.start()
        try:
            for url in ("http://127.0.0.1:%d/echo/a" % self.origin.port, "https://127.0.0.1:%d/t" % self.tls.port,
                        "http://127.0.0.1:%d/echo/b" % self.origin.port):
                r = curl(prog.proxy, "-i", "-k", url)
                if url.startswith("https"):
                    self.assertIn(b"CONNECT tunnel failed, response 502", r.stderr)
                else:
                    self.assertTrue(r.stdout.startswith(b"HTTP/1.0 502 Bad Gateway\r\n"), r.stdout[:200])
                    self.assertIn(b"127.0.0.1:%d is this proxy's own web port" % prog.port, r.stdout)
                self.assertTrue(prog.wait_sessions_closed(), "sessions or descriptors left open")
            code, _ = prog.stop(signal.SIGTERM)
            self.assertEqual(code, 0, prog.err)
        finally:
            prog.close()

    def test_a_loop_through_another_proxy_is_refused_when_the_request_comes_back(self):
        # This program's upstream is tinyproxy, whose own upstream is this program again: the
        # second time round the request carries this program's Via and goes no further.
        prog = ProxyProgram("useproxy=1\nproxyname=127.0.0.1\n", log=1)
        folder = tempfile.mkdtemp(prefix="qp-loop-", dir=self.folder)
        tiny = Tinyproxy(folder, upstream="127.0.0.1:%d" % prog.port)
        with open(prog.path("ps.ini"), "a") as f:
            f.write("proxyport=%d\n" % tiny.port)
        prog.start()
        try:
            for url in ("http://127.0.0.1:%d/echo/a" % self.origin.port, "https://127.0.0.1:%d/t" % self.tls.port,
                        "http://127.0.0.1:%d/echo/b" % self.origin.port):
                accepted = prog.accepted()
                r = curl(prog.proxy, "-i", "-k", url)
                if url.startswith("https"):
                    self.assertIn(b"CONNECT tunnel failed, response 508", r.stderr)
                else:
                    self.assertTrue(r.stdout.startswith(b"HTTP/1.0 508 Loop Detected\r\n"), r.stdout[:300])
                    self.assertIn(b"Forwarding loop: the upstream proxy leads back to this proxy", r.stdout)
                # Once round: the browser's connection and tinyproxy's, no more.
                self.assertEqual(prog.accepted() - accepted, 2)
                self.assertTrue(prog.wait_sessions_closed(), "sessions or descriptors left open")
            self.assertIn(" Error - forwarding loop: the upstream proxy leads back to this proxy", prog.out)
            code, _ = prog.stop(signal.SIGTERM)
            self.assertEqual(code, 0, prog.err)
        finally:
            prog.close()
            tiny.close()

    def test_proxyname_as_a_full_url_with_a_path(self):
        def check(prog):
            r = curl(prog.proxy, "http://127.0.0.1:%d/echo/full" % self.origin.port)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith(b"GET /echo/full HTTP/1.1\r\n"), r.stdout[:100])
            self.assertIn(b"tinyproxy", r.stdout)

        self.run_through("http://127.0.0.1/some/path/", check)


if __name__ == "__main__":
    unittest.main()

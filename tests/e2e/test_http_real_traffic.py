"""The HTTP proxy under the traffic real clients make: hand-written requests in one block,
pipelined, in pieces and half-closed against recording origins (one table), tunnels and kept
connections with curl held back by --limit-rate, a server that drops a POST, the proxy's own
pages to wget and Python's clients, and a web port the user may not bind."""
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from httphelpers import CountingServer, Origin, ProxyProgram, RecordingOrigin, TlsOrigin, digest_of, without_own_via
import qphelpers
from qphelpers import Program


def read_replies(s, count, timeout=10):
    """Reads `count` replies framed by Content-Length (or one that runs to the close); returns
    them as (status line, head, body) and whether the proxy closed the connection after."""
    s.settimeout(timeout)
    data = b""
    replies = []
    closed = False
    deadline = time.monotonic() + timeout
    while len(replies) < count and time.monotonic() < deadline:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end + 2]
            length = None
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if length is not None and len(data) >= end + 4 + length:
                replies.append((head.split(b"\r\n")[0], head, data[end + 4:end + 4 + length]))
                data = data[end + 4 + length:]
                continue
            if length is None and closed:
                replies.append((head.split(b"\r\n")[0], head, data[end + 4:]))
                data = b""
                continue
        if closed:
            break
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            closed = True
        data += chunk
    if len(replies) == count and not closed:
        s.settimeout(0.3)
        try:
            closed = s.recv(1) == b""
        except ConnectionResetError:
            closed = True
        except (socket.timeout, OSError):
            pass
    return replies, closed


class RawTrafficTest(unittest.TestCase):
    """Hand-written requests against two recording origins, a.test and b.test."""

    @classmethod
    def setUpClass(cls):
        cls.a = RecordingOrigin("a")
        cls.b = RecordingOrigin("b")
        cls.prog = ProxyProgram(hosts="127.0.0.1 localhost\n127.0.0.1 a.test\n127.0.0.1 b.test\n", log=0).start()

    @classmethod
    def tearDownClass(cls):
        code, _ = cls.prog.stop(signal.SIGTERM)
        cls.prog.close()
        cls.a.close()
        cls.b.close()
        assert code == 0, cls.prog.err

    def test_each_request_is_framed_and_sent_on_its_own(self):
        pa, pb = self.a.port, self.b.port
        A, B = b"a.test:%d" % pa, b"b.test:%d" % pb
        body = b"GET http://%s/evil HTTP/1.1\r\nHost: b.test\r\n\r\n" % B
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        bad = b"HTTP/1.0 400 Bad Request\r\n"
        # steps: bytes to send, "pause", "shut" (half-close), or ("await", bytes) read first;
        # replies: the status line, or the body of a 200 (the origin's "<name> <method> <path>
        # <body bytes>"); to_a / to_b: the heads each origin got, in order (a prefix is enough);
        # then, unless the proxy ends the connection, a next GET on it must be answered.
        cases = [
            ("two requests in one block, the second for another host",
             [b"GET http://%s/one HTTP/1.1\r\nHost: a.test\r\n\r\nGET http://%s/two HTTP/1.1\r\nHost: b.test\r\n\r\n" % (A, B)],
             [b"a GET /one 0", b"b GET /two 0"], [b"GET /one HTTP/1.1\r\nHost: " + A + b"\r\n"],
             [b"GET /two HTTP/1.1\r\nHost: " + B + b"\r\n"]),
            ("a body that looks like a request goes with its POST",
             [b"POST http://%s/form HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (A, len(body)), "pause", body],
             [b"a POST /form %d" % len(body)], [b"POST /form HTTP/1.1\r\n"], []),
            ("a chunked body that looks like a request, then a request for another host",
             [b"POST http://%s/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n%sGET http://%s/after HTTP/1.1\r\n\r\n"
              % (A, chunked, B)],
             [b"a POST /c %d" % len(body), b"b GET /after 0"], [b"POST /c HTTP/1.1\r\n"], [b"GET /after HTTP/1.1\r\n"]),
            ("a method the proxy does not carry, after a GET, for another host",
             [b"GET http://%s/one HTTP/1.1\r\n\r\nDELETE http://%s/x HTTP/1.1\r\n\r\n" % (A, B)],
             [b"a GET /one 0", b"HTTP/1.0 501 Not Implemented"], [b"GET /one"], []),
            ("Content-Length and Transfer-Encoding both",
             [b"POST http://%s/x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc" % A],
             [bad], [], []),
            ("the headers of a CONNECT in a later block stay out of the tunnel",
             [b"CONNECT %s HTTP/1.1\r\n" % A, "pause", b"Host: a.test\r\n\r\n", ("await", b"200 OK\r\n\r\n"),
              b"GET /tunnelled HTTP/1.1\r\n\r\n"],
             [b"a GET /tunnelled 0"], [b"GET /tunnelled HTTP/1.1\r\n"], []),
            ("a port above 65,535 does not wrap", [b"GET http://a.test:%d/ HTTP/1.1\r\n\r\n" % (pa + 65536)], [bad], [], []),
            ("nor in a CONNECT", [b"CONNECT a.test:%d HTTP/1.1\r\n\r\n" % (pa + 65536)], [bad], [], []),
            ("the host follows the last @ of the URL",
             [b"GET http://%s@%s/u HTTP/1.1\r\n\r\nGET http://bob:pw@%s/v HTTP/1.1\r\n\r\n" % (B, A, A)],
             [b"a GET /u 0", b"a GET /v 0"], [b"GET /u HTTP/1.1\r\nHost: " + A + b"\r\n", b"GET /v HTTP/1.1\r\nHost: " + A + b"\r\n"],
             []),
            ("a request, then the browser half-closes", [b"GET http://%s/half HTTP/1.1\r\n\r\n" % A, "shut"],
             [b"a GET /half 0"], [b"GET /half"], []),
            ("the origin form, sent as if to a web server", [b"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"], [bad], [], []),
            ("garbage", [b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n"], [bad], [], []),
            ("zero bytes", [b"\0" * 50 + b"\r\n"], [bad], [], []),
            ("bare line feeds", [b"GET http://%s/lf HTTP/1.1\nHost: a.test\nX-Lf: 1\n\n" % A], [b"a GET /lf 0"],
             [b"GET /lf HTTP/1.1\r\nHost: " + A + b"\r\nX-Lf: 1\r\n\r\n"], []),
            ("the proxy's own headers and another Host go no further",
             [b"GET http://%s/hop HTTP/1.1\r\nHost: b.test\r\nProxy-Authorization: Basic c2VjcmV0\r\n"
              b"Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Private\r\nX-Private: 1\r\nKeep-Alive: 5\r\n"
              b"X-Kept: yes\r\n\r\n" % A],
             [b"a GET /hop 0"], [b"GET /hop HTTP/1.1\r\nHost: " + A + b"\r\nX-Kept: yes\r\n\r\n"], []),
            ("a browser that asks to close is answered, closed, and the server asked to close too",
             [b"GET http://%s/bye HTTP/1.1\r\nConnection: close\r\n\r\n" % A],
             [b"a GET /bye 0"], [b"GET /bye HTTP/1.1\r\nHost: " + A + b"\r\nConnection: close\r\n\r\n"], []),
            ("an HTTP/1.0 request gets the Host of its URL", [b"GET http://%s/ten HTTP/1.0\r\n\r\n" % A],
             [b"a GET /ten 0"], [b"GET /ten HTTP/1.0\r\nHost: " + A + b"\r\n\r\n"], []),
            ("an upload whose head comes in two reads, then a full block",
             [b"POST http://%s/up HTTP/1.1\r\nContent-Le" % A, "pause", b"ngth: 40000\r\n\r\n" + b"u" * 40000],
             [b"a POST /up 40000"], [b"POST /up HTTP/1.1\r\n"], []),
        ]
        for name, steps, replies, to_a, to_b in cases:
            with self.subTest(name):
                a_before, b_before = len(self.a.heads()), len(self.b.heads())
                s = socket.create_connection(("127.0.0.1", self.prog.port))
                early = b""
                shut = False
                for step in steps:
                    if step == "pause":
                        time.sleep(0.15)
                    elif step == "shut":
                        s.shutdown(socket.SHUT_WR)
                        shut = True
                    elif isinstance(step, tuple):
                        s.settimeout(10)
                        while step[1] not in early:
                            chunk = s.recv(4096)
                            self.assertTrue(chunk, early)
                            early += chunk
                        early = early[early.index(step[1]) + len(step[1]):]
                    else:
                        s.sendall(step)
                got, closed = read_replies(s, len(replies))
                if early:
                    got = [(b"HTTP/1.1 200 OK", b"", early[early.find(b"\r\n\r\n") + 4:])] + got
                self.assertEqual(len(got), len(replies), got)
                for (status, head, text), want in zip(got, replies):
                    if want.startswith(b"HTTP/"):
                        self.assertEqual(status, want.rstrip(b"\r\n"))
                        self.assertIn(b"\r\nConnection: close\r\n", head + b"\r\n")
                    else:
                        self.assertEqual(text, want)
                for origin, before, wanted in ((self.a, a_before, to_a), (self.b, b_before, to_b)):
                    # A tunnelled request is the browser's own; every other one carries the Via.
                    heads = [h if steps[0].startswith(b"CONNECT") else without_own_via(h) for h in origin.heads()[before:]]
                    self.assertEqual(len(heads), len(wanted), heads)
                    for head, prefix in zip(heads, wanted):
                        self.assertTrue(head.startswith(prefix), (head, prefix))
                        self.assertNotIn(b"Proxy-", head)
                        self.assertNotIn(b"pw@", head)
                if name.startswith("a body") or name.startswith("a chunked"):
                    self.assertEqual(self.a.requests[-1][2], body)
                # After every answer the connection still carries a next request, unless the
                # proxy ended it (its own pages close it; so does the browser's half-close).
                tunnel = steps[0].startswith(b"CONNECT")
                asks_close = b"\r\nConnection: close\r\n" in steps[0]
                if not closed and not shut and not tunnel and not asks_close and not replies[-1].startswith(b"HTTP/"):
                    s.sendall(b"GET http://%s/next HTTP/1.1\r\n\r\n" % A)
                    more, _ = read_replies(s, 1)
                    self.assertEqual([r[2] for r in more], [b"a GET /next 0"])
                elif not tunnel:
                    self.assertTrue(closed, name)
                s.close()
        self.assertTrue(self.prog.wait_sessions_closed(), "sessions or descriptors left open")


class KeptConnectionsTest(unittest.TestCase):
    """curl held back by --limit-rate: its next request on the same connection, and on the same
    tunnel, is answered at once; so is socat's that half-closes."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qp-kept-")
        cls.origin = Origin(keep_alive=True)
        cls.tls = TlsOrigin(cls.folder, keep_alive=True)
        cls.prog = ProxyProgram(hosts="127.0.0.1 localhost\n127.0.0.1 origin.test\n", log=0).start()

    @classmethod
    def tearDownClass(cls):
        code, _ = cls.prog.stop(signal.SIGTERM)
        cls.prog.close()
        cls.origin.close()
        cls.tls.close()
        assert code == 0, cls.prog.err

    def tearDown(self):
        self.assertTrue(self.prog.wait_sessions_closed(), "sessions or descriptors left open")

    def two_through_one_connection(self, base, extra=()):
        big = 8 << 20
        r = subprocess.run(["curl", "-sS", "--max-time", "30", "-x", self.prog.proxy, "--limit-rate", "10M",
                            "-w", "%{num_connects} %{http_code} %{size_download}\\n", *extra,
                            base + "/bytes/%d" % big, "-o", "/dev/null", base + "/bytes/1000", "-o", "/dev/null"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=45)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The second request took no new connection, and both came whole.
        self.assertEqual(r.stdout.split(b"\n"), [b"1 200 %d" % big, b"0 200 1000", b""])

    def test_a_kept_plain_connection_carries_the_next_request_after_a_slow_reply(self):
        self.two_through_one_connection("http://origin.test:%d" % self.origin.port)

    def test_a_tunnel_carries_the_next_request_after_a_slow_reply(self):
        self.two_through_one_connection("https://127.0.0.1:%d" % self.tls.port, ["-k"])

    def test_socat_half_closes_after_its_request_and_gets_the_reply(self):
        request = b"GET http://origin.test:%d/bytes/200000 HTTP/1.0\r\n\r\n" % self.origin.port
        r = subprocess.run(["socat", "-t", "10", "-", "TCP:127.0.0.1:%d" % self.prog.port], input=request,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), r.stdout[:200])
        self.assertEqual(len(body), 200000)

    def test_a_half_closed_tunnel_passes_the_close_on_and_relays_the_other_way(self):
        # The far end answers only once it has seen the end of what it was sent.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)

        def far_end():
            c, _ = listener.accept()
            got = b""
            while chunk := c.recv(65536):
                got += chunk
            c.sendall(b"got %d" % len(got))
            c.close()

        import threading
        t = threading.Thread(target=far_end, daemon=True)
        t.start()
        s = socket.create_connection(("127.0.0.1", self.prog.port))
        s.settimeout(10)
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % listener.getsockname()[1])
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(4096)
        s.sendall(b"x" * 100000)
        s.shutdown(socket.SHUT_WR)
        rest = b""
        while chunk := s.recv(4096):
            rest += chunk
        s.close()
        t.join(5)
        listener.close()
        self.assertEqual(got.split(b"\r\n\r\n", 1)[1] + rest, b"got 100000")


class DroppedRequestTest(unittest.TestCase):
    """A server that closes on every request without answering."""

    def test_a_post_is_sent_once_and_answered_with_the_502_page(self):
        import requests
        server = CountingServer()
        prog = ProxyProgram(log=0).start()
        try:
            url = "http://127.0.0.1:%d/submit" % server.port
            r = requests.post(url, data=b"order=1", proxies={"http": prog.proxy}, timeout=20)
            self.assertEqual(r.status_code, 502)
            self.assertIn(b"without an answer", r.content)
            c = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-x", prog.proxy,
                                "--data", "order=2", url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
            self.assertEqual(c.stdout, b"502")
            self.assertEqual(server.count, 2)  # each POST reached the server once
            self.assertTrue(prog.wait_sessions_closed())
            code, _ = prog.stop(signal.SIGTERM)
            self.assertEqual(code, 0, prog.err)
        finally:
            prog.close()
            server.close()
        self.assertNotIn(" Retry 1 for URL", prog.out)


class PagesToClientsTest(unittest.TestCase):
    def test_the_origin_form_straight_to_the_proxy_gets_400_at_once(self):
        prog = ProxyProgram(log=0).start()
        try:
            r = subprocess.run(["curl", "-sS", "--max-time", "10", "-w", "%{http_code}", "-o", "/dev/null",
                                "http://127.0.0.1:%d/" % prog.port], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=20)
            self.assertEqual((r.returncode, r.stdout), (0, b"400"), r.stderr)
        finally:
            prog.stop(signal.SIGTERM)
            prog.close()


class WebPortPermissionTest(unittest.TestCase):
    def test_a_port_the_user_may_not_bind_is_named_as_such(self):
        import re
        port = 79
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            if int(f.read()) <= port:
                self.skipTest("ports below 1024 need no privilege here")
        prog = Program("[main]\nstarted=1\n[ProxyServices]\nweb=%d\nusesocks=0\nusepna=0\n" % port)
        try:
            if os.getuid() == 0:
                # As an ordinary user: the folder is theirs and the program runs as them.
                subprocess.run(["chown", "-R", "nobody:nogroup", prog.home], check=True)
                prog.env["HOME"] = prog.home
                prog.proc = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                              os.path.join(qphelpers.BIN, "quellport")],
                                             env=prog.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            else:
                prog.proc = subprocess.Popen([os.path.join(qphelpers.BIN, "quellport")], env=prog.env,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # Nobody is there to choose another port: the start fails, saying why, and the
            # configured port stays.
            out, err = prog.proc.communicate(timeout=60)
            self.assertEqual(prog.proc.returncode, 1, err)
            self.assertIn("Error port %d needs permission" % port, err)
            self.assertIn("CAP_NET_BIND_SERVICE", err)
            self.assertIn("the proxy does not start", err)
            self.assertNotIn("already in use", err)
            self.assertNotIn(" HTTP proxy listening", out)
            self.assertEqual(re.findall(r"\bweb=(\d+)", prog.ini()), [str(port)])
        finally:
            prog.close()


if __name__ == "__main__":
    unittest.main()

"""The FTP gateway end to end: curl -x and wget (with ftp_proxy) through the real program to
pyftpdlib and vsftpd on 127.0.0.x, passive and active: a 50 MB file intact, a slow reader with
bounded memory, listings through the 550 fallback, logins the server checks, a multi-line
greeting; then a scripted server for what real servers never do (a 227 naming another host,
a stranger first at the active data port, replies cut at every byte, broken transfers). After
each test no session, socket or temporary file is left."""
import ftplib
import hashlib
import logging
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from ftphelpers import PyFtp, ScriptedFtp, Vsftpd, temporary_files
from httphelpers import ProxyProgram, digest_of, stream_bytes
from svchelpers import rss_kib

logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
MB = 1 << 20
BIG = 50 * MB


def curl(proxy, url, *extra, timeout=120):
    """(exit code, response head, body) of curl -x through the proxy."""
    with tempfile.TemporaryDirectory(prefix="qp-curl-") as d:
        head, body = os.path.join(d, "head"), os.path.join(d, "body")
        r = subprocess.run(["curl", "-sS", "-x", proxy, "-D", head, "-o", body] + list(extra) + [url],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
        return r.returncode, read_bytes(head).decode("latin-1"), read_bytes(body)


def read_bytes(path):
    if not os.path.exists(path):
        return b""
    with open(path, "rb") as f:
        return f.read()


def digest_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def make_tree(root):
    os.chmod(root, 0o755)  # vsftpd's anonymous user reads it
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for chunk in stream_bytes("ftp-big", BIG):
            f.write(chunk)
    pub = os.path.join(root, "pub")
    os.makedirs(os.path.join(pub, "sub"))
    with open(os.path.join(pub, "a.txt"), "wb") as f:
        f.write(b"hello\n")
    with open(os.path.join(pub, "name with spaces.txt"), "wb") as f:
        f.write(b"spaced\n")
    for d, _, files in os.walk(root):
        os.chmod(d, 0o755)
        for name in files:
            os.chmod(os.path.join(d, name), 0o644)


class Gateway(unittest.TestCase):
    """What every class here checks after each test, for each of its programs."""
    programs = ()

    def tearDown(self):
        for prog in self.programs:
            self.assertTrue(prog.wait_fds_back(), "sockets left open")
            self.assertEqual(temporary_files(prog.home), [])

    @staticmethod
    def stop(prog):
        code, _ = prog.stop(signal.SIGTERM)
        prog.close()
        assert code == 0, prog.err


class RealServers(Gateway):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qp-ftproot-")
        make_tree(cls.root)
        cls.big_digest = digest_of("ftp-big", BIG)
        cls.py = PyFtp(cls.root, "127.0.0.1")
        cls.vs = Vsftpd(cls.root, "127.0.0.3",
                        banner_lines=["Welcome to the test server", "230 on this line is only text", "Enjoy"])
        cls.passive = ProxyProgram(log=0).start()
        cls.active = ProxyProgram(extra_ini="ftpusepasive=0\n", log=0).start()
        cls.programs = (cls.passive, cls.active)

    @classmethod
    def tearDownClass(cls):
        for prog in cls.programs:
            cls.stop(prog)
        cls.py.close()
        cls.vs.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def combinations(self):
        for server in (self.py, self.vs):
            for prog in self.programs:
                yield server, prog

    def test_curl_gets_a_50_mb_file_whole_from_both_servers_in_both_modes(self):
        for server, prog in self.combinations():
            with self.subTest(server=type(server).__name__, passive=prog is self.passive):
                with tempfile.TemporaryDirectory() as d:
                    out = os.path.join(d, "big.bin")
                    r = subprocess.run(["curl", "-sS", "-x", prog.proxy, "-D", os.path.join(d, "h"), "-o", out,
                                        server.url("/big.bin")], stderr=subprocess.PIPE, timeout=120)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    head = read_bytes(os.path.join(d, "h")).decode()
                    self.assertTrue(head.startswith("HTTP/1.0 200 OK\r\n"), head)
                    self.assertIn("Content-Length: %d\r\n" % BIG, head)
                    self.assertIn("Content-Type: application/octet-stream\r\n", head)
                    self.assertEqual(digest_file(out), self.big_digest)

    def test_active_mode_names_the_address_the_server_sees_the_gateway_come_from(self):
        # The program's outward address (127.0.0.4) is not where its connections to the servers
        # come from (127.0.0.1); both servers, at their defaults, refuse a PORT naming another.
        prog = ProxyProgram(extra_ini="ftpusepasive=0\n", log=0, address="127.0.0.4").start()
        self.addCleanup(self.stop, prog)
        for server in (self.py, self.vs):
            with self.subTest(server=type(server).__name__):
                code, head, body = curl(prog.proxy, server.url("/pub/a.txt"))
                self.assertEqual((code, head.split("\r\n")[0]), (0, "HTTP/1.0 200 OK"), body[-300:])
                with open(os.path.join(self.root, "pub", "a.txt"), "rb") as f:
                    self.assertEqual(body, f.read())
                code, head, body = curl(prog.proxy, server.url("/pub/"))
                self.assertEqual(code, 0)
                self.assertIn(b"a.txt", body)

    def test_wget_with_ftp_proxy_gets_files_and_listings(self):
        for server, prog in ((self.vs, self.passive), (self.py, self.active)):
            with self.subTest(server=type(server).__name__):
                env = dict(os.environ, ftp_proxy=prog.proxy, no_proxy="")
                with tempfile.TemporaryDirectory() as d:
                    out = os.path.join(d, "big.bin")
                    r = subprocess.run(["wget", "-q", "-t", "1", "-O", out, server.url("/big.bin")], env=env,
                                       stderr=subprocess.PIPE, timeout=120)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(digest_file(out), self.big_digest)
                    page = os.path.join(d, "pub.html")
                    r = subprocess.run(["wget", "-q", "-t", "1", "-O", page, server.url("/pub/")], env=env,
                                       stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn(b'<A HREF="/pub/a.txt">a.txt</A>', read_bytes(page))
                    # A missing file: wget sees the error behind its status line.
                    r = subprocess.run(["wget", "-S", "-t", "1", "-O", os.path.join(d, "x"), server.url("/nosuch.txt")],
                                       env=env, stderr=subprocess.PIPE, timeout=60)
                    self.assertNotEqual(r.returncode, 0)

    def test_the_root_and_a_folder_without_a_slash_are_listed_through_the_550_fallback(self):
        for server, prog in self.combinations():
            with self.subTest(server=type(server).__name__, passive=prog is self.passive):
                code, head, body = curl(prog.proxy, server.url("/"))
                self.assertEqual(code, 0)
                self.assertTrue(head.startswith("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"), head)
                self.assertIn(b"<H1>Directory / </H1>", body)
                self.assertIn(b'<A HREF="/big.bin">big.bin</A>', body)
                self.assertIn(b'<A HREF="/pub">pub</A>', body)
                self.assertNotIn(b"Parent directory", body)
                code, head, body = curl(prog.proxy, server.url("/pub"))
                self.assertEqual(code, 0)
                self.assertIn(b"<TITLE>/pub/</TITLE>", body)
                self.assertIn(b'<A HREF="/pub/.."><I>Parent directory</I></A>', body)
                self.assertIn(b'<A HREF="/pub/name%20with%20spaces.txt">name with spaces.txt</A>', body)
                self.assertIn(b'<A HREF="/pub/sub">sub</A>', body)
                self.assertNotIn(b">.</A>", body)
                self.assertNotIn(b">..</A>", body)
                # The link the page gives fetches the file.
                code, head, body = curl(prog.proxy, server.url("/pub/name%20with%20spaces.txt"))
                self.assertEqual((code, body), (0, b"spaced\n"))
                self.assertIn("Content-Type: text/plain\r\n", head)

    def test_a_login_in_the_url_is_checked_by_the_server(self):
        for prog in self.programs:
            code, head, body = curl(prog.proxy, self.py.url("/pub/a.txt", "anna:secret@"))
            self.assertEqual((code, body), (0, b"hello\n"))
            code, head, body = curl(prog.proxy, self.py.url("/pub/a.txt", "anna:wrong@"))
            self.assertTrue(head.startswith("HTTP/1.0 403 Forbidden\r\n"), head)
            self.assertIn(b"530 ", body)
        env = dict(os.environ, ftp_proxy=self.passive.proxy, no_proxy="")
        r = subprocess.run(["wget", "-q", "-t", "1", "-O", "-", self.py.url("/pub/a.txt", "anna:secret@")],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, b"hello\n"), r.stderr)

    def test_vsftpd_greets_in_several_lines_and_is_answered_once_it_is_done(self):
        ftp = ftplib.FTP()
        welcome = ftp.connect(self.vs.address, self.vs.port)
        ftp.close()
        self.assertTrue(welcome.startswith("220-"), welcome)
        self.assertIn("230 on this line is only text", welcome)
        code, head, body = curl(self.passive.proxy, self.vs.url("/pub/a.txt"))
        self.assertEqual((code, body), (0, b"hello\n"))

    def test_a_slow_reader_holds_the_server_back_with_bounded_memory(self):
        prog = self.passive
        before = rss_kib(prog.proc.pid)
        s = socket.create_connection(("127.0.0.1", prog.port))
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.vs.url("/big.bin")).encode())
        got = b""
        peak = before
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            got += s.recv(16384)
            peak = max(peak, rss_kib(prog.proc.pid))
            time.sleep(0.005)
        self.assertLess(len(got), 20 * MB)  # it really was slow
        self.assertLess(peak - before, 16 * 1024, "the proxy kept what the reader did not take")
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        s.close()
        head, body = got.split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Length: %d" % BIG, head)
        self.assertEqual(hashlib.sha256(body).hexdigest(), self.big_digest)


class Scripted(Gateway):
    """A scripted server for each case, and curl through one program with its trace on."""

    @classmethod
    def setUpClass(cls):
        cls.prog = ProxyProgram(log=1).start()
        cls.active = ProxyProgram(extra_ini="ftpusepasive=0\n", log=1).start()
        cls.programs = (cls.prog, cls.active)

    @classmethod
    def tearDownClass(cls):
        for prog in cls.programs:
            cls.stop(prog)

    def serve(self, script, address="127.0.0.1"):
        server = ScriptedFtp(script, address)
        self.addCleanup(server.close)
        return server

    def check_script(self, server):
        time.sleep(0.05)
        self.assertEqual(server.errors, [])

    @staticmethod
    def file_transfer(session, path, content, every_byte=False, named=None, start="150 Here\r\n"):
        session.expect("SIZE " + path)
        session.send("213 %d\r\n" % len(content), every_byte)
        session.passive(named, every_byte)
        data = session.accept_data()
        session.expect("RETR " + path)
        session.send(start, every_byte)
        data.sendall(content)
        data.close()
        session.send("226 Done\r\n", every_byte)
        session.wait_closed()

    def run_file_case(self, script, path="/f.txt", content=b"scripted", address="127.0.0.1", prog=None):
        server = self.serve(script, address)
        code, head, body = curl((prog or self.prog).proxy, server.url(path))
        self.assertEqual(code, 0, head)
        self.assertEqual(body, content)
        self.assertIn("Content-Length: %d\r\n" % len(content), head)
        return server

    def test_331_then_pass_and_230_at_once(self):
        def with_password(s):
            s.login()
            self.file_transfer(s, "/f.txt", b"scripted")

        def without(s):
            s.send("220 hi\r\n")
            s.expect("USER anonymous")
            s.send("230 no password needed\r\n")
            s.expect("TYPE I")  # straight on, no PASS
            s.send("200 ok\r\n")
            self.file_transfer(s, "/f.txt", b"scripted")

        for script in (with_password, without):
            server = self.run_file_case(script)
            self.assertEqual(server.commands[:2], ["USER anonymous", "PASS quellport@"] if script is with_password
                             else ["USER anonymous", "TYPE I"])
        self.assertIn("PASS ****", self.prog.trace())
        self.assertNotIn("quellport@", self.prog.trace().replace("PASS ****", ""))

    def test_125_starts_a_passive_transfer(self):
        self.run_file_case(lambda s: (s.login(), self.file_transfer(s, "/f.txt", b"scripted",
                                                                    start="125 Already open\r\n")))

    def test_replies_cut_at_every_byte_and_a_multi_line_greeting(self):
        def script(s):
            s.send("220-Hello\r\n220-230 here is text\r\n 220 and so is this\r\n220 Ready\r\n", every_byte=True)
            s.expect("USER ")
            s.send("331-Password\r\n331 please\r\n", every_byte=True)
            s.expect("PASS ")
            s.send("230 in\r\n", every_byte=True)
            s.expect("TYPE I")
            s.send("200 binary\r\n", every_byte=True)
            self.file_transfer(s, "/f.txt", b"scripted", every_byte=True)

        self.run_file_case(script)

    def test_a_227_naming_another_host_still_connects_to_the_server(self):
        # The server is 127.0.0.5; its reply names 127.0.0.1, where nothing listens.
        server = self.run_file_case(lambda s: (s.login(), self.file_transfer(s, "/f.txt", b"scripted",
                                                                             named="127.0.0.1")),
                                    address="127.0.0.5")
        self.check_script(server)
        self.assertIn("got 127.0.0.5 ", self.prog.trace())

    def test_a_stranger_first_at_the_active_data_port_is_turned_away(self):
        seen = {}

        def script(s):
            s.login()
            s.expect("SIZE /f.txt")
            s.send("213 4\r\n")
            port_line = s.expect("PORT ")
            n = [int(x) for x in port_line[5:].split(",")]
            target = (".".join(map(str, n[:4])), n[4] * 256 + n[5])
            stranger = socket.socket()
            stranger.bind(("127.0.0.66", 0))
            stranger.connect(target)
            stranger.sendall(b"EVIL")
            stranger.settimeout(5)
            try:
                seen["stranger"] = stranger.recv(10)  # closed by the proxy
            except ConnectionResetError:
                seen["stranger"] = b""
            stranger.close()
            s.send("200 PORT ok\r\n")
            s.expect("RETR /f.txt")
            s.send("150 Connecting\r\n")
            data = socket.create_connection(target, source_address=(s.server.address, 0))
            data.sendall(b"GOOD")
            data.close()
            s.send("226 Done\r\n")
            s.wait_closed()

        server = self.run_file_case(script, content=b"GOOD", prog=self.active)
        self.assertEqual(seen.get("stranger"), b"")
        self.assertIn("refused data connection from 127.0.0.66", self.active.trace())
        self.check_script(server)

    def test_bad_replies_and_broken_transfers_end_with_an_error_and_the_next_request_works(self):
        def bad_227(s):
            s.login()
            s.expect("SIZE ")
            s.send("550 no\r\n")
            s.expect("PASV")
            s.send("227 Entering Passive Mode (127,0,0,1,-1,99999).\r\n")
            s.wait_closed()

        def huge_reply(s):
            s.send("220 " + "x" * 100000)
            s.wait_closed()

        def data_gone_before_150(s):
            s.login()
            s.expect("SIZE ")
            s.send("550 no\r\n")
            s.passive()
            s.accept_data().close()
            s.expect("RETR ")
            time.sleep(0.1)
            s.send("425 Can't open data connection\r\n")
            s.wait_closed()

        for script, status in ((bad_227, "502"), (huge_reply, "502"), (data_gone_before_150, "502")):
            with self.subTest(script.__name__):
                server = self.serve(script)
                code, head, body = curl(self.prog.proxy, server.url("/f.txt"))
                self.assertTrue(head.startswith("HTTP/1.0 %s " % status), head)
        # The control connection lost in the middle: curl sees no orderly end.
        def control_lost(s):
            s.login()
            s.expect("SIZE ")
            s.send("213 1000000\r\n")
            s.passive()
            data = s.accept_data()
            s.expect("RETR ")
            s.send("150 Here\r\n")
            data.sendall(b"x" * 100000)
            time.sleep(0.2)
            s.control.close()
            time.sleep(0.2)
            data.close()

        server = self.serve(control_lost)
        code, head, body = curl(self.prog.proxy, server.url("/big.bin"))
        self.assertNotEqual(code, 0)
        self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
        self.assertLess(len(body), 1000000)
        # And the next request on a good server works.
        self.run_file_case(lambda s: (s.login(), self.file_transfer(s, "/f.txt", b"scripted")))

    def test_a_listing_with_huge_lines_and_binary_bytes_is_a_page(self):
        lines = [b"-rw-r--r-- 1 a b 1 Jan 1 2024 " + b"y" * 50000,
                 b"-rw-r--r-- 1 a b 1 Jan 1 2024 \x00\x01\xff<script>x</script>",
                 b"-rw-r--r-- 1 a b 1 Jan 1 2024 last"]

        def script(s):
            s.login()
            s.expect("SIZE /d/")
            s.send("550 no size\r\n")
            s.passive()
            s.accept_data()
            s.expect("RETR /d/")
            s.send("550 a folder\r\n")
            s.passive()
            data = s.accept_data()
            s.expect("TYPE A")
            s.expect("LIST /d/")
            s.send("200 ascii\r\n150 here\r\n")
            data.sendall(b"\r\n".join(lines) + b"\r\n")
            data.close()
            s.send("226 Done\r\n")
            s.wait_closed()

        server = self.serve(script)
        code, head, body = curl(self.prog.proxy, server.url("/d/"))
        self.assertEqual(code, 0)
        self.assertIn(b'<A HREF="/d/last">last</A>', body)
        self.assertNotIn(b"<script>", body)
        self.assertIn(b"&lt;script&gt;", body)
        self.check_script(server)


if __name__ == "__main__":
    unittest.main()

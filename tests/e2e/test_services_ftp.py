"""FTP mappings through the real program: to a pyftpdlib server with Python's ftplib, curl
(EPSV, EPRT) and lftp (FEAT, AUTH TLS, OPTS before the login), passive and active, listing,
10 MB down and up, and bad lines; and raw sessions against a server of the test's own for what
no client shows: a PORT to another host, a stranger on the data port, a line split while the
other direction is blocked, a greeting split between receives."""
import ftplib
import hashlib
import io
import logging
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

from ftphelpers import PyFtp, Vsftpd, wait_port
from qphelpers import Program
from svchelpers import base_ini, free_port, pattern, read_all, wait_listening

MB = 1 << 20
logging.basicConfig(level=logging.WARNING)
logging.getLogger("pyftpdlib").setLevel(logging.WARNING)


class FtpMappingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qp-ftp-")
        cls.download = pattern(10 * MB, seed=9)
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            f.write(cls.download)
        with open(os.path.join(cls.root, "readme.txt"), "wb") as f:
            f.write(b"hello\n")
        auth = DummyAuthorizer()
        auth.add_user("anna", "secret", cls.root, perm="elradfmw")

        cls.commands = []

        class Handler(FTPHandler):
            def pre_process_command(self, line, cmd, arg):
                cls.commands.append(line)  # what the server is asked, through the proxy
                super().pre_process_command(line, cmd, arg)

        Handler.authorizer = auth
        # Active connections to a port of the proxy that is not 20 are allowed.
        Handler.permit_foreign_addresses = True
        Handler.permit_privileged_ports = True
        cls.server = FTPServer(("127.0.0.1", 0), Handler)
        cls.ftp_port = cls.server.address[1]
        cls.thread = threading.Thread(target=cls.server.serve_forever, kwargs={"timeout": 0.1}, daemon=True)
        cls.thread.start()
        cls.local = free_port()
        cls.prog = Program(base_ini("[services]\ngateway0=127.0.0.1\nlocport0=%d\ngwport0=%d\nuse0=1\nftp0=1\n"
                                    % (cls.local, cls.ftp_port))).start()
        if not wait_listening(cls.local, cls.prog):
            raise RuntimeError(cls.prog.ended_output() if cls.prog.proc.poll() is not None else "no listener")

    @classmethod
    def tearDownClass(cls):
        cls.prog.close()
        cls.server.close_all()
        shutil.rmtree(cls.root, ignore_errors=True)

    def login(self, passive, port_in_login=True):
        ftp = ftplib.FTP(timeout=20)
        self.assertEqual(ftp.connect("127.0.0.1", self.local), "220 FTP service ready")
        user = "anna@127.0.0.1:%d" % self.ftp_port if port_in_login else "anna@127.0.0.1"
        ftp.login(user, "secret")
        ftp.set_pasv(passive)
        return ftp

    def transfer_round(self, passive):
        ftp = self.login(passive)
        names = ftp.nlst()
        self.assertIn("big.bin", names)
        self.assertIn("readme.txt", names)
        lines = []
        ftp.retrlines("LIST", lines.append)
        self.assertTrue(any("big.bin" in l for l in lines))
        h = hashlib.sha256()
        ftp.retrbinary("RETR big.bin", h.update, blocksize=65536)
        self.assertEqual(h.hexdigest(), hashlib.sha256(self.download).hexdigest())
        upload = pattern(10 * MB, seed=11 if passive else 12)
        name = "up-%s.bin" % ("pasv" if passive else "port")
        ftp.storbinary("STOR " + name, io.BytesIO(upload), blocksize=65536)
        ftp.quit()
        with open(os.path.join(self.root, name), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(upload).hexdigest())

    def test_passive_listing_download_and_upload(self):
        self.transfer_round(passive=True)

    def test_active_listing_download_and_upload(self):
        self.transfer_round(passive=False)

    def test_login_without_port_uses_the_mapping_port(self):
        ftp = self.login(True, port_in_login=False)
        self.assertIn("readme.txt", ftp.nlst())
        ftp.quit()

    def login_user(self):
        return "anna@127.0.0.1:%d" % self.ftp_port

    def test_curl_passive_and_active_with_the_extended_commands(self):
        url = "ftp://%s:secret@127.0.0.1:%d/" % (self.login_user().replace("@", "%40").replace(":", "%3A"), self.local)
        for mode, extra, command, reply in (("passive", [], "EPSV", "229 Entering Extended Passive Mode (|||"),
                                            ("active", ["-P", "127.0.0.1"], "EPRT |1|127.0.0.1|",
                                             "200 Active data connection established")):
            with self.subTest(mode):
                out = os.path.join(self.root, "curl-%s.bin" % mode)
                r = subprocess.run(["curl", "-sS", "-v", "--max-time", "30", "-o", out, url + "big.bin"] + extra,
                                   capture_output=True, text=True, errors="replace", timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertIn("\n> " + command, r.stderr)
                self.assertIn("\n< " + reply, r.stderr)
                self.assertNotIn("> PASV", r.stderr)
                self.assertNotIn("> PORT", r.stderr)
                if mode == "active":
                    # The server is given the proxy's data port, not the client's.
                    asked = re.search(r"\n> (EPRT \S+)", r.stderr).group(1)
                    self.assertNotIn(asked, self.commands)
                    self.assertTrue(any(c.startswith("EPRT |1|127.0.0.1|") for c in self.commands), self.commands)
                with open(out, "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(self.download).hexdigest())
                upload = pattern(3 * MB, seed=31 if mode == "passive" else 32)
                source = os.path.join(self.root, "source-%s.bin" % mode)
                with open(source, "wb") as f:
                    f.write(upload)
                name = "curl-up-%s.bin" % mode
                r = subprocess.run(["curl", "-sS", "--max-time", "30", "-T", source, url + name] + extra,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(self.root, name), "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(upload).hexdigest())

    def test_lftp_with_its_default_settings_passive_and_active(self):
        home = tempfile.mkdtemp(prefix="qp-lftp-")
        self.addCleanup(shutil.rmtree, home, True)
        upload = pattern(2 * MB, seed=33)
        source = os.path.join(home, "source.bin")
        with open(source, "wb") as f:
            f.write(upload)
        script = []
        for mode in ("on", "off"):
            script += ["set ftp:passive-mode %s" % mode, "get big.bin -o %s/big-%s.bin" % (home, mode),
                       "put %s -o lftp-up-%s.bin" % (source, mode)]
        # Only the retries are bounded, so that a failure ends the test instead of retrying for ever.
        r = subprocess.run(["lftp", "-d", "-u", self.login_user() + ",secret", "-p", str(self.local),
                            "-e", "set net:max-retries 1; " + "; ".join(script) + "; bye", "127.0.0.1"],
                           capture_output=True, text=True, errors="replace", timeout=120, env=dict(os.environ, HOME=home))
        log = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, log[-3000:])
        # What lftp asks before it logs in is answered, and it goes on to USER.
        for command in ("FEAT", "AUTH TLS"):
            self.assertRegex(log, r"---> %s\s*\n<--- 502 " % command)
        self.assertIn("---> USER " + self.login_user(), log)
        self.assertIn("---> PASV", log)
        self.assertRegex(log, r"---> PORT 127,0,0,1,")
        self.assertNotIn("Illegal PORT", log)
        for mode in ("on", "off"):
            with open(os.path.join(home, "big-%s.bin" % mode), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(self.download).hexdigest())
            with open(os.path.join(self.root, "lftp-up-%s.bin" % mode), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(upload).hexdigest())

    def test_bad_lines_close_the_connection_and_the_service_goes_on(self):
        with socket.create_connection(("127.0.0.1", self.local), timeout=10) as c:
            f = c.makefile("rb")
            self.assertEqual(f.readline(), b"220 FTP service ready\r\n")
            # A command before the login is answered; a login without a server ends it.
            c.sendall(b"LIST\r\n")
            self.assertEqual(f.readline(), b"502 Command not implemented\r\n")
            c.sendall(b"USER anna\r\n")
            self.assertEqual(f.readline(), b"500 Unknown command\r\n")
            self.assertEqual(f.readline(), b"")
        ftp = self.login(True)
        with self.assertRaises((EOFError, OSError, ftplib.Error)):
            ftp.sendcmd("PORT 127,0,0,1,999,1")
        ftp.close()
        ftp = self.login(True)
        self.assertIn("readme.txt", ftp.nlst())
        ftp.quit()


class ActiveModeToCheckingServersTest(unittest.TestCase):
    """Active mode where the proxy's outward address (127.0.0.3) is not the address its control
    connections leave from (127.0.0.1): pyftpdlib and vsftpd, at their defaults, take a PORT or
    EPRT only for the address they see the control connection come from."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qp-ftp-")
        os.chmod(cls.root, 0o755)
        cls.download = pattern(3 * MB, seed=21)
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            f.write(cls.download)
        os.chmod(os.path.join(cls.root, "big.bin"), 0o644)
        cls.servers = {"pyftpdlib": PyFtp(cls.root, "127.0.0.1"), "vsftpd": Vsftpd(cls.root, "127.0.0.1")}
        cls.local = {name: free_port() for name in cls.servers}
        ini = "[services]\n"
        for n, name in enumerate(cls.servers):
            ini += "gateway%d=127.0.0.1\nlocport%d=%d\ngwport%d=%d\nuse%d=1\nftp%d=1\n" % (
                n, n, cls.local[name], n, cls.servers[name].port, n, n)
        cls.prog = Program(base_ini(ini), addresses="127.0.0.3").start()
        for name in cls.servers:
            if not wait_port("127.0.0.3", cls.local[name], proc=cls.prog.proc):
                raise RuntimeError(cls.prog.ended_output() if cls.prog.proc.poll() is not None else "no listener")

    @classmethod
    def tearDownClass(cls):
        cls.prog.close()
        for server in cls.servers.values():
            server.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_ftplib_and_curl_transfer_actively_through_the_address_the_server_sees(self):
        digest = hashlib.sha256(self.download).hexdigest()
        for name, server in self.servers.items():
            login = "anonymous@127.0.0.1:%d" % server.port
            with self.subTest(name, client="ftplib PORT"):
                ftp = ftplib.FTP(timeout=20)
                ftp.connect("127.0.0.3", self.local[name])
                ftp.login(login, "guest@")
                ftp.set_pasv(False)
                # Two data connections in one session: a listing, then the file.
                self.assertIn("big.bin", ftp.nlst())
                h = hashlib.sha256()
                ftp.retrbinary("RETR big.bin", h.update, blocksize=65536)
                self.assertEqual(h.hexdigest(), digest)
                ftp.quit()
            with self.subTest(name, client="curl EPRT"):
                url = "ftp://%s:guest@127.0.0.3:%d/big.bin" % (login.replace("@", "%40").replace(":", "%3A"),
                                                               self.local[name])
                r = subprocess.run(["curl", "-sS", "--max-time", "30", "-P", "127.0.0.1", url], capture_output=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr.decode("latin-1"))
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), digest)


class FtpRawSessionTest(unittest.TestCase):
    """Hand-written sessions through an FTP mapping to a server the test plays itself."""

    @classmethod
    def setUpClass(cls):
        cls.server = socket.socket()
        cls.server.bind(("127.0.0.1", 0))
        cls.server.listen(8)
        cls.server.settimeout(10)
        cls.local = free_port()
        cls.prog = Program(base_ini("[services]\ngateway0=127.0.0.1\nlocport0=%d\ngwport0=%d\nuse0=1\nftp0=1\n"
                                    % (cls.local, cls.server.getsockname()[1]))).start()
        if not wait_listening(cls.local, cls.prog):
            raise RuntimeError(cls.prog.ended_output() if cls.prog.proc.poll() is not None else "no listener")
        try:  # the listener's probe connection
            cls.server.accept()[0].close()
        except socket.timeout:
            pass

    @classmethod
    def tearDownClass(cls):
        cls.prog.close()
        cls.server.close()

    # The steps of a session.
    def line(self, sock):
        data = b""
        while not data.endswith(b"\n"):
            chunk = sock.recv(1)
            self.assertTrue(chunk, "the connection ended after %r" % data)
            data += chunk
        return data

    def connect(self, receive_buffer=None):
        """A raw client at the mapping; the proxy's connection at the test's server once USER is sent."""
        c = socket.socket()
        if receive_buffer:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        c.settimeout(10)
        c.connect(("127.0.0.1", self.local))
        self.addCleanup(c.close)
        self.assertEqual(self.line(c), b"220 FTP service ready\r\n")
        c.sendall(b"USER anna@127.0.0.1\r\n")
        s = self.server.accept()[0]
        s.settimeout(10)
        self.addCleanup(s.close)
        return c, s

    def logged_in(self, receive_buffer=None):
        c, s = self.connect(receive_buffer)
        s.sendall(b"220 ready\r\n")
        self.assertEqual(self.line(s), b"USER anna\r\n")
        s.sendall(b"331 password please\r\n")
        self.assertEqual(self.line(c), b"331 password please\r\n")
        return c, s

    def no_connection(self, listener):
        return select.select([listener], [], [], 0.3)[0] == []

    # The cases.
    def greeting_split_between_receives(self):
        c, s = self.connect()
        s.sendall(b"220-Welcome\r\nno code on this line\r\n")
        time.sleep(0.2)
        s.sendall(b"220 ready\r\n")
        self.assertEqual(self.line(s), b"USER anna\r\n")
        s.sendall(b"331 password please\r\n")
        self.assertEqual(self.line(c), b"331 password please\r\n")

    def port_to_another_host(self, extended):
        far = socket.socket()
        far.bind(("127.0.0.2", 0))
        far.listen(1)
        self.addCleanup(far.close)
        port = far.getsockname()[1]
        c, s = self.logged_in()
        if extended:
            c.sendall(b"EPRT |1|127.0.0.2|%d|\r\n" % port)
        else:
            c.sendall(b"PORT 127,0,0,2,%d,%d\r\n" % (port // 256, port % 256))
        self.assertEqual(self.line(c), b"500 Illegal PORT command\r\n")
        self.assertTrue(self.no_connection(far), "the proxy connected to the other host")
        # The control connection goes on; the server never heard of it.
        c.sendall(b"NOOP\r\n")
        self.assertEqual(self.line(s), b"NOOP\r\n")
        s.sendall(b"200 ok\r\n")
        self.assertEqual(self.line(c), b"200 ok\r\n")

    def stranger_on_the_data_port(self, extended):
        data = socket.socket()
        data.bind(("127.0.0.1", 0))
        data.listen(1)
        data.settimeout(10)
        self.addCleanup(data.close)
        port = data.getsockname()[1]
        c, s = self.logged_in()
        c.sendall(b"EPSV\r\n" if extended else b"PASV\r\n")
        self.assertEqual(self.line(s), b"EPSV\r\n" if extended else b"PASV\r\n")
        if extended:
            s.sendall(b"229 Entering Extended Passive Mode (|||%d|)\r\n" % port)
            reply = self.line(c)
            m = re.match(rb"229 Entering Extended Passive Mode \(\|\|\|(\d+)\|\)\r\n$", reply)
            self.assertTrue(m, reply)
            proxy_port = int(m.group(1))
        else:
            s.sendall(b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (port // 256, port % 256))
            reply = self.line(c)
            m = re.match(rb"227 passive mode \(127,0,0,1,(\d+),(\d+)\)\r\n$", reply)
            self.assertTrue(m, reply)
            proxy_port = int(m.group(1)) * 256 + int(m.group(2))
        at_server = data.accept()[0]  # the proxy's data connection to the server
        self.addCleanup(at_server.close)
        stranger = socket.socket()
        stranger.bind(("127.0.0.2", 0))
        stranger.settimeout(10)
        stranger.connect(("127.0.0.1", proxy_port))
        self.addCleanup(stranger.close)
        at_server.sendall(b"the file")
        try:
            self.assertEqual(stranger.recv(100), b"", "the stranger got the data")
        except ConnectionResetError:
            pass
        client_data = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
        self.addCleanup(client_data.close)
        at_server.close()
        self.assertEqual(read_all(client_data), b"the file")

    def line_split_while_blocked(self):
        c, s = self.logged_in(receive_buffer=16384)
        c.sendall(b"NO")
        time.sleep(0.2)  # the proxy holds the start of the line
        burst = b"".join(b"211-status line %06d with some text to fill it\r\n" % i for i in range(100000))
        sender = threading.Thread(target=s.sendall, args=(burst,), daemon=True)
        sender.start()
        time.sleep(0.5)  # the proxy's send to the client is blocked, with the burst's rest pending
        c.sendall(b"OP\r\n")
        got = b""
        while len(got) < len(burst):
            chunk = c.recv(65536)
            self.assertTrue(chunk)
            got += chunk
        self.assertEqual(got, burst)
        sender.join(10)
        self.assertEqual(self.line(s), b"NOOP\r\n")
        s.sendall(b"200 ok\r\n")
        self.assertEqual(self.line(c), b"200 ok\r\n")

    def test_raw_sessions(self):
        cases = [
            ("a greeting split between receives, a middle line without the code", self.greeting_split_between_receives),
            ("PORT to another host", lambda: self.port_to_another_host(False)),
            ("EPRT to another host", lambda: self.port_to_another_host(True)),
            ("a stranger first on the PASV data port", lambda: self.stranger_on_the_data_port(False)),
            ("a stranger first on the EPSV data port", lambda: self.stranger_on_the_data_port(True)),
            ("a line in two parts while the other direction is blocked", self.line_split_while_blocked),
        ]
        for name, case in cases:
            with self.subTest(name):
                case()


if __name__ == "__main__":
    unittest.main()

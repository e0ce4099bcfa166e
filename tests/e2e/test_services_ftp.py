"""FTP mappings through the real program to a pyftpdlib server: passive and active, listing,
10 MB down and up, and bad lines."""
import ftplib
import hashlib
import io
import logging
import os
import shutil
import socket
import tempfile
import threading
import unittest

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

from qphelpers import Program
from svchelpers import base_ini, free_port, pattern, wait_listening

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

        class Handler(FTPHandler):
            pass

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

    def test_bad_lines_close_the_connection_and_the_service_goes_on(self):
        for line in (b"USER anna\r\n", b"LIST\r\n"):
            with socket.create_connection(("127.0.0.1", self.local), timeout=10) as c:
                f = c.makefile("rb")
                self.assertEqual(f.readline(), b"220 FTP service ready\r\n")
                c.sendall(line)
                self.assertEqual(f.readline(), b"500 Unknown command\r\n")
                self.assertEqual(f.readline(), b"")
        ftp = self.login(True)
        with self.assertRaises((EOFError, OSError, ftplib.Error)):
            ftp.sendcmd("PORT 127,0,0,1,999,1")
        ftp.close()
        ftp = self.login(True)
        self.assertIn("readme.txt", ftp.nlst())
        ftp.quit()


if __name__ == "__main__":
    unittest.main()

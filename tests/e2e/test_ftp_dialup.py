"""The FTP gateway asks the dialler for the line: with [dialup] type 0 an ftp:// request dials
through the real dialpilot (scripted: BUSY, then OK) before it logs in; a second request that
comes during the dial is parked and resumed, with the login its URL carried, once the dial has
succeeded. Another program holds the SOCKS and PNA ports: those services are suspended, and the
browsers are still taken as soon as the web port listens."""
import logging
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from ftphelpers import PyFtp, temporary_files
from qphelpers import Program, unused_port as free_port

logging.getLogger("pyftpdlib").setLevel(logging.WARNING)


class FtpDialup(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qp-ftproot-")
        with open(os.path.join(self.root, "a.txt"), "wb") as f:
            f.write(b"after the dial\n")
        self.ftp = PyFtp(self.root)
        self.work = tempfile.mkdtemp(prefix="qp-dial-")
        script = os.path.join(self.work, "script.txt")
        with open(script, "w") as f:
            f.write("PROFILE office\nBUSY\nOK\n")
        self.port = free_port()
        self.holders = []
        for _ in range(2):
            holder = socket.socket()
            holder.bind(("127.0.0.1", free_port()))
            holder.listen(1)
            self.holders.append(holder)
        self.socks_port, self.pna_port = (h.getsockname()[1] for h in self.holders)
        ini = ("[main]\nstarted=1\n[options]\nlog=1\n[ProxyServices]\nweb=%d\nsocksport=%d\npnaport=%d\n"
               "[dialup]\ntype=0\nras=office\ntimeout=5\nretries=2\ndelay=0\nconnectto=3\n"
               % (self.port, self.socks_port, self.pna_port))
        self.prog = Program(ini)
        runtime = os.path.join(self.work, "run")
        os.mkdir(runtime, 0o700)
        self.prog.env.update(DIALPILOT_SCRIPT=script, XDG_RUNTIME_DIR=runtime)

    def tearDown(self):
        self.prog.close()
        for holder in self.holders:
            holder.close()
        self.ftp.close()
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def trace_has(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.prog.wait_for_file(os.path.join("event log", "events.txt"), timeout=0.05, contains=text):
                return True
        return False

    def curl(self, url):
        return subprocess.Popen(["curl", "-s", "--max-time", "30", "-x", "http://127.0.0.1:%d" % self.port, url],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_a_request_dials_first_and_one_parked_meanwhile_is_resumed_with_its_login(self):
        self.prog.start()
        # ps.ini's "node=" comes before the listener: only the listener says browsers are taken.
        self.assertTrue(self.prog.wait_listening(self.port), self.prog.err)
        first = self.curl(self.ftp.url("/a.txt"))
        self.assertTrue(self.trace_has("get command for ftp service"))
        # The first request is dialling (its dispatch waits in the dialler): the second is parked.
        parked = self.curl(self.ftp.url("/a.txt", "anna:secret@"))
        self.assertTrue(self.trace_has("dialup busy"))
        out, _ = first.communicate(timeout=40)
        self.assertEqual(out, b"after the dial\n")
        # Resumed by the dial's success: no further request is needed to wake it.
        self.assertEqual(parked.communicate(timeout=40)[0], b"after the dial\n")
        # The next request finds the line up.
        third = self.curl(self.ftp.url("/a.txt"))
        self.assertEqual(third.communicate(timeout=40)[0], b"after the dial\n")
        code, _ = self.prog.stop(signal.SIGTERM, timeout=20)
        self.assertEqual(code, 0, self.prog.err)
        lines = self.prog.out.splitlines()
        self.assertIn(" Error - Could not open port %d - SOCKS service suspended" % self.socks_port, lines)
        self.assertIn(" Error - Could not open port %d - PNA service suspended" % self.pna_port, lines)
        self.assertIn(" Line is busy", lines)
        self.assertEqual(lines.count(" Connected to office"), 1)
        with open(self.prog.path("event log", "events.txt"), "rb") as f:
            self.assertIn(b"using established connection", f.read())
        self.assertEqual(temporary_files(self.prog.home), [])

if __name__ == "__main__":
    unittest.main()

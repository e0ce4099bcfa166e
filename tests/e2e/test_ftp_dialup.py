"""The FTP gateway asks the dialler for the line: with [dialup] type 0 an ftp:// request dials
through the real dialpilot (scripted: BUSY, then OK) before it logs in; a second request that
comes during the dial is parked, and the next request that finds the line up resumes it, with
the login its URL carried."""
import logging
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from ftphelpers import PyFtp, temporary_files, wait_port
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
        ini = ("[main]\nstarted=1\n[options]\nlog=1\n[ProxyServices]\nweb=%d\nusesocks=0\nusepna=0\n"
               "[dialup]\ntype=0\nras=office\ntimeout=5\nretries=2\ndelay=0\nconnectto=3\n" % self.port)
        self.prog = Program(ini)
        runtime = os.path.join(self.work, "run")
        os.mkdir(runtime, 0o700)
        self.prog.env.update(DIALPILOT_SCRIPT=script, XDG_RUNTIME_DIR=runtime)

    def tearDown(self):
        self.prog.close()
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
        self.assertTrue(wait_port("127.0.0.1", self.port, timeout=30, proc=self.prog.proc), self.prog.err)
        first = self.curl(self.ftp.url("/a.txt"))
        self.assertTrue(self.trace_has("get command for ftp service"))
        # The first request is dialling (its dispatch waits in the dialler): the second is parked.
        parked = self.curl(self.ftp.url("/a.txt", "anna:secret@"))
        self.assertTrue(self.trace_has("dialup busy"))
        out, _ = first.communicate(timeout=40)
        self.assertEqual(out, b"after the dial\n")
        self.assertIsNone(parked.poll())  # still waiting for the line
        # The next request finds the line up, which resumes the parked one.
        third = self.curl(self.ftp.url("/a.txt"))
        self.assertEqual(third.communicate(timeout=40)[0], b"after the dial\n")
        self.assertEqual(parked.communicate(timeout=40)[0], b"after the dial\n")
        code, _ = self.prog.stop(signal.SIGTERM, timeout=20)
        self.assertEqual(code, 0, self.prog.err)
        lines = self.prog.out.splitlines()
        self.assertIn(" Line is busy", lines)
        self.assertIn(" Connected to office", lines)
        self.assertEqual(temporary_files(self.prog.home), [])


if __name__ == "__main__":
    unittest.main()

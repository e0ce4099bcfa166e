"""Dial-up on demand end to end: quellport with [dialup] type 0 dials through the real dialpilot in
scripted mode (BUSY, then OK) before it fetches a page for curl."""
import http.server
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from qphelpers import Program, unused_port as free_port

PAGE = b"<html><body>dialled and fetched</body></html>\n"


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


class DialupTest(unittest.TestCase):
    def setUp(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.work = tempfile.mkdtemp(prefix="qp-dial-")
        self.runtime = os.path.join(self.work, "run")
        os.mkdir(self.runtime, 0o700)
        self.script = os.path.join(self.work, "script.txt")
        with open(self.script, "w") as f:
            f.write("PROFILE office\nBUSY\nOK\n")
        self.port = free_port()
        ini = ("[main]\nstarted=1\n[ProxyServices]\nweb=%d\n"
               "[dialup]\ntype=0\nras=office\ntimeout=5\nretries=2\ndelay=0\nconnectto=3\n" % self.port)
        self.prog = Program(ini)
        self.prog.env.update(DIALPILOT_SCRIPT=self.script, XDG_RUNTIME_DIR=self.runtime)

    def tearDown(self):
        self.prog.close()
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.work, ignore_errors=True)

    def wait_for_listener(self):
        return self.prog.wait_listening(self.port)

    def helper_sockets(self):
        folder = os.path.join(self.runtime, "quellport")
        return [n for n in os.listdir(folder) if n.startswith("DialPilot")] if os.path.isdir(folder) else []

    def test_exit_hangs_up_through_the_helper_and_closes_it(self):
        self.prog.start()
        # The machine's name is written once the signal handling is in place.
        self.assertTrue(self.prog.wait_for_file("ps.ini", contains="node="), self.prog.err)
        code, _ = self.prog.stop(signal.SIGTERM, timeout=20)
        self.assertEqual(code, 0, self.prog.err)
        self.assertIn(" Disconnecting office ", self.prog.out.splitlines())
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.helper_sockets():
            time.sleep(0.05)
        self.assertEqual(self.helper_sockets(), [])

    def test_fetch_after_a_busy_line_then_connected(self):
        self.prog.start()
        self.assertTrue(self.wait_for_listener(), self.prog.err)
        url = "http://127.0.0.1:%d/page.html" % self.server.server_address[1]
        got = subprocess.run(["curl", "-s", "--max-time", "30", "-x", "http://127.0.0.1:%d" % self.port, url],
                             capture_output=True, timeout=40)
        self.assertEqual(got.stdout, PAGE)
        code, _ = self.prog.stop(signal.SIGTERM, timeout=20)
        self.assertEqual(code, 0, self.prog.err)
        lines = self.prog.out.splitlines()
        wanted = [" Dialing office (1 of 3)", " Line is busy", " Dialing office (2 of 3)", " Connected to office"]
        positions = [lines.index(w) for w in wanted if w in lines]
        self.assertEqual(len(positions), len(wanted), self.prog.out)
        self.assertEqual(positions, sorted(positions))
        # The exit steps hang up and tell the helper to close.
        self.assertIn(" Disconnecting office ", lines)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.helper_sockets():
            time.sleep(0.05)
        self.assertEqual(self.helper_sockets(), [])


if __name__ == "__main__":
    unittest.main()

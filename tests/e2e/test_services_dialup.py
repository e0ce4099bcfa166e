"""A mapping to a host that is not this machine dials first: through the real dialpilot in
scripted mode (BUSY, then OK). Clients that arrive while the dial runs are parked; the dial's
success resumes them and they connect; the next client finds the line established."""
import os
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from qphelpers import Program
from svchelpers import base_ini, free_port, wait_listening


class ParkedCircuitTest(unittest.TestCase):
    def setUp(self):
        # The target listens on 127.0.0.2: by name not this machine, so the line is needed.
        self.target = socket.socket()
        self.target.bind(("127.0.0.2", 0))
        self.target.listen(16)
        self.served = 0
        threading.Thread(target=self.serve, daemon=True).start()
        self.work = tempfile.mkdtemp(prefix="qp-svc-dial-")
        self.runtime = os.path.join(self.work, "run")
        os.mkdir(self.runtime, 0o700)
        script = os.path.join(self.work, "script.txt")
        with open(script, "w") as f:
            f.write("PROFILE office\nBUSY\nOK\n")
        self.local = free_port()
        ini = base_ini("[dialup]\ntype=0\nras=office\ntimeout=5\nretries=2\ndelay=0\nconnectto=3\n"
                       "[services]\ngateway0=127.0.0.2\nlocport0=%d\ngwport0=%d\nuse0=1\n"
                       % (self.local, self.target.getsockname()[1])).replace("log=0", "log=1")
        self.prog = Program(ini)
        self.prog.env.update(DIALPILOT_SCRIPT=script, XDG_RUNTIME_DIR=self.runtime)

    def serve(self):
        while True:
            try:
                conn, _ = self.target.accept()
            except OSError:
                return
            self.served += 1
            conn.sendall(b"hello %d\n" % self.served)
            conn.close()

    def tearDown(self):
        self.prog.close()
        self.target.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_clients_parked_during_the_dial_connect_once_it_succeeds(self):
        self.prog.start()
        self.assertTrue(wait_listening(self.local, self.prog), self.prog.err)
        # The probe of wait_listening starts the dial; two clients meet it and are parked.
        parked = [socket.create_connection(("127.0.0.1", self.local), timeout=30) for _ in range(2)]
        got = [c.makefile("rb").readline() for c in parked]
        # The dialling circuit and both parked ones reached the target, in whatever order.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.served < 3:
            time.sleep(0.05)
        self.assertEqual(self.served, 3)
        self.assertEqual(len(set(got)), 2)
        self.assertTrue(set(got) <= {b"hello 1\n", b"hello 2\n", b"hello 3\n"}, got)
        # The next client finds the line up.
        late = socket.create_connection(("127.0.0.1", self.local), timeout=30)
        self.assertEqual(late.makefile("rb").readline(), b"hello 4\n")
        for c in parked + [late]:
            c.close()
        code, _ = self.prog.stop(signal.SIGTERM, timeout=20)
        self.assertEqual(code, 0, self.prog.err)
        lines = self.prog.out.splitlines()
        self.assertIn(" Line is busy", lines)
        self.assertIn(" Connected to office", lines)
        with open(self.prog.path("event log", "events.txt"), "rb") as f:
            trace = f.read()
        self.assertIn(b"dialup busy", trace)  # a circuit was parked while the dial ran
        self.assertIn(b"dialup OK", trace)


if __name__ == "__main__":
    unittest.main()

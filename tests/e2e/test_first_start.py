"""The real program's first start without a display: the setup wizard cannot be answered, so its
settings are taken as they stand, "started" is written and standard output says what was chosen;
the next start uses them and asks nothing."""
import os
import signal
import socket
import time
import unittest

from qphelpers import START_TIMEOUT, Program, read_ini, unused_port

WIZARD_LINE = "No display to run the setup wizard on: its settings were taken as they stand."


class FirstStartTest(unittest.TestCase):
    def setUp(self):
        self.prog = None
        self.again = None

    def tearDown(self):
        for prog in (self.again, self.prog):
            if prog:
                prog.close()

    def _wait_serving(self, prog, port):
        line = " HTTP proxy service started on port %d" % port
        deadline = time.monotonic() + START_TIMEOUT
        while line not in prog.out and time.monotonic() < deadline and prog.proc.poll() is None:
            time.sleep(0.05)
        self.assertIn(line, prog.out, prog.err)

    def _answers_on(self, port):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            client.sendall(b"BREW http://example.com/ HTTP/1.0\r\n\r\n")
            client.settimeout(10)
            return client.recv(4096)

    def test_first_start_takes_the_wizards_settings_and_the_next_start_uses_them(self):
        port = unused_port()
        # A web port set beforehand (as a package or an administrator may): the wizard opens with
        # it, so it is what the first start takes. SOCKS off keeps port 1080 out of the test.
        self.prog = Program("[ProxyServices]\nweb=%d\nusesocks=0\nusepna=0\nusedns=0\n" % port).start()
        self._wait_serving(self.prog, port)
        out = self.prog.out
        self.assertIn(WIZARD_LINE, out)
        self.assertIn("[dialup] type=1", out)
        self.assertIn("[ProxyServices] web=%d" % port, out)
        self.assertIn("[ProxyServices] useproxy=0", out)
        self.assertIn("[ProxyServices] usesocks=0", out)
        self.assertIn("edit %s" % os.path.join(os.path.realpath(self.prog.home), "ps.ini"), out)
        # Said before the proxy started, so a service's log shows it first.
        self.assertLess(out.index(WIZARD_LINE), out.index(" HTTP proxy service started"))
        self.assertTrue(self._answers_on(port))
        code, _ = self.prog.stop(signal.SIGTERM)
        self.assertEqual(code, 0, self.prog.err)

        ini = read_ini(self.prog)
        self.assertEqual(ini.get("main", "started"), "1")
        self.assertEqual(ini.get("dialup", "type"), "1")
        self.assertEqual(ini.get("ProxyServices", "web"), str(port))
        self.assertEqual(ini.get("ProxyServices", "useproxy"), "0")
        self.assertEqual(ini.get("ProxyServices", "usesocks"), "0")
        self.assertFalse(ini.has_option("dialup", "ras"))

        # The next start in the same folder: no wizard, the settings written are used.
        self.again = Program()
        self.again.env["QUELLPORT_HOME"] = self.prog.home
        self.again.start()
        self._wait_serving(self.again, port)
        self.assertNotIn(WIZARD_LINE, self.again.out)
        self.assertTrue(self._answers_on(port))
        code, _ = self.again.stop(signal.SIGTERM)
        self.assertEqual(code, 0, self.again.err)


if __name__ == "__main__":
    unittest.main()

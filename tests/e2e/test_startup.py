"""The real program's start-up and exit, in a temporary program folder."""
import os
import signal
import socket
import stat
import time
import unittest

from qphelpers import START_TIMEOUT, Program, read_ini, unused_port


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.prog = None

    def tearDown(self):
        if self.prog:
            self.prog.close()

    def test_first_start_sets_up_the_folder_and_exits_cleanly_on_sigterm(self):
        self.prog = Program("[options]\nlog=1\n").start()
        # The trace file shows start-up reached the loop's last step before it (the services).
        self.assertTrue(self.prog.wait_for_file("event log/events.txt", contains="all services started"),
                        self.prog.err)
        code, seconds = self.prog.stop(signal.SIGTERM)
        self.assertEqual(code, 0, self.prog.err)
        self.assertLess(seconds, 1.0)

        for folder in ("event log", "web root", "cache root", "log files"):
            self.assertTrue(os.path.isdir(self.prog.path(folder)), folder)
        ini = read_ini(self.prog)
        self.assertEqual(ini.get("main", "started"), "1")
        self.assertEqual(ini.get("main", "address"), "127.0.0.1")
        self.assertEqual(ini.get("main", "node"), socket.gethostname())
        self.assertEqual(stat.S_IMODE(os.stat(self.prog.path("ps.ini")).st_mode), 0o600)

        events = self.prog.path("event log", "events.txt")
        self.assertEqual(stat.S_IMODE(os.stat(events).st_mode), 0o600)
        with open(events, "rb") as f:
            trace = f.read().decode("latin-1")
        self.assertRegex(trace, r"^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}: STARTUP\r\n")
        # The status list's lines reach standard output when there is no display.
        self.assertIn(" Terminated", self.prog.out.splitlines())

    def test_no_trace_file_while_log_is_off(self):
        self.prog = Program("[main]\nstarted=1\n").start()
        # The address is written after the signal handling is in place.
        self.assertTrue(self.prog.wait_for_file("ps.ini", contains="node="))
        code, _ = self.prog.stop(signal.SIGINT)
        self.assertEqual(code, 0, self.prog.err)
        self.assertFalse(os.path.exists(self.prog.path("event log", "events.txt")))
        self.assertIn(" Terminated", self.prog.out.splitlines())

    def test_no_address_falls_back_to_loopback_and_switches_dns_off(self):
        # A normal start (not the first) on a machine without an address.
        self.prog = Program("[main]\nstarted=1\n[ProxyServices]\nusedns=1\n", addresses="").start()
        self.assertTrue(self.prog.wait_for_file("ps.ini", contains="usedns=0"))
        code, _ = self.prog.stop()
        self.assertEqual(code, 0, self.prog.err)
        self.assertEqual(read_ini(self.prog).get("ProxyServices", "usedns"), "0")

    def test_first_start_without_address_warns(self):
        self.prog = Program("", addresses="").start()
        self.assertTrue(self.prog.wait_for_file("ps.ini", contains="usedns=0"))
        code, _ = self.prog.stop()
        self.assertEqual(code, 0, self.prog.err)
        self.assertIn("Warning: Your machine does not have an IP address assigned. "
                      "Quellport will use the local address of 127.0.0.1", self.prog.err)

    def test_stored_address_among_several_is_kept(self):
        self.prog = Program("[main]\nstarted=1\naddress=127.0.0.3\n",
                            addresses="127.0.0.2,127.0.0.3,127.0.0.4").start()
        self.assertTrue(self.prog.wait_for_file("ps.ini", contains="node="))
        self.prog.stop()
        self.assertEqual(read_ini(self.prog).get("main", "address"), "127.0.0.3")

    def test_program_folder_that_cannot_be_used(self):
        cases = {
            "data folder blocked by a file": "event log",
            "program folder is a file": None,
        }
        for name, blocker in cases.items():
            with self.subTest(name):
                prog = Program("[main]\nstarted=1\n")
                try:
                    if blocker:
                        open(prog.path(blocker), "w").close()
                    else:
                        prog.env["QUELLPORT_HOME"] = prog.path("ps.ini")
                    prog.start()
                    code = prog.run_to_end()
                    self.assertEqual(code, 1)
                    self.assertIn("quellport: cannot", prog.err)
                finally:
                    prog.close()

    def test_a_headless_start_whose_web_port_is_taken_fails_and_keeps_its_port(self):
        # Nobody is there to choose another port: the proxy does not move to one (the LAN's
        # browsers are set to this one) and ps.ini keeps it. The failure is the exit code a
        # service manager acts on; its restart takes the port once it is free.
        port = unused_port()
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", port))
            holder.listen()
            for args in ([], ["-s"]):
                with self.subTest(args=args):
                    prog = Program("[main]\nstarted=1\n[ProxyServices]\nweb=%d\nusesocks=0\nusepna=0\n" % port,
                                   args=args)
                    try:
                        prog.start()
                        self.assertEqual(prog.run_to_end(START_TIMEOUT), 1, prog.err)
                        self.assertIn("Error port %d is already in use. Nobody is here to choose another port: "
                                      "the proxy does not start" % port, prog.err)
                        self.assertNotIn("Found port", prog.err)
                        self.assertEqual(read_ini(prog).get("ProxyServices", "web"), str(port))
                    finally:
                        prog.close()

    def test_help_and_version_answer_without_starting(self):
        cases = {
            "--version": r"^quellport \d+\.\d+(\.\d+)*\n$",
            "--help": r"^Usage: quellport .*\n(.*\n)*This run's program folder: .*/not-made\n",
        }
        for option, pattern in cases.items():
            with self.subTest(option):
                prog = Program(None, args=["-s", option])
                try:
                    prog.env["QUELLPORT_HOME"] = prog.path("not-made")
                    prog.start()
                    self.assertEqual(prog.run_to_end(), 0, prog.err)
                    self.assertRegex(prog.out, pattern)
                    self.assertFalse(os.path.exists(prog.path("not-made")))
                finally:
                    prog.close()

    def test_status_lines_on_standard_output_carry_no_control_bytes(self):
        port = unused_port()
        self.prog = Program("[main]\nstarted=1\n[ProxyServices]\nweb=%d\nusesocks=0\nusepna=0\nusedns=0\n" % port)
        self.prog.start()
        self.assertTrue(self.prog.wait_for_file("ps.ini", contains="node="), self.prog.err)
        deadline = time.monotonic() + START_TIMEOUT
        while " HTTP proxy service started on port %d" % port not in self.prog.out and time.monotonic() < deadline:
            time.sleep(0.05)
        # A client's escape sequence (here one that would clear a terminal) and bell: such a
        # request line is refused before it is shown (the list's own masking of control bytes
        # is the event log's unit test).
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.sendall(b"GET http://a\x1b[2Jb/\x07 HTTP/1.0\r\n\r\n")
            client.settimeout(10)
            reply = b""
            while chunk := client.recv(4096):
                reply += chunk
        code, _ = self.prog.stop()
        self.assertEqual(code, 0, self.prog.err)
        self.assertTrue(reply.startswith(b"HTTP/1.0 400 Bad Request\r\n"), reply[:100])
        self.assertNotRegex(self.prog.out, r"[\x00-\x09\x0b-\x1f\x7f]")

    def _start_serving(self, extra=""):
        port = unused_port()
        self.prog = Program("[main]\nstarted=1\n[ProxyServices]\nweb=%d\nusesocks=0\nusepna=0\nusedns=0\n%s"
                            % (port, extra)).start()
        deadline = time.monotonic() + START_TIMEOUT
        while " HTTP proxy service started on port %d" % port not in self.prog.out and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn(" HTTP proxy service started on port %d" % port, self.prog.out, self.prog.err)
        return port

    def _folder_state(self):
        """Every file of the program folder with its bytes and times, the runtime folder aside."""
        state = {}
        for top, folders, files in os.walk(self.prog.home):
            folders[:] = [f for f in folders if os.path.join(top, f) != self.prog.runtime]
            for name in files + folders:
                path = os.path.join(top, name)
                st = os.lstat(path)
                data = b""
                if stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        data = f.read()
                state[os.path.relpath(path, self.prog.home)] = (st.st_mode, st.st_mtime_ns, data)
        return state

    def test_a_second_start_on_the_same_folder_says_so_and_touches_nothing(self):
        port = self._start_serving()
        before = self._folder_state()
        second = Program()
        try:
            second.env["QUELLPORT_HOME"] = self.prog.home
            second.start()
            self.assertEqual(second.run_to_end(20), 1, second.err)
            self.assertIn("Quellport is already running in %s" % os.path.realpath(self.prog.home), second.err)
        finally:
            second.close()
        self.assertEqual(self._folder_state(), before)
        # The first one never noticed: it still serves on its port.
        self.assertIsNone(self.prog.proc.poll())
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            client.sendall(b"BREW http://example.com/ HTTP/1.0\r\n\r\n")
            client.settimeout(10)
            self.assertTrue(client.recv(4096))
        code, _ = self.prog.stop()
        self.assertEqual(code, 0, self.prog.err)

    def test_copies_of_the_settings_left_by_interrupted_writes_go_at_start(self):
        prog = Program("[main]\nstarted=1\n[ProxyServices]\nusesocks=0\nusepna=0\n")
        self.prog = prog
        stale = [".ps.ini.Ab12Cd", ".ps.ini.9zYx0W"]
        kept = ["ps.ini.Ab12Cd", ".ps.ini.old"]
        for name in stale + kept:
            with open(prog.path(name), "w") as f:
                f.write("[options]\npassword=secret\n")
            os.chmod(prog.path(name), 0o600)
        prog.start()
        self.assertTrue(prog.wait_for_file("ps.ini", contains="node="), prog.err)
        for name in stale:
            self.assertFalse(os.path.exists(prog.path(name)), name)
        for name in kept:
            self.assertTrue(os.path.exists(prog.path(name)), name)
        code, _ = prog.stop()
        self.assertEqual(code, 0, prog.err)


if __name__ == "__main__":
    unittest.main()

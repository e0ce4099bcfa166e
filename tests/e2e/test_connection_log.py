"""Connection logs written by the running program for real requests: day files for two clients
over a week (the program's clock set from a file), the rotation on the same weekday a week
later, blocked requests, masked passwords, and recording switched off when a file cannot be
opened, with the request still answered."""
import os
import signal
import socket
import time
import unittest

from accesshelpers import ClockedProgram, curl, faketime_available
from httphelpers import Origin

HOSTS = "127.0.0.1 localhost origin.test\n"


@unittest.skipUnless(faketime_available(), "libfaketime is not installed (scripts/packages.sh lists it)")
class ConnectionLogTest(unittest.TestCase):
    def setUp(self):
        self.origin = Origin()
        self.prog = ClockedProgram("2026-12-14 09:15:00", hosts=HOSTS, log=0,
                                   extra_ini="[stats]\nuse=1\n[web-access]\nblocking=2\nwordblock=1\n"
                                             "[disallowed-words]\nword0=blocked\n").start()

    def tearDown(self):
        code, _ = self.prog.stop(signal.SIGTERM)
        self.prog.close()
        self.origin.close()
        self.assertEqual(code, 0, self.prog.err)

    def url(self, path):
        return "http://origin.test:%d%s" % (self.origin.port, path)

    def day_file(self, client, day, lines=None):
        """The day file's text; with `lines`, once it holds that many records (the records of one
        turn of the program's loop are written when the loop comes round)."""
        deadline = time.monotonic() + 5
        while True:
            try:
                with open(self.prog.path("log files", client, day + ".log"), "rb") as f:
                    text = f.read().decode("latin-1")
            except FileNotFoundError:
                text = ""
            if lines is None or text.count("\r\n") >= lines or time.monotonic() > deadline:
                return text
            time.sleep(0.01)

    def request(self, client, path):
        code, out, err = curl(self.prog.proxy, "--interface", client, self.url(path))
        self.assertEqual(code, 0, err)
        return out

    def test_a_week_for_two_clients_and_the_rotation(self):
        self.request("127.0.0.2", "/echo/monday")
        self.request("127.0.0.3", "/echo/blocked/page")
        self.request("127.0.0.2", "/img/0.gif")  # a picture: not logged
        mon2 = self.day_file("127.0.0.2", "mon", 1)
        self.assertRegex(mon2, r"^12/14/26 09:1\d http://origin\.test:\d+/echo/monday HTTP/1\.1\r\n$")
        self.assertRegex(self.day_file("127.0.0.3", "mon", 2),
                         r"^12/14/26 09:1\d http://origin\.test:\d+/echo/blocked/page HTTP/1\.1\r\n"
                         r"12/14/26 09:1\d Request blocked\r\n$")
        for date, day in (("2026-12-15 10:00:00", "tue"), ("2026-12-19 23:30:00", "sat"), ("2026-12-20 07:00:00", "sun")):
            self.prog.set_time(date)
            self.request("127.0.0.2", "/echo/" + day)
            self.assertIn("/echo/%s HTTP/1.1\r\n" % day, self.day_file("127.0.0.2", day, 1))
        self.assertEqual(self.day_file("127.0.0.2", "mon"), mon2)  # the other days' files are apart
        # A week later the Monday file starts afresh; the other client's stays until it writes.
        self.prog.set_time("2026-12-21 08:00:00")
        self.request("127.0.0.2", "/echo/next")
        self.assertRegex(self.day_file("127.0.0.2", "mon", 1), r"^12/21/26 08:0\d http://origin\.test:\d+/echo/next HTTP/1\.1\r\n$")
        self.assertIn("12/14/26", self.day_file("127.0.0.3", "mon"))

    def test_a_password_in_the_url_is_masked(self):
        with socket.create_connection(("127.0.0.1", self.prog.port)) as s:
            s.sendall(b"GET http://ann:s3cret@origin.test:%d/echo HTTP/1.0\r\n\r\n" % self.origin.port)
            while s.recv(65536):
                pass
        log = self.day_file("127.0.0.1", "mon", 1)
        self.assertIn("http://ann:****@origin.test", log)
        self.assertNotIn("s3cret", log)

    def test_a_file_that_cannot_be_opened_switches_recording_off(self):
        os.makedirs(self.prog.path("log files", "127.0.0.4", "mon.log"))  # a folder where the file goes
        out = self.request("127.0.0.4", "/echo/still-answered")
        self.assertIn(b"GET /echo/still-answered", out)
        self.assertRegex(self.prog.ini(), r"\[stats\]\r?\nuse=0")
        self.request("127.0.0.2", "/echo/after")
        self.assertEqual(self.day_file("127.0.0.2", "mon"), "")


if __name__ == "__main__":
    unittest.main()

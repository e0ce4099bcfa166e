"""Access checks with real clients: curl at its default settings receives each refusal page
byte for byte behind 403, a refused CONNECT, clients bound to 127.0.0.2 to 127.0.0.30, a host
name through the hosts file, hours and weekdays on a set clock, and Chromium renders the pages
(screenshots in the build's artifacts)."""
import os
import signal
import unittest

from accesshelpers import (CHROMIUM, SERVER_MESSAGE_PAGE, Chromium, ClockedProgram, curl, faketime_available,
                           page_header, refusal, violation_page)
from httphelpers import Origin, ProxyProgram
from qphelpers import BIN, Program, unused_port

HOSTS = "127.0.0.1 localhost origin.test blocked.test\n127.0.0.7 kids-pc\n"


class AccessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.prog = ProxyProgram(hosts=HOSTS, log=0).start()

    @classmethod
    def tearDownClass(cls):
        code, _ = cls.prog.stop(signal.SIGTERM)
        cls.prog.close()
        cls.origin.close()
        assert code == 0, cls.prog.err

    def settings(self, text):
        """Rewrites the access part of ps.ini; the allowed list and the filters are read at each
        request, so the program sees them at its next request."""
        with open(self.prog.path("ps.ini")) as f:
            head = f.read().split("[web-access]")[0]
        with open(self.prog.path("ps.ini"), "w") as f:
            f.write(head + text)

    def url(self, path="/echo", host="origin.test"):
        return "http://%s:%d%s" % (host, self.origin.port, path)

    def tearDown(self):
        self.settings("[web-access]\nblocking=0\n")
        self.assertTrue(self.prog.wait_sessions_closed(), "sessions or descriptors left open")

    def test_allowed_sites_only_for_every_method_and_the_next_request(self):
        self.settings("[web-access]\nblocking=1\n[allowed-sites]\nsite0=origin.test*\n")
        page = refusal(violation_page("Access to this site is not allowed"))
        code, out, _ = curl(self.prog.proxy, self.url(host="blocked.test"))
        self.assertEqual((code, out), (0, page))
        code, out, _ = curl(self.prog.proxy, "-d", "a=1", self.url(host="blocked.test"))
        self.assertEqual(out, page)
        code, out, _ = curl(self.prog.proxy, "-I", self.url(host="blocked.test"))
        self.assertTrue(out.startswith(b"HTTP/1.0 403 Forbidden\r\n"), out)
        # https through the proxy: the tunnel is refused and the connection closed.
        code, out, err = curl(self.prog.proxy, "https://blocked.test:443/")
        self.assertEqual(code, 56, err)
        self.assertTrue(out.startswith(b"HTTP/1.0 403 Forbidden\r\n"), out)
        code, out, err = curl(self.prog.proxy, "-v", "https://blocked.test:443/")
        self.assertIn("CONNECT tunnel failed, response 403", err)
        code, out, _ = curl(self.prog.proxy, self.url())
        self.assertEqual(code, 0)
        self.assertIn(b"GET /echo HTTP/1.1", out)

    def test_disallowed_words_need_the_lists_loaded_at_start(self):
        # The disallowed lists are held in memory: set at start, not re-read per request.
        prog = ProxyProgram(hosts=HOSTS, log=0, extra_ini="[web-access]\nblocking=2\nsiteblock=1\nwordblock=1\n"
                            "[disallowed-sites]\nsite0=*.casino.test*\n[disallowed-words]\nword0=poker\n"
                            "[Messages]\n3=No poker here\n").start()
        try:
            code, out, _ = curl(prog.proxy, self.url("/echo/poker/index.htm"))
            self.assertEqual(out, refusal(violation_page("No poker here")))
            code, out, _ = curl(prog.proxy, self.url("/echo/pokerface.htm"))
            self.assertIn(b"GET /echo/pokerface.htm", out)
            code, out, _ = curl(prog.proxy, self.url(host="www.casino.test"))
            self.assertEqual(out, refusal(violation_page("Access to this site is not allowed")))
            # Padding no longer defeats the check.
            code, out, _ = curl(prog.proxy, self.url("/echo/poker/" + "p" * 6000))
            self.assertTrue(out.startswith(b"HTTP/1.0 403"), out[:100])
        finally:
            self.assertEqual(prog.stop()[0], 0, prog.err)
            prog.close()

    def test_clients_by_address_bound_to_127_0_0_2_to_30(self):
        self.settings("[web-access]\nblocking=0\n[web-filters]\nfilter0=1#2#127.0.0.10-20#0#\n"
                      "filter1=1#2#127.0.0.25#0#\n")
        page = refusal(SERVER_MESSAGE_PAGE)
        for n in range(2, 31):
            code, out, _ = curl(self.prog.proxy, "--interface", "127.0.0.%d" % n, self.url())
            if 10 <= n <= 20 or n == 25:
                self.assertEqual(out, page, n)
            else:
                self.assertIn(b"GET /echo HTTP/1.1", out, n)
        self.assertIn(" Filter violation from 127.0.0.25", self.prog.out.splitlines())

    def test_a_client_by_its_host_name(self):
        self.settings("[web-access]\nblocking=0\n[web-filters]\nfilter0=1#2#kids-pc#0#\n")
        code, out, _ = curl(self.prog.proxy, "--interface", "127.0.0.7", self.url())
        self.assertEqual(out, refusal(SERVER_MESSAGE_PAGE))
        code, out, _ = curl(self.prog.proxy, "--interface", "127.0.0.8", self.url())
        self.assertIn(b"GET /echo HTTP/1.1", out)

    @unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/packages.sh lists it)")
    def test_chromium_renders_the_refusal_pages(self):
        browser = Chromium(self.prog.proxy)
        try:
            self.settings("[web-access]\nblocking=1\n[allowed-sites]\nsite0=nothing.test\n"
                          "[Messages]\n1=This site is not on the list\n")
            self.assertIn("This site is not on the list", browser.dom(self.url(host="blocked.test")))
            shot = browser.screenshot(self.url(host="blocked.test"), "access_violation.png")
            self.assertGreater(os.path.getsize(shot), 1000)
            self.settings("[web-access]\nblocking=0\n[web-filters]\nfilter0=1#1#games#0#\n")
            self.assertIn("not allowed at this time", browser.dom(self.url("/games")))
            shot = browser.screenshot(self.url("/games"), "filter_violation.png")
            self.assertGreater(os.path.getsize(shot), 1000)
        finally:
            browser.close()


class FirstStartTest(unittest.TestCase):
    def start(self, words=None):
        port = unused_port()
        prog = Program("[options]\nlog=0\n[ProxyServices]\nweb=%d\n[web-access]\nblocking=2\nwordblock=1\n" % port,
                       hosts=HOSTS)
        prog.port = port
        if words is not None:
            with open(prog.path("profanity.txt"), "w") as f:
                f.write(words)
        prog.start()
        self.assertTrue(prog.wait_for_file("ps.ini", contains="word0="), prog.err)
        self.assertTrue(prog.wait_listening(port), prog.err)  # the HTTP proxy listens once start-up is through
        return prog

    def test_the_word_list_beside_the_program_is_imported_and_applies_at_once(self):
        origin = Origin()
        prog = self.start("gambling  first token only\n\n  betting\n")
        try:
            code, out, _ = curl("http://127.0.0.1:%d" % prog.port, "http://origin.test:%d/echo/gambling/x" % origin.port)
            self.assertEqual(out, refusal(violation_page("Access to this site is not allowed")))
            code, out, _ = curl("http://127.0.0.1:%d" % prog.port, "http://origin.test:%d/echo/first" % origin.port)
            self.assertIn(b"GET /echo/first", out)
        finally:
            self.assertEqual(prog.stop()[0], 0, prog.err)
            ini = prog.ini()
            prog.close()
            origin.close()
        self.assertIn("word0=gambling", ini)
        self.assertIn("word1=betting", ini)
        self.assertNotIn("word2=", ini)

    def test_without_one_the_shipped_list_is_imported(self):
        with open(os.path.join(BIN, "profanity.txt")) as f:
            shipped = [line.split()[0] for line in f if line.split()]
        prog = self.start()
        try:
            self.assertEqual(prog.stop()[0], 0, prog.err)
            ini = prog.ini()
        finally:
            prog.close()
        self.assertIn("word0=%s" % shipped[0], ini)
        self.assertIn("word%d=%s" % (len(shipped) - 1, shipped[-1]), ini)


@unittest.skipUnless(faketime_available(), "libfaketime is not installed (scripts/packages.sh lists it)")
class HoursTest(unittest.TestCase):
    def test_a_filter_between_hours_on_weekdays(self):
        origin = Origin()
        prog = ClockedProgram("2026-12-14 09:00:05", hosts=HOSTS, log=0,
                              extra_ini="[web-filters]\nfilter0=1#1#chat#1#9#17#0-1-1-1-1-1-0#\n").start()
        try:
            url = "http://origin.test:%d/chat" % origin.port
            cases = [("2026-12-14 09:00:05", True), ("2026-12-14 16:59:30", True), ("2026-12-14 17:00:01", False),
                     ("2026-12-14 08:59:30", False), ("2026-12-13 12:00:00", False), ("2026-12-19 10:00:00", False)]
            for when, refused in cases:
                prog.set_time(when)
                code, out, _ = curl(prog.proxy, url)
                self.assertEqual(out.startswith(b"HTTP/1.0 403"), refused, when)
        finally:
            self.assertEqual(prog.stop()[0], 0, prog.err)
            prog.close()
            origin.close()


if __name__ == "__main__":
    unittest.main()

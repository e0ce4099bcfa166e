"""Chromium headless through the proxy: a local page with pictures loads completely, and an
unknown host shows the "Cannot resolve" page behind its status line."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from httphelpers import Origin, ProxyProgram

CHROMIUM = shutil.which("chromium")


def dump_dom(proxy, url, profile):
    r = subprocess.run([CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--user-data-dir=" + profile, "--proxy-server=" + proxy,
                        "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=5000", "--dump-dom", url],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return r.stdout.decode("latin-1")


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/packages.sh lists it)")
class ChromiumTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.prog = ProxyProgram(hosts="127.0.0.1 localhost\n127.0.0.1 origin.test\n", log=0).start()
        cls.profile = tempfile.mkdtemp(prefix="qp-chromium-")

    @classmethod
    def tearDownClass(cls):
        code, _ = cls.prog.stop(signal.SIGTERM)
        cls.prog.close()
        cls.origin.close()
        shutil.rmtree(cls.profile, ignore_errors=True)
        assert code == 0, cls.prog.err

    def test_a_page_with_pictures_loads_completely(self):
        dom = dump_dom("http://127.0.0.1:%d" % self.prog.port, "http://origin.test:%d/page.html" % self.origin.port,
                       self.profile)
        self.assertIn('<img src="/img/0.gif">', dom)
        self.assertEqual(sorted(set(self.origin.images)), ["/img/%d.gif" % i for i in range(5)])

    def test_an_unknown_host_shows_the_cannot_resolve_page(self):
        dom = dump_dom("http://127.0.0.1:%d" % self.prog.port, "http://nosuch.test/", self.profile)
        self.assertIn("Cannot resolve nosuch.test", dom)
        self.assertIn("Quellport Message", dom)


if __name__ == "__main__":
    unittest.main()

"""Headless Chromium renders a listing page the gateway made from vsftpd's listing: names with
spaces, markup characters and bytes outside ASCII stay text, each is linked whole, and the
parent link is there. Chromium no longer fetches ftp:// itself, so curl fetches the page
through the proxy and Chromium renders what came; the screenshot is kept in the build's
artifacts (artifacts/ftp_listing.png)."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from ftphelpers import Vsftpd, temporary_files
from httphelpers import ProxyProgram
from qphelpers import BIN

CHROMIUM = shutil.which("chromium")
# /pub holds a Latin-1 name, so its page leaves the encoding to the browser; /utf8 is all UTF-8.
NAMES = {b"pub": [b"name with spaces.txt", b"<b>markup<b> & 'quotes' \"too\".txt", b"caf\xe9 latin-1.txt"],
         b"utf8": ["na\u00efve utf-8.txt".encode(), "\u65e5\u672c\u8a9e.txt".encode()]}


def chromium(profile, *args):
    r = subprocess.run([CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--user-data-dir=" + profile] + list(args),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
    return r.stdout.decode("utf-8", "replace")


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/packages.sh lists it)")
class ChromiumListing(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qp-ftproot-")
        os.makedirs(os.path.join(self.root.encode(), b"pub", b"sub folder"))
        for folder, names in NAMES.items():
            os.makedirs(os.path.join(self.root.encode(), folder), exist_ok=True)
            for name in names:
                with open(os.path.join(self.root.encode(), folder, name), "wb") as f:
                    f.write(b"x")
        for d, dirs, files in os.walk(self.root):
            os.chmod(d, 0o755)
        self.vs = Vsftpd(self.root)
        self.prog = ProxyProgram(log=0).start()
        self.profile = tempfile.mkdtemp(prefix="qp-chromium-")
        self.artifacts = os.path.abspath(os.path.join(BIN, "..", "artifacts"))
        os.makedirs(self.artifacts, exist_ok=True)

    def tearDown(self):
        self.assertTrue(self.prog.wait_fds_back())
        self.assertEqual(temporary_files(self.prog.home), [])
        code, _ = self.prog.stop(signal.SIGTERM)
        self.prog.close()
        self.vs.close()
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.profile, ignore_errors=True)
        self.assertEqual(code, 0, self.prog.err)

    def fetch_page(self, path, name):
        page = os.path.join(self.artifacts, name)
        r = subprocess.run(["curl", "-sS", "-x", self.prog.proxy, "-o", page, self.vs.url(path)],
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return page

    def links_of(self, page):
        """The page's links as the browser made them: [text, href] for each."""
        script = ("document.body.setAttribute('data-links', JSON.stringify(Array.from(document.links)"
                  ".map(a => [a.textContent, a.getAttribute('href')])));"
                  "document.body.setAttribute('data-bold', document.querySelectorAll('b').length);")
        probe = os.path.join(self.profile, "probe.html")
        with open(page, "rb") as f, open(probe, "wb") as out:
            out.write(f.read() + b"<script>" + script.encode() + b"</script>")
        return chromium(self.profile, "--dump-dom", "file://" + probe)

    def test_the_listing_page_renders_with_every_name_as_text_and_linked_whole(self):
        page = self.fetch_page("/pub", "ftp_listing.html")
        shot = os.path.join(self.artifacts, "ftp_listing.png")
        if os.path.exists(shot):
            os.remove(shot)
        chromium(self.profile, "--window-size=1100,700", "--screenshot=" + shot, "file://" + page)
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        dom = self.links_of(page)
        self.assertIn('data-bold="0"', dom)  # no name became markup
        self.assertIn("[&quot;Parent directory&quot;,&quot;/pub/..&quot;]", dom)
        self.assertIn("name with spaces.txt&quot;,&quot;/pub/name%20with%20spaces.txt", dom)
        self.assertIn("&lt;b&gt;markup&lt;b&gt; &amp; 'quotes' \\&quot;too\\&quot;.txt&quot;,"
                      "&quot;/pub/%3Cb%3Emarkup%3Cb%3E%20%26%20%27quotes%27%20%22too%22.txt", dom)
        self.assertIn("caf\u00e9 latin-1.txt&quot;,&quot;/pub/caf%E9%20latin-1.txt", dom)
        self.assertIn("sub folder&quot;,&quot;/pub/sub%20folder", dom)
        utf8 = self.links_of(self.fetch_page("/utf8/", "ftp_listing_utf8.html"))
        self.assertIn("na\u00efve utf-8.txt&quot;,&quot;/utf8/na%C3%AFve%20utf-8.txt", utf8)
        self.assertIn("\u65e5\u672c\u8a9e.txt&quot;,&quot;/utf8/%E6%97%A5%E6%9C%AC%E8%AA%9E.txt", utf8)

if __name__ == "__main__":
    unittest.main()

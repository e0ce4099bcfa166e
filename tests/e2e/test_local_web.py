"""The local web server with real clients: Chromium renders a page with its style sheet, script
and pictures completely (a screenshot in the build's artifacts); curl gets folders, default
pages, escapes and the .htm and .html fallbacks, "Cannot find web page" behind 404, and no
path, "..", escaped or not, or link, leads outside the web root."""
import os
import signal
import struct
import unittest
import zlib

from accesshelpers import CHROMIUM, Chromium, curl
from httphelpers import ProxyProgram

GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00"
       b"\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


def png(width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PAGE = b"""<!DOCTYPE html>
<html><head><title>Office</title><link rel="stylesheet" href="style.css"><script src="js/app.js"></script></head>
<body><h1 id="title">Office intranet</h1>
<img id="logo" src="images/logo.png" alt="logo"> <img id="dot" src="dot.gif" alt="dot">
<p id="result">script did not run</p></body></html>
"""
STYLE = b"body { background: #eef; font-family: sans-serif; } #title { color: rgb(200, 0, 0); } img { border: 2px solid #333; }"
SCRIPT = b"""window.addEventListener('load', function () {
  var title = getComputedStyle(document.getElementById('title')).color;
  var logo = document.getElementById('logo').naturalWidth, dot = document.getElementById('dot').naturalWidth;
  document.getElementById('result').textContent = 'script ran; title ' + title + '; logo ' + logo + '; dot ' + dot;
});
"""


class LocalWebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prog = ProxyProgram(log=0)
        root = cls.prog.path("site")
        outside = cls.prog.path("private")
        for folder in ("images", "js", "docs", "private"):
            os.makedirs(os.path.join(root if folder != "private" else cls.prog.home, folder), exist_ok=True)
        files = {"index.htm": PAGE, "style.css": STYLE, "js/app.js": SCRIPT, "images/logo.png": png(16, 16, (0, 90, 200)),
                 "dot.gif": GIF, "docs/index.htm": b"<p>docs</p>", "about.html": b"<p>about</p>",
                 "price list.htm": b"<p>prices</p>", "contact.htm": b"<p>contact</p>", "notes.txt": b"plain notes"}
        for name, data in files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        with open(os.path.join(outside, "secret.txt"), "wb") as f:
            f.write(b"secret")
        os.symlink(os.path.join(outside, "secret.txt"), os.path.join(root, "leak.txt"))
        os.symlink(outside, os.path.join(root, "private"))
        with open(cls.prog.path("ps.ini"), "a") as f:
            f.write("[webserver]\nuse=1\nfolder=%s\n" % root)
        cls.prog.start()

    @classmethod
    def tearDownClass(cls):
        code, _ = cls.prog.stop(signal.SIGTERM)
        cls.prog.close()
        assert code == 0, cls.prog.err

    def tearDown(self):
        self.assertTrue(self.prog.wait_sessions_closed(), "sessions or descriptors left open")

    def get(self, path, *args):
        return curl(self.prog.proxy, *args, "http://localhost" + path)

    def test_pages_folders_escapes_and_fallbacks(self):
        cases = [("/", PAGE, "text/html"), ("/docs", b"<p>docs</p>", "text/html"), ("/docs/", b"<p>docs</p>", "text/html"),
                 ("/price%20list.htm", b"<p>prices</p>", "text/html"), ("/contact", b"<p>contact</p>", "text/html"),
                 ("/contact.asp?id=3", b"<p>contact</p>", "text/html"), ("/about", b"<p>about</p>", "text/html"),
                 ("/style.css", STYLE, "text/css"), ("/js/app.js", SCRIPT, "application/javascript"),
                 ("/dot.gif", GIF, "image/gif"), ("/notes.txt", b"plain notes", "text/plain")]
        for path, body, kind in cases:
            code, out, err = self.get(path)
            self.assertEqual(code, 0, err)
            head, _, got = out.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), path)
            self.assertIn(("Content-Type: %s" % kind).encode(), head.split(b"\r\n"), path)
            self.assertEqual(got, body, path)

    def test_nothing_outside_the_web_root_and_cannot_find_web_page_behind_404(self):
        for path in ("/../private/secret.txt", "/%2e%2e/private/secret.txt", "/docs/..%2f..%2fprivate%2fsecret.txt",
                     "/leak.txt", "/private/secret.txt", "/notes.txt%00.htm", "/missing"):
            code, out, _ = self.get(path, "--path-as-is")
            self.assertTrue(out.startswith(b"HTTP/1.0 404 Not Found\r\n"), (path, out[:80]))
            self.assertIn(b"Cannot find web page", out)
            self.assertNotIn(b"secret", out.split(b"\r\n\r\n", 1)[1].replace(b"Cannot", b""))
        code, out, _ = self.get("/docs/")
        self.assertIn(b"<p>docs</p>", out)

    @unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/packages.sh lists it)")
    def test_chromium_renders_a_page_with_its_style_sheet_script_and_pictures(self):
        browser = Chromium(self.prog.proxy)
        try:
            dom = browser.dom("http://localhost/")
            self.assertIn("script ran; title rgb(200, 0, 0); logo 16; dot 1", dom)
            shot = browser.screenshot("http://localhost/", "local_web_page.png")
            self.assertGreater(os.path.getsize(shot), 1000)
        finally:
            browser.close()


if __name__ == "__main__":
    unittest.main()

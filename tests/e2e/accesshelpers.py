"""Shared by the access, local web server and connection log end-to-end tests: the pages the
proxy sends for refusals, curl and headless Chromium through the proxy, and a program whose
clock is set from a file (libfaketime), so hours and weekdays can be chosen while it runs."""
import os
import shutil
import subprocess
import tempfile

from qphelpers import BIN
from httphelpers import ProxyProgram

CHROMIUM = shutil.which("chromium")
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
ARTIFACTS = os.path.normpath(os.path.join(BIN, os.pardir, "artifacts"))


def page_header(code, reason, length):
    return ("HTTP/1.0 %d %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (code, reason, length)).encode()


def violation_page(text):
    return ("<html>\r\n\r\n<head>\r\n<meta http-equiv=\"Content-Type\"\r\n"
            "content=\"text/html; charset=iso-8859-1\">\r\n"
            "<meta name=\"GENERATOR\" content=\"Microsoft FrontPage 2.1\">\r\n"
            "<title>Access Violation</title>\r\n</head>\r\n\r\n"
            "<body leftmargin=\"20\" bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000FF\">\r\n"
            "<p><font color=\"#000000\" size=\"4\" >\r\n"
            "<hr><div>%s</div><hr></font><font color=\"#000000\" size=\"6\"\r\n"
            "> </font><br>\r\n</p>\r\n" % text).encode()


SERVER_MESSAGE_PAGE = (
    "<html>\r\n\r\n<head>\r\n<meta http-equiv=\"Content-Type\"\r\n"
    "content=\"text/html; charset=iso-8859-1\">\r\n"
    "<meta name=\"GENERATOR\" content=\"Microsoft FrontPage 2.1\">\r\n"
    "<title>Server Message</title>\r\n</head>\r\n\r\n"
    "<body leftmargin=\"15\" bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#000000\">\r\n"
    "<p><font color=\"#000000\" size=\"4\" >\r\n"
    "Quellport <br><br>Access to the requested site is not allowed at this time.<br><br>"
    "Please contact your system administrator for further details.</font><font color=\"#000000\" size=\"6\"\r\n"
    "> </font><br>\r\n</p>\r\n<p align=\"left\"><font size=\"4\" color=\"#000000\">\r\n </body>\r\n</html>\r\n").encode()


def refusal(page):
    return page_header(403, "Forbidden", len(page)) + page


def curl(proxy, *args, timeout=30):
    """curl at its default settings through the proxy: (exit code, everything received, stderr)."""
    r = subprocess.run(["curl", "-s", "--max-time", str(timeout), "-x", proxy, "-i"] + list(args),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 10)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


class Chromium:
    """Headless Chromium through the proxy, with a profile of its own."""

    def __init__(self, proxy):
        self.proxy = proxy
        self.profile = tempfile.mkdtemp(prefix="qp-chromium-")

    def _run(self, url, *extra):
        r = subprocess.run([CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--user-data-dir=" + self.profile, "--proxy-server=" + self.proxy,
                            "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=5000"] + list(extra) + [url],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
        return r

    def dom(self, url):
        return self._run(url, "--dump-dom").stdout.decode("latin-1")

    def screenshot(self, url, name):
        """Renders the page into the build's artifacts folder; returns the picture's path."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        if os.path.exists(path):
            os.remove(path)
        self._run(url, "--screenshot=" + path, "--window-size=900,600", "--hide-scrollbars")
        return path

    def close(self):
        shutil.rmtree(self.profile, ignore_errors=True)


class ClockedProgram(ProxyProgram):
    """The program with its wall clock read from a file (libfaketime): set_time() moves it while
    the program runs; its monotonic clock, and so its timers, stay real."""

    def __init__(self, when, **kw):
        super().__init__(**kw)
        self.clock_file = self.path("faketime.rc")
        self.set_time(when)
        # Behind the real clock, fontconfig takes the machine's font caches for stale and writes
        # them all again, and every Qt program started after it (the other tests' included) then
        # scans the fonts once more before it listens: this one keeps a cache of its own, of one
        # font folder.
        self.font_cache = tempfile.mkdtemp(prefix="qp-fonts-")
        fonts_conf = os.path.join(self.font_cache, "fonts.conf")
        with open(fonts_conf, "w") as f:
            f.write('<?xml version="1.0"?>\n<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir>'
                    "<cachedir>%s</cachedir></fontconfig>\n" % self.font_cache)
        self.env.update(LD_PRELOAD=FAKETIME_LIB, FAKETIME_TIMESTAMP_FILE=self.clock_file, FAKETIME_NO_CACHE="1",
                        FAKETIME_DONT_FAKE_MONOTONIC="1", LC_ALL="C", FONTCONFIG_FILE=fonts_conf,
                        # libfaketime comes before the sanitizer's runtime in the preload order.
                        ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")

    def close(self):
        super().close()
        shutil.rmtree(self.font_cache, ignore_errors=True)

    def set_time(self, when):
        """`when`: "2026-12-14 09:30:00", the clock runs on from there."""
        with open(self.clock_file + ".new", "w") as f:
            f.write("@%s\n" % when)
        os.replace(self.clock_file + ".new", self.clock_file)


def faketime_available():
    return os.path.exists(FAKETIME_LIB)

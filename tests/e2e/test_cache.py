"""The web cache against real clients and an nginx origin: curl, wget and Python requests store
and hit; the freshness policies revalidate with If-Modified-Since (304 serves the copy byte for
byte, 200 replaces it); headless Chromium loads twenty pictures twice, the second time from the
cache; several clients fetch one large picture while another replaces it; the trim with
"size" 1."""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from cachehelpers import NGINX, Nginx, png
from httphelpers import ProxyProgram

CHROMIUM = shutil.which("chromium")
HOSTS = "127.0.0.1 localhost\n127.0.0.1 origin.test\n"


def curl(proxy, url, *extra):
    r = subprocess.run(["curl", "-s", "-f", "-x", proxy] + list(extra) + [url], stdout=subprocess.PIPE, timeout=60)
    if r.returncode != 0:
        raise AssertionError("curl %s failed with %d" % (url, r.returncode))
    return r.stdout


def raw_get(port, url, read_delay=0.0, block=65536):
    """One GET through the proxy on a plain socket, read to the close, `read_delay` seconds
    between reads: the whole reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        s.sendall(("GET %s HTTP/1.0\r\nHost: origin.test\r\n\r\n" % url).encode())
        got = bytearray()
        while True:
            data = s.recv(block)
            if not data:
                return bytes(got)
            got += data
            if read_delay:
                time.sleep(read_delay)


def kept_alive_replies(f, count):
    """`count` replies read from one connection: (status line, body) each, a 304's without one."""
    replies = []
    for _ in range(count):
        status = f.readline()
        length = 0
        for line in iter(f.readline, b"\r\n"):
            name, _, value = line.partition(b":")
            if name.lower() == b"content-length":
                length = int(value)
        replies.append((status, f.read(length) if b" 304 " not in status else b""))
    return replies


def body_of(response):
    return response.split(b"\r\n\r\n", 1)[1]


@unittest.skipUnless(NGINX, "nginx is not installed (scripts/packages.sh lists nginx-light)")
class CacheCase(unittest.TestCase):
    """The program with [caching] `caching` against a fresh nginx, for each test."""
    caching = "usecache=1\n"

    def setUp(self):
        self.origin = Nginx()
        self.prog = ProxyProgram("[caching]\n" + self.caching, hosts=HOSTS, log=0)
        self.prog.env["TZ"] = "UTC"
        self.prog.start()
        self.proxy = self.prog.proxy

    def tearDown(self):
        code, _ = self.prog.stop(signal.SIGTERM)
        self.prog.close()
        self.origin.close()
        self.assertEqual(code, 0, self.prog.err)

    def url(self, path):
        return "http://origin.test:%d%s" % (self.origin.port, path)

    def copy(self, path):
        return self.prog.path("cache root", "origin.test:%d%s" % (self.origin.port, path))

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def index(self):
        try:
            return self.read(self.prog.path("cache root", "site.qsl")).decode()
        except FileNotFoundError:
            return ""

    def sum(self):
        m = re.search(r"^sum=(\d+)", self.prog.ini(), re.M)
        return int(m.group(1)) if m else 0

    def set_caching(self, key, value):
        """Changes one key of [caching] in the running program's ps.ini (read at each use)."""
        path = self.prog.path("ps.ini")
        text = self.prog.ini()
        text, n = re.subn(r"^%s=.*$" % key, "%s=%s" % (key, value), text, flags=re.M)
        if not n:
            text = text.replace("[caching]\n", "[caching]\n%s=%s\n" % (key, value))
        with open(path + ".edit", "w") as f:
            f.write(text)
        os.replace(path + ".edit", path)

    def wait_index_lines(self, n, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.index().count("\n") < n:
            time.sleep(0.02)
        return self.index().count("\n")



class StoreAndHitTest(CacheCase):
    def test_curl_stores_the_copy_and_wget_and_requests_get_it_without_the_origin(self):
        picture = png(40, 30, 1)
        self.origin.put("img/a.png", picture)
        self.assertEqual(curl(self.proxy, self.url("/img/a.png")), picture)
        self.assertEqual(self.wait_index_lines(1), 1)
        copy = self.read(self.copy("/img/a.png"))
        self.assertTrue(copy.startswith(b"HTTP/1.1 200 OK\r\n"), copy[:40])
        self.assertIn(b"\r\nLast-Modified: ", copy)
        self.assertEqual(body_of(copy), picture)
        self.assertEqual(self.index(), "%s\t%d\n" % (self.copy("/img/a.png"), len(copy)))
        self.assertEqual(self.sum(), len(copy))

        self.assertEqual(curl(self.proxy, self.url("/img/a.png")), picture)
        env = dict(os.environ, http_proxy=self.proxy)
        r = subprocess.run(["wget", "-q", "-O", "-", self.url("/img/a.png")], stdout=subprocess.PIPE, env=env,
                           timeout=30)
        self.assertEqual(r.stdout, picture)
        import requests
        got = requests.get(self.url("/img/a.png"), proxies={"http": self.proxy}, timeout=30)
        self.assertEqual(got.content, picture)
        self.assertEqual(len(self.origin.requests("/img/a.png")), 1, self.origin.requests())
        self.assertEqual(self.index().count("\n"), 1)


class PolicyTest(CacheCase):
    caching = "usecache=1\ntype=1\nexpire=2\n"

    def test_old_copies_are_revalidated_a_304_serves_the_copy_and_a_200_replaces_it(self):
        picture = png(50, 20, 2)
        self.origin.put("p.png", picture, mtime=time.time() - 7 * 86400)
        curl(self.proxy, self.url("/p.png"))
        self.wait_index_lines(1)
        stored = self.read(self.copy("/p.png"))
        # Yesterday's copy is young enough: the origin is not asked.
        day = 86400
        os.utime(self.copy("/p.png"), (time.time() - day, time.time() - day))
        self.assertEqual(curl(self.proxy, self.url("/p.png")), picture)
        self.assertEqual(len(self.origin.requests("/p.png")), 1)
        # Three days old: revalidated, and nginx's 304 brings the stored copy, byte for byte.
        os.utime(self.copy("/p.png"), (time.time() - 3 * day, time.time() - 3 * day))
        got = subprocess.run(["curl", "-s", "-i", "-x", self.proxy, self.url("/p.png")], stdout=subprocess.PIPE,
                             timeout=30).stdout
        self.assertEqual(got, stored)
        self.assertEqual([r[2] for r in self.origin.requests("/p.png")], [200, 304])
        self.assertEqual(self.read(self.copy("/p.png")), stored)

        # Always check: a newer file on the origin comes back with 200 and replaces the copy.
        self.set_caching("type", "2")
        newer = png(50, 21, 3)
        self.origin.put("p.png", newer, mtime=time.time() + 60)
        self.assertEqual(curl(self.proxy, self.url("/p.png")), newer)
        self.assertEqual(self.wait_index_lines(2), 2)
        self.assertEqual(body_of(self.read(self.copy("/p.png"))), newer)
        self.assertEqual([r[2] for r in self.origin.requests("/p.png")], [200, 304, 200])
        # And the copy is what a 304 now serves.
        self.origin.put("p.png", newer, mtime=time.time() - 60)
        self.assertEqual(curl(self.proxy, self.url("/p.png")), newer)
        self.assertEqual([r[2] for r in self.origin.requests("/p.png")], [200, 304, 200, 304])


class KeptAliveTest(CacheCase):
    caching = "usecache=1\ntype=1\nexpire=2\n"

    def test_what_follows_a_picture_on_one_connection_never_becomes_its_copy(self):
        pictures = {name: png(30 + i, 20, 10 + i) for i, name in enumerate(("a.png", "c.png", "r.png"))}
        for name, data in pictures.items():
            self.origin.put(name, data, mtime=time.time() - 7 * 86400)
        page = b"<html><body>not a picture</body></html>"
        self.origin.put("page.html", page)
        curl(self.proxy, self.url("/a.png"))
        curl(self.proxy, self.url("/r.png"))
        self.wait_index_lines(2)
        old = time.time() - 3 * 86400
        os.utime(self.copy("/r.png"), (old, old))  # old enough to be revalidated (nginx: 304)
        later = "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"
        cases = [  # the picture's request between two of the page, its status and its body
            ("a copy served", "/a.png", "", b"200", pictures["a.png"]),
            ("a picture the origin lacks", "/missing.png", "", b"404", None),
            ("the browser's own conditional request", "/c.png", later, b"304", b""),
            ("a copy revalidated with a 304", "/r.png", "", b"200", pictures["r.png"]),
        ]
        for name, path, extra, status, body in cases:
            block = "".join("GET %s HTTP/1.1\r\nHost: origin.test\r\n%s\r\n" % (self.url(p), more)
                            for p, more in (("/page.html", ""), (path, extra), ("/page.html", "")))
            with socket.create_connection(("127.0.0.1", self.prog.port), timeout=30) as s:
                s.sendall(block.encode())
                replies = kept_alive_replies(s.makefile("rb"), 3)
            self.assertEqual([r[1] for r in (replies[0], replies[2])], [page, page], name)
            self.assertIn(b" " + status + b" ", replies[1][0], name)
            if body is not None:
                self.assertEqual(replies[1][1], body, name)
        # Each picture's copy is that picture or none; the text page is nobody's copy.
        for name, data in pictures.items():
            if os.path.exists(self.copy("/" + name)):
                self.assertEqual(body_of(self.read(self.copy("/" + name))), data, name)
            self.assertEqual(curl(self.proxy, self.url("/" + name)), data, name)
        self.assertFalse(os.path.exists(self.copy("/missing.png")))
        for line in self.index().splitlines():
            self.assertNotIn(page, self.read(line.split("\t")[0]), line)


class ConcurrentTest(CacheCase):
    caching = "usecache=1\ntype=2\n"

    def test_clients_reading_a_copy_get_it_whole_while_another_replaces_it(self):
        big_a = png(700, 400, 4)   # about 840 KB each
        big_b = png(700, 400, 5)
        self.origin.put("big.png", big_a, mtime=time.time() - 3600)
        curl(self.proxy, self.url("/big.png"))
        self.wait_index_lines(1)
        results = {}

        def fetch(name, delay):
            results[name] = raw_get(self.prog.port, self.url("/big.png"), read_delay=delay, block=8192)

        # Six slow readers: each revalidation gets 304 and the copy of A is being sent to them.
        slow = [threading.Thread(target=fetch, args=("slow%d" % i, 0.005)) for i in range(6)]
        for t in slow:
            t.start()
        deadline = time.monotonic() + 10
        while len(self.origin.requests("/big.png")) < 7 and time.monotonic() < deadline:
            time.sleep(0.02)
        # Meanwhile the picture changes and another client's revalidation stores B.
        self.origin.put("big.png", big_b, mtime=time.time() + 60)
        fast = [threading.Thread(target=fetch, args=("fast%d" % i, 0)) for i in range(3)]
        for t in fast:
            t.start()
        for t in fast:
            t.join(60)
        # The copy was replaced while the slow readers were still reading theirs.
        self.assertTrue(any(t.is_alive() for t in slow), "the slow readers had finished already")
        for t in slow:
            t.join(60)
        statuses = [r[2] for r in self.origin.requests("/big.png")]
        self.assertEqual(statuses[:7], [200] + [304] * 6, statuses)
        for name, got in results.items():
            body = body_of(got)
            self.assertIn(hashlib.sha256(body).hexdigest(),
                          (hashlib.sha256(big_a).hexdigest(), hashlib.sha256(big_b).hexdigest()), name)
            if name.startswith("slow"):
                self.assertEqual(body, big_a, name)
        self.assertEqual(len(results), 9)
        copy = self.read(self.copy("/big.png"))
        self.assertEqual(body_of(copy), big_b)
        length = int(re.search(rb"Content-Length: (\d+)", copy).group(1))
        self.assertEqual(len(copy), copy.index(b"\r\n\r\n") + 4 + length)


class TrimTest(CacheCase):
    caching = "usecache=1\nsize=1\n"

    def test_size_1_keeps_the_total_under_950000_oldest_first(self):
        names = ["/t/%02d.png" % i for i in range(24)]
        for i, name in enumerate(names):
            self.origin.put(name[1:], png(100, 200, i))  # about 60 KB
        for i, name in enumerate(names):
            curl(self.proxy, self.url(name))
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.copy(name) not in self.index():
                time.sleep(0.01)
            self.assertLess(self.sum(), 950000, i)
            listed = 0
            for line in self.index().splitlines():
                path, count = line.split("\t")
                self.assertTrue(os.path.exists(path), path)
                listed += int(count)
            self.assertEqual(listed, self.sum(), i)
        remaining = [line.split("\t")[0] for line in self.index().splitlines()]
        self.assertLess(len(remaining), len(names))
        self.assertEqual(remaining, [self.copy(n) for n in names[len(names) - len(remaining):]])
        self.assertFalse(os.path.exists(self.copy(names[0])))


@unittest.skipUnless(CHROMIUM and NGINX, "chromium and nginx are needed (scripts/packages.sh lists them)")
class ChromiumCacheTest(CacheCase):
    def load(self, page):
        profile = tempfile.mkdtemp(prefix="qp-chromium-")
        try:
            r = subprocess.run([CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--user-data-dir=" + profile, "--proxy-server=" + self.proxy,
                                "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=10000", "--dump-dom",
                                self.url(page)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
            return r.stdout.decode("latin-1")
        finally:
            shutil.rmtree(profile, ignore_errors=True)

    def test_twenty_pictures_load_twice_the_second_time_from_the_cache(self):
        pictures = {"/pics/%d.png" % i: png(20 + i, 10 + i, 10 + i) for i in range(20)}
        for name, data in pictures.items():
            self.origin.put(name[1:], data)
        tags = "".join('<img src="%s">' % name for name in pictures)
        script = ("<script>window.onload=function(){var n=0;for(const i of document.images)"
                  "if(i.complete&&i.naturalWidth>0)n++;document.body.setAttribute('data-decoded',n);}</script>")
        self.origin.put("page.html", ("<html><body>%s%s</body></html>" % (tags, script)).encode())
        for load in (1, 2):
            dom = self.load("/page.html")
            self.assertIn('data-decoded="20"', dom, "load %d: %s" % (load, dom[-300:]))
        for name, data in pictures.items():
            self.assertEqual(len(self.origin.requests(name)), 1, name)
            self.assertEqual(hashlib.sha256(body_of(self.read(self.copy(name)))).hexdigest(),
                             hashlib.sha256(data).hexdigest(), name)
        self.assertEqual(len(self.origin.requests("/page.html")), 2)
        self.assertGreaterEqual(self.prog.out.count(" Cache hit"), 20)


if __name__ == "__main__":
    unittest.main()

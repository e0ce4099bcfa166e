"""An nginx origin for the cache's tests: a folder of files it serves with Last-Modified, an
access log the tests count, and `if_modified_since before` (the proxy's conditional requests
carry its copy's write time, not the file's). Pictures are real PNG files, each different."""
import os
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

from qphelpers import unused_port

NGINX = shutil.which("nginx")


def png(width, height, seed):
    """A valid PNG of `width` x `height` whose pixels depend on `seed`."""
    rows = b"".join(b"\x00" + bytes(((x * 7 + y * 3 + seed * 31) & 0xFF) for x in range(width * 3))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))


class Nginx:
    def __init__(self, address="127.0.0.1"):
        self.folder = tempfile.mkdtemp(prefix="qp-nginx-")
        os.chmod(self.folder, 0o755)  # its workers read the files as another user
        self.root = os.path.join(self.folder, "www")
        os.makedirs(self.root)
        os.chmod(self.root, 0o755)
        self.port = unused_port()
        self.log = os.path.join(self.folder, "access.log")
        conf = os.path.join(self.folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; worker_processes 1; pid %(d)s/nginx.pid; error_log %(d)s/error.log;
events { worker_connections 512; }
http { access_log %(d)s/access.log; if_modified_since before; types { image/png png; image/gif gif; text/html html; }
  client_body_temp_path %(d)s/t1; proxy_temp_path %(d)s/t2; fastcgi_temp_path %(d)s/t3;
  uwsgi_temp_path %(d)s/t4; scgi_temp_path %(d)s/t5;
  server { listen %(a)s:%(p)d; root %(r)s; } }
""" % {"d": self.folder, "a": address, "p": self.port, "r": self.root})
        self.proc = subprocess.Popen([NGINX, "-c", conf, "-p", self.folder], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.folder, "nginx.pid")):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("nginx did not start")
            time.sleep(0.02)

    def put(self, name, data, mtime=None):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.chmod(path + ".new", 0o644)
        os.replace(path + ".new", path)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def requests(self, path=None):
        """Requests in the access log (for `path`), as (method, path, status) tuples."""
        time.sleep(0.05)  # nginx writes its log line after the response
        try:
            with open(self.log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            request = line.split('"')[1].split()
            status = line.split('"')[2].split()[0]
            if path is None or request[1] == path:
                out.append((request[0], request[1], int(status)))
        return out

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.folder, ignore_errors=True)

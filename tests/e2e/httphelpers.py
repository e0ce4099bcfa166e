"""Local partners for the HTTP proxy's end-to-end tests: origin servers on 127.0.0.1, the
program started with its web port free, and the checks that nothing was left behind."""
import hashlib
import http.server
import os
import subprocess
import re
import socket
import socketserver
import threading
import time

from qphelpers import Program, unused_port as free_port


# The Via line the proxy adds before the empty line of each request it forwards: the version of
# the request as received and this run's pseudonym.
OWN_VIA = re.compile(rb"Via: (1\.[01]) quellport-[0-9a-f]{8}\r?\n")


def without_own_via(head):
    """A forwarded head without the proxy's Via line, checked to be there once, last, and to give
    the version the request line has; AssertionError otherwise."""
    found = list(OWN_VIA.finditer(head))
    if len(found) != 1 or head[found[0].end():] not in (b"\r\n", b"\n"):
        raise AssertionError("not one Via line of the proxy's before the end: %r" % head)
    version = head.split(b"\n", 1)[0].rstrip(b"\r").rsplit(b"/", 1)[-1]
    if found[0].group(1) != version:
        raise AssertionError("Via names %r, the request %r" % (found[0].group(1), version))
    return head[:found[0].start()] + head[found[0].end():]


def stream_bytes(seed, length, block=1 << 20):
    """Deterministic bytes of any length, block by block (never all in memory)."""
    counter = 0
    sent = 0
    while sent < length:
        h = hashlib.sha256(("%s:%d" % (seed, counter)).encode()).digest()
        chunk = (h * (block // len(h) + 1))[: min(block, length - sent)]
        # Vary the blocks so that a lost or repeated block changes the digest.
        chunk = bytes([counter & 0xFF]) + chunk[1:]
        yield chunk
        sent += len(chunk)
        counter += 1


def digest_of(seed, length):
    h = hashlib.sha256()
    for chunk in stream_bytes(seed, length):
        h.update(chunk)
    return h.hexdigest()


class OriginHandler(http.server.BaseHTTPRequestHandler):
    """/bytes/N: N deterministic bytes; /echo: the request's headers and body as received;
    POST /digest: the body's sha256; /page.html: a page with pictures."""
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def _headers_text(self):
        return "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items())

    def do_GET(self):
        if self.path.startswith("/bytes/"):
            n = int(self.path.split("/")[2])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for chunk in stream_bytes(self.path, n):
                self.wfile.write(chunk)
        elif self.path.startswith("/echo"):
            body = (self.requestline + "\r\n" + self._headers_text()).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/page.html":
            body = b"<html><body>" + b"".join(b'<img src="/img/%d.gif">' % i for i in range(5)) + b"</body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path.startswith("/img/"):
            body = b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"
            self.server.images.append(self.path)
            self.send_response(200)
            self.send_header("Content-Type", "image/gif")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_error(404)

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "1234")
        self.send_header("X-Head", "yes")
        self.end_headers()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        left = n
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        body = ("%s %d\r\n%s" % (h.hexdigest(), n - left, self._headers_text())).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class KeepAliveHandler(OriginHandler):
    """The same answers on connections kept open between requests."""
    protocol_version = "HTTP/1.1"


class Origin(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address="127.0.0.1", keep_alive=False):
        super().__init__((address, 0), KeepAliveHandler if keep_alive else OriginHandler)
        self.images = []
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def handle_error(self, request, client_address):
        pass  # a connection the proxy cut off (another host was asked for) is expected

    def close(self):
        self.shutdown()
        self.server_close()


class ProxyProgram(Program):
    """The program with its web port on a free port and the trace on, `address` its machine
    address."""

    def __init__(self, extra_ini="", hosts="127.0.0.1 localhost\n", log=1, address="127.0.0.1", **kw):
        self.port = free_port()
        self.address = address
        ini = "[main]\nstarted=1\n[options]\nlog=%d\n[ProxyServices]\nweb=%d\n%s" % (log, self.port, extra_ini)
        super().__init__(ini, hosts=hosts, addresses=address, **kw)

    def start(self):
        super().start()
        if not self.wait_listening(self.port):
            ended = self.proc.poll() is not None
            raise RuntimeError(("program ended: " + self.ended_output()) if ended else
                               ("program does not listen on %d: %s" % (self.port, self.err)))
        # One request through a name starts the resolver (which keeps a descriptor of its own
        # from then on); the descriptor count is taken once that request is over.
        with socket.create_connection((self.address, self.port), timeout=5) as s:
            s.sendall(b"GET http://localhost:9/ HTTP/1.0\r\n\r\n")
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass
        previous, stable = -1, 0
        while stable < 10:
            n = self.fd_count()
            stable = stable + 1 if n == previous else 0
            previous = n
            time.sleep(0.02)
        self.base_fds = previous
        return self

    @property
    def proxy(self):
        return "http://%s:%d" % (self.address, self.port)

    def fd_count(self):
        """The program's open sockets (its other descriptors come and go with threads and
        watchers of other parts)."""
        count = 0
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd)).startswith("socket:"):
                    count += 1
            except OSError:
                pass
        return count

    def trace(self):
        try:
            with open(self.path("event log", "events.txt"), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def socket_total(self):
        """The open socket count of the last "Got socket"/"Closed socket" trace line."""
        totals = re.findall(r"(?:Got|Closed) socket -?\d+ total (-?\d+)", self.trace())
        return int(totals[-1]) if totals else 0

    def accepted(self):
        return len(re.findall(r": accepting \d+\r\n", self.trace()))

    def shutdowns(self):
        return len(re.findall(r": Closed socket \d+ total -?\d+\r\n[^\n]*closed \d+ tcp\r\n", self.trace()))

    def wait_sessions_closed(self, timeout=10.0):
        """Every browser connection and every server connection was closed again: the program
        holds no more descriptors than when it had just started (a session holds its browser's
        socket until it is closed)."""
        return self.wait_fds_back(timeout)

    def wait_fds_back(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.fd_count() <= self.base_fds:
                return True
            time.sleep(0.02)
        return False


class Tinyproxy:
    """Debian's tinyproxy on 127.0.0.1, in the foreground, with its files in a folder of its own;
    `upstream` ("host:port") is a proxy it forwards everything to."""

    def __init__(self, folder, upstream=None):
        self.port = free_port()
        self.conf = os.path.join(folder, "tinyproxy.conf")
        with open(self.conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 100\n"
                    "LogFile \"%s\"\nLogLevel Error\n"
                    % (self.port, os.path.join(folder, "tinyproxy.log")))
            if upstream:
                f.write("Upstream http %s\n" % upstream)
            if os.getuid() == 0:
                f.write("User nobody\nGroup nogroup\n")
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("tinyproxy did not start")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class RecordingOrigin:
    """An HTTP/1.1 server on 127.0.0.1 that records every request it reads (its connection, the
    head as received and the body) and answers each with "<name> <method> <path> <body bytes>",
    framed by Content-Length, on connections kept open between requests. It reads requests the
    way a web server does: a head up to its empty line, then a body by Content-Length or by
    chunked coding, so what it records is exactly what the proxy put on the connection."""

    def __init__(self, name):
        self.name = name
        self.requests = []  # (connection number, head, body)
        self.connections = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(50)
        self.port = self.listener.getsockname()[1]
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    @staticmethod
    def _read_head(f):
        head = b""
        while True:
            line = f.readline(65537)
            if not line:
                return None
            head += line
            if line in (b"\r\n", b"\n") and head != line:
                return head
            if line in (b"\r\n", b"\n"):
                head = b""  # an empty line before a request

    @staticmethod
    def _read_body(f, head):
        fields = {}
        for line in head.split(b"\n")[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip()
        if b"chunked" in fields.get(b"transfer-encoding", b"").lower():
            body = b""
            while True:
                size = int(f.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while f.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += f.read(size)
                f.readline()
        return f.read(int(fields.get(b"content-length", b"0") or 0))

    def _serve(self, conn, number):
        f = conn.makefile("rb")
        try:
            while True:
                head = self._read_head(f)
                if head is None:
                    return
                body = self._read_body(f, head)
                with self.lock:
                    self.requests.append((number, head, body))
                method, path = head.split(b" ")[:2]
                answer = b"%s %s %s %d" % (self.name.encode(), method, path, len(body))
                close = head.split(b"\r\n")[0].endswith(b"HTTP/1.0") or b"connection: close" in head.lower()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s"
                             % (len(answer), b"Connection: close\r\n" if close else b"",
                                b"" if method == b"HEAD" else answer))
                if close:
                    return
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    def heads(self):
        with self.lock:
            return [r[1] for r in self.requests]

    def close(self):
        self.closing = True
        self.listener.close()


class CountingServer:
    """Takes connections, reads what comes, counts each read as a request and closes without
    a word: a server that drops every request."""

    def __init__(self):
        self.count = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(50)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            try:
                conn.settimeout(5)
                if conn.recv(65536):
                    self.count += 1
            except OSError:
                pass
            conn.close()

    def close(self):
        self.listener.close()


class TlsOrigin:
    """A TLS server on 127.0.0.1 with a self-signed certificate made by openssl now; it answers
    every request with "secure <path>" and echoes nothing else (on connections kept open between
    requests when keep_alive is set)."""

    def __init__(self, folder, keep_alive=False):
        import ssl
        key = os.path.join(folder, "key.pem")
        cert = os.path.join(folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1" if keep_alive else "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.startswith("/bytes/"):
                    n = int(self.path.split("/")[2])
                    self.send_response(200)
                    self.send_header("Content-Length", str(n))
                    self.end_headers()
                    for chunk in stream_bytes(self.path, n):
                        self.wfile.write(chunk)
                    return
                body = ("secure %s" % self.path).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

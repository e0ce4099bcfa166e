"""Shared pieces of the service engine's end-to-end tests: free ports, waiting for a listener,
the program's memory, and small local servers."""
import hashlib
import os
import socket
import socketserver
import threading
import time
import unittest

from qphelpers import START_TIMEOUT, Program, unused_port


def free_port(kind=socket.SOCK_STREAM):
    """A port free for either kind (see unused_port)."""
    return unused_port()


def wait_listening(port, prog=None, timeout=START_TIMEOUT):
    """True once 127.0.0.1:port accepts a connection (the probe is closed at once), and with a
    program given, once that program itself listens there."""
    if prog is not None and not prog.wait_listening(port, timeout):
        return False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if prog is not None and prog.proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_sockets(pid):
    """The process's socket descriptors (other descriptors come and go with its threads)."""
    return sum(1 for name in fd_names(pid) if "socket:" in name)


def fd_names(pid):
    """What each descriptor of the process is, as "number -> target"."""
    d = "/proc/%d/fd" % pid
    out = []
    for f in os.listdir(d):
        try:
            out.append("%s -> %s" % (f, os.readlink(os.path.join(d, f))))
        except OSError:
            pass
    return out


def base_ini(extra=""):
    """A program folder that needs no wizard, with SOCKS and PNA off and the HTTP proxy on a port
    of its own (fixed ports could be taken by another test running at the same time)."""
    return ("[main]\nstarted=1\n[options]\nlog=0\n[ProxyServices]\nusesocks=0\nusepna=0\nusedns=0\nweb=%d\n"
            % free_port() + extra)


def pattern(size, seed=0):
    """size bytes of a repeatable pattern, built from hash blocks."""
    block = b"".join(hashlib.sha256(bytes([seed, i])).digest() for i in range(256))  # 8 KiB
    reps, rest = divmod(size, len(block))
    return block * reps + block[:rest]


class ProgramTest(unittest.TestCase):
    """A test that starts the program once with its own ps.ini; `cleanups` run at the end, last
    first, before the program is stopped."""

    def setUp(self):
        self.prog = None
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()
        if self.prog:
            self.prog.close()

    def start(self, ini, port, services="usesocks=0"):
        """The program with base_ini and `ini` after it; `services` in place of "usesocks=0"."""
        self.prog = Program(base_ini(ini).replace("usesocks=0", services)).start()
        self.assertTrue(wait_listening(port, self.prog), self.prog.err)


def read_all(conn):
    """Everything a connection sends until its end."""
    chunks = []
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


class TcpSink:
    """A local server that accepts connections one by one and hands each to `handler(conn)`
    in its own thread."""

    def __init__(self, handler):
        self.handler = handler
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.handler(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.stopped = True
        self.sock.close()


class TinyPop3(socketserver.ThreadingTCPServer):
    """A POP3 server with one mailbox: greets, takes USER and PASS, answers STAT and RETR 1 with
    its one message, and QUIT."""
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, name, message):
        self.name = name
        self.message = message
        self.users = []
        super().__init__(("127.0.0.1", 0), _Pop3Handler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class _Pop3Handler(socketserver.StreamRequestHandler):
    def handle(self):
        srv = self.server
        self.wfile.write(("+OK %s ready\r\n" % srv.name).encode())
        for raw in self.rfile:
            line = raw.decode("latin-1").rstrip("\r\n")
            verb = line.split(" ", 1)[0].upper()
            if verb == "USER":
                srv.users.append(line.split(" ", 1)[1])
                self.wfile.write(b"+OK user accepted\r\n")
            elif verb == "PASS":
                self.wfile.write(b"+OK logged in\r\n")
            elif verb == "STAT":
                self.wfile.write(("+OK 1 %d\r\n" % len(srv.message)).encode())
            elif verb == "RETR":
                self.wfile.write(b"+OK message follows\r\n" + srv.message + b"\r\n.\r\n")
            elif verb == "QUIT":
                self.wfile.write(b"+OK bye\r\n")
                return
            else:
                self.wfile.write(b"-ERR unknown\r\n")


class TinyNews(socketserver.ThreadingTCPServer):
    """A news server that greets and answers QUIT."""
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _NewsHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class _NewsHandler(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(b"200 tiny news server ready, posting allowed\r\n")
        for raw in self.rfile:
            if raw.strip().upper() == b"QUIT":
                self.wfile.write(b"205 bye\r\n")
                return
            self.wfile.write(b"500 what?\r\n")


def edit_ini(prog, old, new):
    """Replaces a text in the running program's ps.ini the way an editor saves: a new file
    renamed over the old one."""
    text = prog.ini()
    assert old in text, (old, text)
    tmp = prog.path("ps.ini.edit")
    with open(tmp, "w") as f:
        f.write(text.replace(old, new))
    os.replace(tmp, prog.path("ps.ini"))

"""FTP servers on 127.0.0.x for the FTP gateway's end-to-end tests: pyftpdlib in a thread,
vsftpd started under a configuration file of the test's own (never as the system's service),
and a small scripted server for what real servers never do. Also the checks that a gateway
session left nothing behind."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

from qphelpers import START_TIMEOUT, unused_port


def wait_port(address, port, timeout=START_TIMEOUT, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            socket.create_connection((address, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


class PyFtp:
    """pyftpdlib serving `root`: anonymous reading, and the user anna (password "secret") whose
    password it checks."""

    def __init__(self, root, address="127.0.0.1", banner=None):
        auth = DummyAuthorizer()
        auth.add_anonymous(root)
        auth.add_user("anna", "secret", root, perm="elr")

        class Handler(FTPHandler):
            pass

        Handler.authorizer = auth
        Handler.auth_failed_timeout = 0.05  # its default waits 3 s after a wrong password
        if banner:
            Handler.banner = banner
        self.server = FTPServer((address, 0), Handler)
        self.address = address
        self.port = self.server.address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"timeout": 0.1}, daemon=True)
        self.thread.start()

    def url(self, path, login=""):
        return "ftp://%s%s:%d%s" % (login, self.address, self.port, path)

    def close(self):
        self.server.close_all()


class Vsftpd:
    """vsftpd on an unprivileged port of `address`, anonymous, passive and active, in the
    foreground under its own configuration file; `banner_lines` makes a multi-line greeting."""

    def __init__(self, root, address="127.0.0.3", banner_lines=None, preexec_fn=None):
        self.address = address
        self.port = unused_port()
        self.folder = tempfile.mkdtemp(prefix="qp-vsftpd-")
        empty = os.path.join(self.folder, "empty")
        os.mkdir(empty, 0o755)
        conf = os.path.join(self.folder, "vsftpd.conf")
        lines = [
            "listen=YES", "listen_ipv6=NO", "listen_address=%s" % address, "listen_port=%d" % self.port,
            "background=NO", "anonymous_enable=YES", "local_enable=NO", "write_enable=NO",
            "anon_root=%s" % root, "no_anon_password=YES", "secure_chroot_dir=%s" % empty,
            "pasv_enable=YES", "port_enable=YES", "connect_from_port_20=NO", "seccomp_sandbox=NO",
            "isolate=NO", "isolate_network=NO", "xferlog_enable=NO", "dual_log_enable=NO",
            "vsftpd_log_file=%s" % os.path.join(self.folder, "vsftpd.log"), "use_localtime=NO",
        ]
        if os.getuid() == 0:
            lines.append("ftp_username=ftp")
        else:
            lines.append("run_as_launching_user=YES")
        if banner_lines:
            banner = os.path.join(self.folder, "banner.txt")
            with open(banner, "w") as f:
                f.write("\n".join(banner_lines) + "\n")
            lines.append("banner_file=%s" % banner)
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(["vsftpd", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        if not wait_port(address, self.port, proc=self.proc):
            err = self.proc.stderr.read().decode("latin-1") if self.proc.poll() is not None else ""
            self.close()
            raise RuntimeError("vsftpd did not start: " + err)

    def url(self, path, login=""):
        return "ftp://%s%s:%d%s" % (login, self.address, self.port, path)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class ScriptedFtp:
    """One FTP session at a time on 127.0.0.x, played from `script`, a function given the
    control connection (a Session) that answers the proxy's commands as the case needs."""

    def __init__(self, script, address="127.0.0.1"):
        self.address = address
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, 0))
        self.listener.listen(5)
        self.port = self.listener.getsockname()[1]
        self.script = script
        self.errors = []
        self.commands = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def url(self, path, login=""):
        return "ftp://%s%s:%d%s" % (login, self.address, self.port, path)

    def _run(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            session = Session(self, c)
            try:
                self.script(session)
            except Exception as e:  # the test reads them
                self.errors.append(repr(e))
            finally:
                session.close()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.listener.close()
        self.thread.join(5)


class Session:
    def __init__(self, server, control):
        self.server = server
        self.control = control
        self.control.settimeout(15)
        self.pending = b""
        self.data_listener = None

    def send(self, text, every_byte=False):
        data = text.encode("latin-1") if isinstance(text, str) else text
        if not every_byte:
            self.control.sendall(data)
            return
        for i in range(len(data)):
            self.control.sendall(data[i:i + 1])
            time.sleep(0.002)

    def command(self):
        while b"\r\n" not in self.pending:
            chunk = self.control.recv(4096)
            if not chunk:
                raise EOFError("the proxy closed the control connection")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\r\n", 1)
        text = line.decode("latin-1")
        self.server.commands.append(text)
        return text

    def expect(self, prefix):
        line = self.command()
        if not line.startswith(prefix):
            raise AssertionError("expected %r, got %r" % (prefix, line))
        return line

    def wait_closed(self):
        """Until the proxy closes the control connection (the end of a session that went well)."""
        try:
            while self.control.recv(4096):
                pass
        except OSError:
            pass

    def login(self, every_byte=False):
        self.send("220 scripted\r\n", every_byte)
        self.expect("USER ")
        self.send("331 password\r\n", every_byte)
        self.expect("PASS ")
        self.send("230 in\r\n", every_byte)
        self.expect("TYPE I")
        self.send("200 binary\r\n", every_byte)

    def passive(self, named=None, every_byte=False):
        """Answers PASV with a listener on the server's own address; the reply may name another."""
        self.expect("PASV")
        self.data_listener = socket.socket()
        self.data_listener.bind((self.server.address, 0))
        self.data_listener.listen(5)
        port = self.data_listener.getsockname()[1]
        address = (named or self.server.address).replace(".", ",")
        self.send("227 Entering Passive Mode (%s,%d,%d).\r\n" % (address, port // 256, port % 256), every_byte)

    def accept_data(self):
        self.data_listener.settimeout(10)
        data, _ = self.data_listener.accept()
        self.data_listener.close()
        return data

    def close(self):
        for s in (self.control, self.data_listener):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass


TEMP_NAME = re.compile(r"^[0-9a-f]{8}\.(lst|htm)$")


def temporary_files(home):
    """The gateway's listing files and pages left in the program folder."""
    return sorted(n for n in os.listdir(home) if TEMP_NAME.match(n))

"""Starting the real quellport in a temporary program folder, for the end-to-end tests."""
import configparser
import fcntl
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("QUELLPORT_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")


# How long a wait for the program's start (a listener, a file it writes) may take. A program
# starting on a busy machine can spend many seconds before it listens, as when every program
# started after a font package was installed rebuilds the font cache first.
START_TIMEOUT = 60.0

# Every test process of the machine (of every build and worktree) picks its ports from the same
# range, and a port found free may be another process's by the time its listener binds. So each
# port given is reserved by a lock on a file named after it, which the system drops when the
# process ends, however it ends. The unit tests' unused_port takes the same locks.
PORT_LOCKS = "/tmp/quellport-test-ports"
_reserved = []  # the lock files' descriptors, open for the life of the process


def _reserve(port):
    """True once this process holds the port's lock (also false for a port it holds already)."""
    try:
        os.mkdir(PORT_LOCKS)
        os.chmod(PORT_LOCKS, 0o1777)  # shared by every user's tests, as /tmp is
    except FileExistsError:
        pass
    fd = os.open(os.path.join(PORT_LOCKS, str(port)), os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return False
    _reserved.append(fd)
    return True


def read_ini(prog):
    """The program's ps.ini as the program reads it: keys without case, no interpolation."""
    cp = configparser.ConfigParser(interpolation=None, strict=False)
    cp.optionxform = str.lower
    cp.read(prog.path("ps.ini"))
    return cp


def _bindable(port, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("0.0.0.0", port))  # stricter than loopback: any holder of the port shows
            return True
        except OSError:
            return False


def unused_port(lowest=0):
    """A port nothing listens on now, for a listener started later: taken outside the ephemeral
    range, so no connect or bind to port 0 of a parallel test can be handed it meanwhile, and
    reserved for this process, so no other test is given it while it lives. Free for both TCP
    and UDP. Not below `lowest`."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split()[:2])
    except (OSError, ValueError):
        low, high = 32768, 60999
    if low - 20000 >= 1000:
        first, last = 20000, low - 1
    elif 65535 - high >= 1000:
        first, last = high + 1, 65535
    else:  # nothing left outside the range: take the chance
        first, last = 1025, 65535
    first = max(first, lowest)
    pick = random.Random(os.getpid() ^ time.monotonic_ns())
    for _ in range(1000):
        port = pick.randint(first, last)
        if _reserve(port) and _bindable(port, socket.SOCK_STREAM) and _bindable(port, socket.SOCK_DGRAM):
            return port
        # A port held by something outside the tests keeps its lock, so it is not tried again.
    raise RuntimeError("no unused port")


def with_web_port(ini_text):
    """The settings with a web port of their own when they name none: the default, 80, is
    wanted by every test program at once, and a headless start whose web port is taken fails."""
    if re.search(r"(?im)^\s*web\s*=", ini_text):
        return ini_text
    line = "web=%d\n" % unused_port()
    section = re.search(r"(?im)^\[ProxyServices\][^\n]*\n?", ini_text)
    if section:
        head = ini_text[:section.end()]
        return head + ("" if head.endswith("\n") else "\n") + line + ini_text[section.end():]
    return ini_text + ("" if ini_text.endswith("\n") or not ini_text else "\n") + "[ProxyServices]\n" + line


class Program:
    """quellport in a fresh QUELLPORT_HOME, local addresses and hosts only. Settings that name
    no web port get a free one (with_web_port); without settings (None) there is no ps.ini."""

    def __init__(self, ini_text=None, args=(), addresses="127.0.0.1", hosts="127.0.0.1 localhost\n"):
        self.home = tempfile.mkdtemp(prefix="qp-e2e-")
        if ini_text is not None:
            with open(os.path.join(self.home, "ps.ini"), "w") as f:
                f.write(with_web_port(ini_text))
        self.hosts_file = os.path.join(self.home, "hosts.test")
        with open(self.hosts_file, "w") as f:
            f.write(hosts)
        self.args = list(args)
        self.env = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)
        # A runtime folder of its own: windows published by parallel tests never meet.
        self.runtime = os.path.join(self.home, "run")
        os.mkdir(self.runtime, 0o700)
        self.env.update(QUELLPORT_HOME=self.home, QUELLPORT_HOSTS_FILE=self.hosts_file,
                        XDG_RUNTIME_DIR=self.runtime)
        if addresses is None:
            self.env.pop("QUELLPORT_ADDRESSES", None)
        else:
            self.env["QUELLPORT_ADDRESSES"] = addresses
        self.executable = os.path.join(BIN, "quellport")
        self.cwd = None
        self.proc = None
        self._output = {"out": [], "err": []}
        self._readers = []

    def start(self):
        self.proc = subprocess.Popen([self.executable] + self.args, env=self.env, cwd=self.cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     errors="replace")
        # The program writes a line per event: read as it goes, or a full pipe would stop it.
        for name, stream in (("out", self.proc.stdout), ("err", self.proc.stderr)):
            reader = threading.Thread(target=self._collect, args=(stream, self._output[name]), daemon=True)
            reader.start()
            self._readers.append(reader)
        return self

    @staticmethod
    def _collect(stream, into):
        for line in iter(stream.readline, ""):
            into.append(line)
        stream.close()

    @property
    def out(self):
        """Standard output so far (all of it once the program has ended and was waited for)."""
        return "".join(self._output["out"])

    @property
    def err(self):
        return "".join(self._output["err"])

    def _wait_readers(self):
        for reader in self._readers:
            reader.join(10)

    def wait_for_file(self, path, timeout=START_TIMEOUT, contains=None):
        """Waits until a file of the program folder exists (and holds a text); False on time-out."""
        full = os.path.join(self.home, path)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(full):
                if contains is None:
                    return True
                with open(full, "rb") as f:
                    if contains.encode() in f.read():
                        return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def listens_on(self, port):
        """Whether the program itself holds a TCP listener on the port: a connect alone cannot
        tell it from another process that holds the port when the program could not take it."""
        inodes = set()
        with open("/proc/%d/net/tcp" % self.proc.pid) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:  # 0A: listening
                    inodes.add("socket:[%s]" % fields[9])
        folder = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(folder):
            try:
                if os.readlink(os.path.join(folder, fd)) in inodes:
                    return True
            except OSError:
                pass
        return False

    def wait_listening(self, port, timeout=START_TIMEOUT):
        """True once the program listens on the port; False when it ended or the time is up."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.listens_on(port):
                    return True
            except OSError:  # ended meanwhile
                pass
            if self.proc.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Sends the signal and collects the output; returns (exit code, seconds to exit)."""
        start = time.monotonic()
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self._wait_readers()
            return None, timeout
        elapsed = time.monotonic() - start
        self._wait_readers()
        return self.proc.returncode, elapsed

    def run_to_end(self, timeout=20.0):
        self.proc.wait(timeout=timeout)
        self._wait_readers()
        return self.proc.returncode

    def ended_output(self):
        """Standard error of a program that has ended, once all of it was read."""
        self.proc.wait()
        self._wait_readers()
        return self.err

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def ini(self):
        with open(self.path("ps.ini")) as f:
            return f.read()

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self._wait_readers()
        shutil.rmtree(self.home, ignore_errors=True)

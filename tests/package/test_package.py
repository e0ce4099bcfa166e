"""The Debian package built from a copy of the tree, its shipped files checked by Debian's own
tools, and the package installed by dpkg into a scratch root, run from there with a scratch home
and removed again. Nothing is installed on the machine itself, and nothing of the build folder
is used by the installed program."""
import glob
import http.server
import os
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from qphelpers import Program, unused_port  # noqa: E402
from test_dialup import PAGE, Page  # noqa: E402  the origin's page

SOURCE = os.path.realpath(os.environ.get("QUELLPORT_SOURCE") or os.path.join(os.path.dirname(__file__), "..", ".."))
WORK = os.path.realpath(os.environ.get("QUELLPORT_PACKAGE_WORK") or os.path.join(SOURCE, "build", "package"))
BUILD = os.path.realpath(os.path.join(os.environ["QUELLPORT_BIN"], "..")) if os.environ.get("QUELLPORT_BIN") else None
UNIT = "lib/systemd/system/quellport.service"
DESKTOP_ENTRIES = ("usr/share/applications/quellport.desktop", "usr/share/quellport/quellportd.desktop")
MAN_PAGE = "usr/share/man/man1/quellport.1.gz"


# Linked by every C++ program; build-essential brings their development files.
TOOLCHAIN_LIBRARIES = {"libc", "libm", "libstdc++", "libgcc_s"}


def package_names(relations):
    """The package names of a Depends-style field, without versions and architectures."""
    return {r.strip().split()[0].split(":")[0] for r in relations.replace("|", ",").split(",") if r.strip()}


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, errors="replace", **kwargs)


def build_package():
    """Builds the binary package from a fresh copy of the tree; returns the .deb's path. The
    copy's place stays the same from run to run, so a compiler cache finds its objects again."""
    tree = os.path.join(WORK, "tree")
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(tree)

    def skip(folder, names):  # build folders only at the top, where the README puts them
        top = os.path.realpath(folder) == SOURCE
        return [n for n in names if n == "__pycache__" or (top and n.startswith(("build", "obj-", ".git")))]

    shutil.copytree(SOURCE, tree, ignore=skip, dirs_exist_ok=True, symlinks=True)
    env = dict(os.environ)
    jobs = min(os.cpu_count() or 1, 4)
    env["DEB_BUILD_OPTIONS"] = "parallel=%d nocheck noautodbgsym" % jobs
    if shutil.which("ccache") and "CMAKE_CXX_COMPILER_LAUNCHER" not in env:
        env["CMAKE_CXX_COMPILER_LAUNCHER"] = "ccache"
    if "ccache" in env.get("CMAKE_CXX_COMPILER_LAUNCHER", "") and "CCACHE_DIR" not in env:
        # debhelper gives the build a home folder of its own inside the tree: the cache stays
        # where it is.
        env["CCACHE_DIR"] = run(["ccache", "--get-config", "cache_dir"], check=True).stdout.strip()
    built = run(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=tree, env=env, timeout=1500)
    if built.returncode != 0:
        raise AssertionError("dpkg-buildpackage failed:\n" + built.stdout[-6000:] + built.stderr[-6000:])
    debs = glob.glob(os.path.join(WORK, "quellport_*.deb"))
    if len(debs) != 1:
        raise AssertionError("expected one package, found %s" % debs)
    return debs[0]


class Root:
    """A scratch root with a dpkg database of its own. The root holds no shell, so maintainer
    scripts run outside a chroot with DPKG_ROOT set; they keep to the root (on a machine that
    runs systemd the removal also asks it to reload its units, which changes nothing)."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="qp-root-")
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"):
            os.makedirs(os.path.join(self.path, folder))
        for name in ("status", "available"):
            open(os.path.join(self.path, "var/lib/dpkg", name), "w").close()

    def dpkg(self, *args):
        # The libraries are the machine's, not the root's: their check is a test of its own.
        return run(["dpkg", "--root=" + self.path, "--log=" + self.file("var/log/dpkg.log"),
                    "--force-not-root", "--force-script-chrootless", "--force-depends"] + list(args), timeout=120)

    def file(self, relative):
        return os.path.join(self.path, relative)

    def files_outside_dpkg(self):
        found = []
        for top, _, names in os.walk(self.path):
            rel = os.path.relpath(top, self.path)
            if rel.startswith(("var/lib/dpkg", "var/log")):
                continue
            found += [os.path.join(rel, n) for n in names]
        return found

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def loopback_address():
    """An address of 127.0.0.0/8 of its own: the first start listens on the default ports (80,
    1080, ...), which must meet no other test's listeners on 127.0.0.1."""
    pick = random.Random(os.getpid() ^ time.monotonic_ns())
    for _ in range(50):
        address = "127.0.%d.%d" % (pick.randint(1, 254), pick.randint(1, 254))
        with socket.socket() as s:
            try:
                s.bind((address, 1080))
                return address
            except OSError:
                continue
    raise RuntimeError("no free loopback address")


class Installed(Program):
    """The installed program, started as a desktop user (a scratch HOME) or as the service
    (STATE_DIRECTORY), with an environment of its own: nothing points at the build."""

    def __init__(self, root, address, state_directory=False):
        super().__init__(None, addresses=address)
        self.scratch = self.home
        self.user_home = os.path.join(self.scratch, "home")
        os.mkdir(self.user_home, 0o755)
        self.executable = root.file("usr/bin/quellport")
        self.cwd = self.scratch
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.user_home, "LANG": "C.UTF-8",
                    "QUELLPORT_ADDRESSES": address, "QUELLPORT_HOSTS_FILE": self.hosts_file,
                    "XDG_RUNTIME_DIR": self.runtime}
        if state_directory:
            self.home = os.path.join(self.scratch, "state")
            os.mkdir(self.home, 0o700)
            self.env["STATE_DIRECTORY"] = self.home
        else:
            self.home = os.path.join(self.user_home, ".local", "share", "quellport")

    def mapped_files(self):
        with open("/proc/%d/maps" % self.proc.pid) as f:
            return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}

    def close(self):
        super().close()
        shutil.rmtree(self.scratch, ignore_errors=True)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = build_package()
        cls.unpacked = tempfile.mkdtemp(prefix="qp-unpacked-")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.unpacked], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.unpacked, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name], check=True).stdout.strip()

    def test_lintian_finds_no_errors(self):
        checked = run(["lintian", "--fail-on", "error", self.deb], timeout=600)
        tags = [line for line in checked.stdout.splitlines() if line[:2] in ("E:", "W:")]
        errors = [line for line in tags if line.startswith("E:")]
        self.assertEqual(errors, [], checked.stdout)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        for warning in tags:  # kept in the test's log for the record
            print("lintian:", warning)

    def test_depends_on_the_packages_of_every_linked_library(self):
        """Depends names the package of every library the programs link, and the source's
        Build-Depends the development package that provided it to the build."""
        depends = package_names(self.field("Depends"))
        with open(os.path.join(SOURCE, "debian", "control")) as f:
            control = f.read().replace("\n ", " ")
        build_depends = package_names(control.split("Build-Depends:", 1)[1].split("\n", 1)[0])
        programs = [os.path.join(self.unpacked, p) for p in ("usr/bin/quellport", "usr/libexec/quellport/dialpilot")]
        for program in programs:
            dynamic = run(["readelf", "-d", program], check=True).stdout
            self.assertNotIn("RUNPATH", dynamic)  # a build's library path would reach into the build
            self.assertNotIn("RPATH", dynamic)
            needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
            self.assertIn("libc.so.6", needed)
            for library in needed:
                with self.subTest(program=os.path.basename(program), library=library):
                    found = run(["dpkg", "-S", "*/" + library], check=True).stdout.splitlines()
                    owners = {line.split(":", 1)[0] for line in found}
                    self.assertTrue(owners & depends, (owners, depends))
                    if library.split(".so")[0] in TOOLCHAIN_LIBRARIES:
                        continue
                    found = run(["dpkg", "-S", "*/" + library.split(".so")[0] + ".so"], check=True).stdout
                    developers = {line.split(":", 1)[0] for line in found.splitlines()}
                    self.assertTrue(developers & build_depends, (developers, build_depends))
        self.assertTrue({"libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6svg6"} <= depends, depends)

    def test_shipped_files_pass_their_checkers(self):
        root = self.unpacked
        checks = {
            "systemd-analyze verify": (
                ["systemd-analyze", "verify", "--root=" + root, "--recursive-errors=no", "quellport.service"],
                # Documentation=man:quellport(1) is looked up among the root's pages.
                {"MANPATH": os.path.join(root, "usr/share/man")}),
            "desktop-file-validate": (["desktop-file-validate"] + [os.path.join(root, e) for e in DESKTOP_ENTRIES], {}),
            "man -l": (["man", "--warnings", "-l", os.path.join(root, MAN_PAGE)], {"MANWIDTH": "80"}),
        }
        for name, (args, extra) in checks.items():
            with self.subTest(name):
                checked = run(args, env=dict(os.environ, **extra), timeout=120)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                self.assertEqual(checked.stderr, "")
                if name != "man -l":
                    self.assertEqual(checked.stdout, "")
        page = run(["man", "-l", os.path.join(root, MAN_PAGE)], env=dict(os.environ, MANWIDTH="80")).stdout
        for heading in ("SYNOPSIS", "OPTIONS", "PROGRAM FOLDER", "ENVIRONMENT", "FILES", "SIGNALS", "EXIT STATUS"):
            self.assertIn("\n" + heading + "\n", page)
        for named in ("--version", "QUELLPORT_HOME", "~/.local/share/quellport", "SIGTERM",
                      "/usr/libexec/quellport/dialpilot", "/lib/systemd/system/quellport.service"):
            self.assertIn(named, page)
        with open(os.path.join(root, UNIT)) as f:
            unit = f.read()
        for line in ("ExecStart=/usr/bin/quellport -s", "Restart=on-failure", "DynamicUser=yes",
                     "StateDirectory=quellport", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                     "NoNewPrivileges=yes", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
                     "AmbientCapabilities=CAP_NET_BIND_SERVICE"):
            self.assertIn("\n" + line + "\n", unit)

    def test_install_start_fetch_stop_remove(self):
        root = Root()
        self.addCleanup(root.remove)
        installed = root.dpkg("-i", self.deb)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        program = root.file("usr/bin/quellport")
        self.assertTrue(os.access(program, os.X_OK))
        # Off until enabled: no autostart entry anywhere a session looks, no enabled service.
        self.assertFalse(os.path.exists(root.file("etc/xdg/autostart")))
        self.assertFalse(os.path.exists(root.file("etc/systemd/system/multi-user.target.wants")))

        version = run([program, "--version"], env={"PATH": "/usr/bin:/bin"}, timeout=30)
        self.assertEqual((version.returncode, version.stdout), (0, "quellport %s\n" % self.field("Version")))

        address = loopback_address()
        for as_service in (False, True):
            with self.subTest("service" if as_service else "desktop user"):
                self.first_start_makes_private_folders(root, address, as_service)
        self.start_fetch_and_stop(root, address)

        removed = root.dpkg("--purge", "quellport")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertEqual(root.files_outside_dpkg(), [])

    def first_start_makes_private_folders(self, root, address, as_service):
        prog = Installed(root, address, state_directory=as_service)
        self.addCleanup(prog.close)
        helped = run([prog.executable, "--help"], env=prog.env, cwd=prog.cwd, timeout=30)
        self.assertIn("This run's program folder: %s\n" % prog.home, helped.stdout)
        prog.start()
        # Status lines (one leading space) reach standard output once the main window is made,
        # after the signal handling is in place; the first start's account of the settings it
        # took comes before. (As another user than root the HTTP proxy cannot have port 80,
        # and the program ends by itself.)
        status_line = re.compile(r"^ \S", re.M)
        deadline = time.monotonic() + 20
        while not status_line.search(prog.out) and prog.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(status_line.search(prog.out) or prog.proc.poll() == 0, prog.err)
        code, _ = prog.stop(signal.SIGTERM)
        self.assertEqual(code, 0, prog.err)
        self.assertIn("started=1", prog.ini())
        self.assertEqual(mode(prog.path("ps.ini")), 0o600)
        for folder in ("", "event log", "web root", "cache root", "log files"):
            self.assertEqual(mode(prog.path(folder)), 0o700, folder)
        if as_service:
            self.assertEqual(os.listdir(prog.user_home), [])  # the home folder is left alone
        else:
            for made in (".local", ".local/share"):
                self.assertEqual(mode(os.path.join(prog.user_home, made)), 0o700, made)

    def start_fetch_and_stop(self, root, address):
        """A second start of the desktop user's program, dialling through the installed helper
        (scripted) before it fetches a page from a local origin for curl."""
        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        self.addCleanup(origin.server_close)
        self.addCleanup(origin.shutdown)
        prog = Installed(root, address)
        self.addCleanup(prog.close)
        script = os.path.join(prog.scratch, "dial.txt")
        with open(script, "w") as f:
            f.write("PROFILE office\nOK\n")
        prog.env["DIALPILOT_SCRIPT"] = script
        port = unused_port()
        os.makedirs(prog.home, 0o700)
        fd = os.open(prog.path("ps.ini"), os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, ("[main]\nstarted=1\n[ProxyServices]\nweb=%d\nusesocks=0\nusepna=0\nusedns=0\n"
                      "[dialup]\ntype=0\nras=office\ntimeout=5\nretries=1\ndelay=0\nconnectto=3\n" % port).encode())
        os.close(fd)
        prog.start()
        self.assertTrue(wait_for_listener(address, port, prog), prog.err)

        mapped = prog.mapped_files()
        self.assertIn(os.path.realpath(prog.executable), mapped)
        for used in mapped:
            for folder in filter(None, (SOURCE, BUILD, WORK)):
                self.assertFalse(used.startswith(folder + "/"), used)

        url = "http://127.0.0.1:%d/page.html" % origin.server_address[1]
        got = run(["curl", "-s", "--max-time", "30", "-x", "http://%s:%d" % (address, port), url], timeout=40)
        self.assertEqual(got.stdout.encode(), PAGE, got.stderr + prog.out + prog.err)
        code, _ = prog.stop(signal.SIGTERM, timeout=20)
        self.assertEqual(code, 0, prog.err)
        lines = prog.out.splitlines()
        self.assertIn(" Connected to office", lines, prog.out)
        self.assertIn(" Terminated", lines)


def wait_for_listener(address, port, prog):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and prog.proc.poll() is None:
        try:
            socket.create_connection((address, port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


if __name__ == "__main__":
    unittest.main()

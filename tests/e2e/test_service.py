"""Running as a systemd service: the helper quellport-service writing and removing the unit (in a
unit folder of the test's own, with a systemctl of the test's own that records what it is asked),
the units checked by systemd-analyze verify, and the program's -s switch."""
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from qphelpers import BIN, START_TIMEOUT, Program, unused_port

HELPER = os.path.join(BIN, "quellport-service")
PROGRAM = os.path.realpath(os.path.join(BIN, "quellport"))

FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$SYSTEMCTL_LOG"
if [ -n "$SYSTEMCTL_FAILS" ] && [ "$*" = "$SYSTEMCTL_FAILS" ]; then
  echo "Failed to $2: no manager to ask" >&2
  exit 1
fi
exit 0
"""


def system_unit(folder):
    """A system unit is named after its program folder as well."""
    return "quellport-%s.service" % re.sub(r"[^A-Za-z0-9_]", "-", os.path.realpath(folder)[1:])


class ServiceHelperTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="qp-service-")
        self.folder = os.path.join(self.top, "program folder")
        self.units = os.path.join(self.top, "units")
        self.bin = os.path.join(self.top, "bin")
        for path in (self.folder, self.bin):
            os.mkdir(path)
        with open(os.path.join(self.bin, "systemctl"), "w") as f:
            f.write(FAKE_SYSTEMCTL)
        os.chmod(os.path.join(self.bin, "systemctl"), 0o755)
        self.log = os.path.join(self.top, "systemctl.log")
        self.env = dict(os.environ, PATH=self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                        QUELLPORT_UNIT_FOLDER=self.units, SYSTEMCTL_LOG=self.log)
        self.env.pop("SYSTEMCTL_FAILS", None)

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def service_ini(self, command=PROGRAM + " -s", gui="y", name="Quellport"):
        with open(os.path.join(self.folder, "Service.ini"), "w") as f:
            f.write("[main]\nname=%s\ncommand=%s\ngui=%s\n" % (name, command, gui))

    def helper(self, *args, env=None):
        # Started as the Options page starts it: directly, in the program folder.
        return subprocess.run([HELPER] + list(args), cwd=self.folder, env=env or self.env,
                              capture_output=True, text=True, timeout=60)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def unit(self, name="quellport.service"):
        with open(os.path.join(self.units, name)) as f:
            return f.read()

    def verify(self, path, user):
        """systemd-analyze verify: exit 0 and not one complaint."""
        runtime = tempfile.mkdtemp(prefix="qp-rt-", dir=self.top)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        args = ["systemd-analyze"] + (["--user"] if user else []) + ["verify", "--man=no", path]
        result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
        return result.returncode, (result.stdout + result.stderr).strip()

    def test_install_and_remove_a_user_unit(self):
        self.service_ini()
        result = self.helper("/i")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.calls(), ["--user daemon-reload", "--user enable quellport.service",
                                        "--user start --no-block quellport.service"])
        unit = self.unit()
        folder = os.path.realpath(self.folder)
        self.assertIn('ExecStart=:"%s" "-s"\n' % PROGRAM, unit)
        self.assertIn("WorkingDirectory=%s\n" % folder, unit)
        self.assertIn('Environment="QUELLPORT_HOME=%s"\n' % folder, unit)
        self.assertIn("WantedBy=default.target\n", unit)
        self.assertNotIn("User=", unit)
        self.assertEqual(self.verify(os.path.join(self.units, "quellport.service"), user=True), (0, ""))

        os.remove(self.log)
        result = self.helper("/u")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.calls(), ["--user disable --now quellport.service", "--user daemon-reload"])
        self.assertFalse(os.path.exists(os.path.join(self.units, "quellport.service")))
        # Nothing left to remove: said so, and systemctl is not asked.
        os.remove(self.log)
        result = self.helper("/u")
        self.assertEqual(result.returncode, 1)
        self.assertIn("quellport.service is not installed", result.stderr)
        self.assertEqual(self.calls(), [])

    def test_a_system_unit_runs_headless_as_the_folders_owner(self):
        self.service_ini(gui="n")
        os.chown(self.folder, 1, 1)  # a service account's, as a folder set up for a service would be
        unit_name = system_unit(self.folder)
        self.assertNotEqual(unit_name, "quellport.service")  # never the packaged unit's name
        result = self.helper("/i")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.calls(), ["daemon-reload", "enable " + unit_name, "start --no-block " + unit_name])
        unit = self.unit(unit_name)
        self.assertIn("User=%s\n" % pwd.getpwuid(1).pw_name, unit)
        self.assertIn("AmbientCapabilities=CAP_NET_BIND_SERVICE\n", unit)
        self.assertIn("WantedBy=multi-user.target\n", unit)
        self.assertIn("After=network-online.target\n", unit)
        self.assertIn('Environment="QUELLPORT_HOME=%s"\n' % os.path.realpath(self.folder), unit)
        self.assertEqual(self.verify(os.path.join(self.units, unit_name), user=False), (0, ""))

        # Another folder whose name comes out the same is refused, and leaves this one alone.
        twin = os.path.join(self.top, "program-folder")
        os.mkdir(twin)
        shutil.copy(os.path.join(self.folder, "Service.ini"), twin)
        self.assertEqual(system_unit(twin), unit_name)
        for action in ("/i", "/u"):
            result = subprocess.run([HELPER, action], cwd=twin, env=self.env, capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertIn("is the service of another program folder", result.stderr)
        self.assertEqual(self.unit(unit_name), unit)

        os.remove(self.log)
        self.assertEqual(self.helper("/u").returncode, 0)
        self.assertEqual(self.calls(), ["disable --now " + unit_name, "daemon-reload"])
        self.assertEqual(os.listdir(self.units), [])

    def test_paths_with_spaces_quotes_dollars_and_percents_reach_systemd_unchanged(self):
        odd = os.path.join(self.top, "odd $HOME 100%")
        os.mkdir(odd)
        program = os.path.join(odd, "quellport $USER%n")
        os.symlink(PROGRAM, program)
        self.folder = os.path.join(self.top, 'folder "$HOME" 100% \'x\'')
        os.mkdir(self.folder)
        self.service_ini(command=program + " -s", name="Quellport 100% $HOME")
        result = self.helper("/i")
        self.assertEqual(result.returncode, 0, result.stderr)
        # The verifier resolves ExecStart= as systemd would: a quoting fault shows as a program
        # that is not there.
        self.assertEqual(self.verify(os.path.join(self.units, "quellport-100---home.service"), user=True), (0, ""))
        unit = self.unit("quellport-100---home.service")
        self.assertIn('ExecStart=:"%s" "-s"\n' % program.replace("%", "%%"), unit)
        self.assertIn("WorkingDirectory=%s\n" % self.folder.replace("%", "%%"), unit)
        self.assertIn('Environment="QUELLPORT_HOME=%s"\n' % self.folder.replace("%", "%%").replace('"', '\\"'),
                      unit)
        self.assertIn("Description=Quellport 100%% $HOME\n", unit)
        # A program path with a quote is one systemd will not run: refused, not written.
        quoted = os.path.join(self.top, "it's")
        os.mkdir(quoted)
        os.symlink(PROGRAM, os.path.join(quoted, "quellport"))
        self.service_ini(command=os.path.join(quoted, "quellport") + " -s")
        result = self.helper("/i")
        self.assertEqual(result.returncode, 1)
        self.assertIn("holds a quote", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.units, "quellport.service")))

    def test_a_failing_systemctl_leaves_nothing_installed_and_is_reported(self):
        self.service_ini()
        env = dict(self.env, SYSTEMCTL_FAILS="--user enable quellport.service")
        result = self.helper("/i", env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("systemctl --user enable quellport.service failed: Failed to enable: no manager to ask",
                      result.stderr)
        self.assertEqual(self.calls(), ["--user daemon-reload", "--user enable quellport.service",
                                        "--user disable quellport.service", "--user daemon-reload"])
        self.assertFalse(os.path.exists(os.path.join(self.units, "quellport.service")))
        # The next attempt, with systemctl working again, installs it.
        self.assertEqual(self.helper("/i").returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(self.units, "quellport.service")))
        # A unit that cannot be stopped is not removed from under it.
        env = dict(self.env, SYSTEMCTL_FAILS="--user disable --now quellport.service")
        result = self.helper("/u", env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("failed", result.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.units, "quellport.service")))

    def test_bad_service_ini_and_arguments_are_refused_before_anything_is_written(self):
        cases = [
            (None, "/i", 1, "cannot read"),
            (dict(name=""), "/i", 1, '"name" is missing'),
            (dict(gui="maybe"), "/i", 1, '"gui" must be y or n'),
            (dict(command="quellport -s"), "/i", 1, '"command" must be the program\'s full path'),
            (dict(command="/no/such/quellport -s"), "/i", 1, "is not an executable program"),
            (dict(command=PROGRAM + "\\ -s"), "/i", 1, '"command" must be the program\'s full path'),
            (dict(), "/x", 2, "usage"),
            (dict(), "", 2, "usage"),
        ]
        for ini, action, code, message in cases:
            with self.subTest(ini=ini, action=action):
                path = os.path.join(self.folder, "Service.ini")
                if os.path.exists(path):
                    os.remove(path)
                if ini is not None:
                    self.service_ini(**ini)
                result = self.helper(*([action] if action else []))
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.units))
                self.assertEqual(self.calls(), [])
        # A name that looks like a path stays a unit name in the unit folder.
        self.service_ini(name="../../etc/evil")
        self.assertEqual(self.helper("/i").returncode, 0)
        self.assertEqual(os.listdir(self.units), ["------etc-evil.service"])


class ServiceSwitchTest(unittest.TestCase):
    def test_dash_s_runs_headless_with_the_status_lines_on_standard_output(self):
        port = unused_port()
        prog = Program("[main]\nstarted=1\n[ProxyServices]\nweb=%d\nusesocks=0\nusepna=0\n" % port, args=["-s"])
        # A desktop named in the environment is not used: a service has none.
        prog.env.update(DISPLAY=":97", WAYLAND_DISPLAY="wayland-97")
        try:
            prog.start()
            self.assertTrue(prog.wait_for_file("ps.ini", contains="node="), prog.err)
            deadline = time.monotonic() + START_TIMEOUT
            line = " HTTP proxy service started on port %d" % port
            while line not in prog.out.splitlines() and time.monotonic() < deadline and prog.proc.poll() is None:
                time.sleep(0.02)
            self.assertIn(line, prog.out.splitlines(), prog.err)
            code, _ = prog.stop(signal.SIGTERM)
            self.assertEqual(code, 0, prog.err)
            self.assertIn(" Terminated", prog.out.splitlines())
        finally:
            prog.close()


if __name__ == "__main__":
    unittest.main()

"""The Qt program without a display: the offscreen platform, its loop serving the engine's timers."""
import signal
import unittest

from qphelpers import Program


class HeadlessInterfaceTest(unittest.TestCase):
    def setUp(self):
        self.prog = None

    def tearDown(self):
        if self.prog:
            self.prog.close()

    def test_tray_timer_retries_inside_the_qt_loop_and_sigterm_exits(self):
        self.prog = Program("[options]\nlog=1\n[main]\nstarted=1\n").start()
        # The 2-second tray timer runs in Qt's loop; offscreen there is no tray, so it retries.
        self.assertTrue(self.prog.wait_for_file("event log/events.txt", contains="NIM_ADD returns 0x0", timeout=15),
                        self.prog.err)
        with open(self.prog.path("event log", "events.txt"), "rb") as f:
            first = f.read().decode("latin-1")
        self.assertIn("Splash window skipped: no display", first)
        self.assertEqual(first.count("Creating tray icon"), 1)
        code, seconds = self.prog.stop(signal.SIGTERM)
        self.assertEqual(code, 0, self.prog.err)
        self.assertLess(seconds, 2.0)
        self.assertIn(" Terminated", self.prog.out.splitlines())

    def test_started_hidden_keeps_running_until_sigint(self):
        self.prog = Program("[options]\nlog=1\n[main]\nstarted=1\n", args=["-s"]).start()
        self.assertTrue(self.prog.wait_for_file("event log/events.txt", contains="all services started"),
                        self.prog.err)
        code, _ = self.prog.stop(signal.SIGINT)
        self.assertEqual(code, 0, self.prog.err)
        with open(self.prog.path("event log", "events.txt"), "rb") as f:
            trace = f.read().decode("latin-1")
        # Started hidden: no splash at all, not even a skipped one.
        self.assertNotIn("Splash window", trace)


if __name__ == "__main__":
    unittest.main()

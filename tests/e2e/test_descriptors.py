"""The real program out of descriptors: a client waiting in the listen queue is taken as soon as
another connection frees one, without waiting for some further client to connect."""
import os
import socket
import time
import unittest

from qphelpers import Program, unused_port

LIMIT = 64  # descriptors the program may have, soft and hard: it cannot raise the limit


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


class DescriptorsTest(unittest.TestCase):
    def setUp(self):
        self.port = unused_port()
        self.prog = Program("[main]\nstarted=1\n[ProxyServices]\nweb=%d\nusesocks=0\nusepna=0\nusedns=0\n" % self.port)
        self.prog.args = ["--nofile=%d:%d" % (LIMIT, LIMIT), self.prog.executable]
        self.prog.executable = "/usr/bin/prlimit"
        self.idle = []

    def tearDown(self):
        for c in self.idle:
            c.close()
        self.prog.close()

    def test_a_waiting_client_is_taken_when_a_descriptor_is_freed(self):
        self.prog.start()
        self.assertTrue(wait_for(lambda: " HTTP proxy service started on port %d" % self.port in self.prog.out),
                        self.prog.err)
        pid = self.prog.proc.pid
        # Idle browsers until the program holds every descriptor it may have.
        while open_descriptors(pid) < LIMIT:
            before = open_descriptors(pid)
            self.idle.append(socket.create_connection(("127.0.0.1", self.port)))
            self.assertTrue(wait_for(lambda: open_descriptors(pid) > before), "the idle client was not taken")
        # This one can only wait in the listen queue; its accept fails.
        waiting = socket.create_connection(("127.0.0.1", self.port))
        waiting.settimeout(10)
        waiting.sendall(b"BREW http://example.com/ HTTP/1.0\r\n\r\n")
        self.assertTrue(wait_for(lambda: " Connection broken" in self.prog.out), self.prog.out[-2000:])
        # Two idle browsers leave: the waiting one is taken and answered.
        for _ in range(2):
            self.idle.pop(0).close()
        reply = waiting.recv(4096)
        waiting.close()
        self.assertTrue(reply.startswith(b"HTTP/1."), reply)
        self.assertIsNone(self.prog.proc.poll())
        # And with descriptors to spare again the program goes on as usual.
        for c in self.idle[:8]:
            c.close()
        del self.idle[:8]
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as c:
            c.sendall(b"BREW http://example.com/ HTTP/1.0\r\n\r\n")
            self.assertTrue(c.recv(4096).startswith(b"HTTP/1."))
        self.assertIsNone(self.prog.proc.poll())


if __name__ == "__main__":
    unittest.main()

"""The DNS proxy of the real program between dig (EDNS on, as it comes), a client without EDNS,
and two local dnsmasq name servers on 127.0.0.2 and 127.0.0.3."""
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from qphelpers import START_TIMEOUT, Program
from svchelpers import base_ini, free_port, wait_listening


def query(ident, name, qtype=1):
    """A query without EDNS, recursion desired."""
    wire = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\x00"
    return struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + wire + struct.pack(">HH", qtype, 1)


def answers_within(sock, seconds):
    """Every datagram that arrives within `seconds`."""
    got = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return got
        sock.settimeout(left)
        try:
            got.append(sock.recv(65536))
        except socket.timeout:
            return got


class DnsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = free_port()
        cls.servers = []
        for address, answer in (("127.0.0.2", "10.1.2.2"), ("127.0.0.3", "10.1.2.3")):
            cls.servers.append(subprocess.Popen(
                ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=", "--port=%d" % cls.upstream,
                 "--listen-address=" + address, "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
                 "--address=/web.test/" + answer, "--log-facility=-"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        cls.port = free_port()
        ini = base_ini("primarydns=127.0.0.2\nsecondarydns=127.0.0.3\ndnsint=%d\ndnsext=%d\n" % (cls.port, cls.upstream))
        cls.prog = Program(ini.replace("usedns=0", "usedns=1")).start()
        # Ready once both the proxy and a name server answer.
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if cls.ask_once(query(1, "web.test")):
                return
            time.sleep(0.05)
        raise AssertionError("the DNS proxy did not answer: " + cls.prog.err)

    @classmethod
    def tearDownClass(cls):
        cls.prog.close()
        for s in cls.servers:
            s.kill()
            s.wait()

    @classmethod
    def ask_once(cls, message, seconds=0.3):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(message, ("127.0.0.1", cls.port))
            return answers_within(s, seconds)

    def dig(self, *args):
        r = subprocess.run(["dig", "@127.0.0.1", "-p", str(self.port), "+tries=1", "+time=3"] + list(args),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_dig_with_edns_gets_its_answer(self):
        out = self.dig("web.test")
        self.assertIn("status: NOERROR", out)
        self.assertIn("; EDNS: version: 0", out)  # the server's answer passed on unchanged
        self.assertRegex(out, r"web\.test\.\s+\d+\s+IN\s+A\s+10\.1\.2\.[23]")
        self.assertNotIn("WARNING", out)

    def test_a_client_without_edns_is_answered_exactly_once(self):
        for _ in range(5):
            ident = random.randrange(65536)
            got = self.ask_once(query(ident, "web.test"), 0.5)
            self.assertEqual(len(got), 1)
            self.assertEqual(struct.unpack(">H", got[0][:2])[0], ident)
            self.assertEqual(got[0][-4:-1], bytes([10, 1, 2]))

    def test_two_clients_with_one_question_each_get_their_own_answer(self):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.sendto(query(0x1111, "web.test"), ("127.0.0.1", self.port))
        b.sendto(query(0x2222, "web.test"), ("127.0.0.1", self.port))
        got_a, got_b = answers_within(a, 0.5), answers_within(b, 0.1)
        self.assertEqual([m[:2] for m in got_a], [b"\x11\x11"])
        self.assertEqual([m[:2] for m in got_b], [b"\x22\x22"])
        a.close()
        b.close()

    def test_the_own_name_in_any_case_with_its_question(self):
        out = self.dig("QuellPort")
        self.assertIn("status: NOERROR", out)
        self.assertRegex(out, r";QuellPort\.\s+IN\s+A")  # the question echoed
        self.assertRegex(out, r"QuellPort\.\s+15\s+IN\s+A\s+127\.0\.0\.1")
        self.assertNotIn("WARNING", out)
        out = self.dig("quellport", "AAAA")
        self.assertIn("status: NOERROR", out)
        self.assertIn("ANSWER: 0", out)

    def test_a_refusal_is_passed_on_and_the_next_query_is_answered(self):
        self.assertIn("status: REFUSED", self.dig("elsewhere.test"))
        self.assertIn("status: NOERROR", self.dig("web.test"))


class ParkedQueryTest(unittest.TestCase):
    """A query that meets a dial in progress parks the DNS circuit: no query is read until the
    dial has succeeded and resumed it; then the parked query is forwarded and the one that
    waited meanwhile is read and answered too, and the requests after them find the line up."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qp-dns-dial-")
        self.upstream = free_port()
        self.server = subprocess.Popen(
            ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=", "--port=%d" % self.upstream,
             "--listen-address=127.0.0.2", "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
             "--address=/web.test/10.1.2.2", "--log-facility=-"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The mapping's target is on 127.0.0.2: not this machine by name, so it needs the line.
        self.target = socket.socket()
        self.target.bind(("127.0.0.2", 0))
        self.target.listen(8)
        threading.Thread(target=self.serve, daemon=True).start()
        script = os.path.join(self.work, "script.txt")
        with open(script, "w") as f:
            f.write("PROFILE office\nWAIT 2\nOK\n")
        self.dns_port, self.local = free_port(), free_port()
        ini = base_ini("primarydns=127.0.0.2\nsecondarydns=\ndnsint=%d\ndnsext=%d\n"
                       "[dialup]\ntype=0\nras=office\ntimeout=10\nretries=0\ndelay=0\n"
                       "[services]\ngateway0=127.0.0.2\nlocport0=%d\ngwport0=%d\nuse0=1\n"
                       % (self.dns_port, self.upstream, self.local, self.target.getsockname()[1]))
        self.prog = Program(ini.replace("usedns=0", "usedns=1"))
        self.prog.env.update(DIALPILOT_SCRIPT=script)

    def serve(self):
        while True:
            try:
                conn, _ = self.target.accept()
            except OSError:
                return
            conn.sendall(b"hello\n")
            conn.close()

    def tearDown(self):
        self.prog.close()
        self.server.kill()
        self.server.wait()
        self.target.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_a_query_during_a_dial_waits_for_the_resume(self):
        self.prog.start()
        self.assertTrue(wait_listening(self.local, self.prog), self.prog.err)  # the probe starts the dial
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.sendto(query(0x0A0A, "web.test"), ("127.0.0.1", self.dns_port))
        client.sendto(query(0x0B0B, "web.test"), ("127.0.0.1", self.dns_port))
        self.assertEqual(answers_within(client, 0.5), [], "answered while the line was being dialled")
        deadline = time.monotonic() + 20
        while " Connected to office" not in self.prog.out.splitlines() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn(" Connected to office", self.prog.out.splitlines())
        # Resumed by the dial's success, with no other request to wake it.
        got = []
        while len(got) < 2 and time.monotonic() < deadline:
            got += answers_within(client, 0.5)
        self.assertEqual(sorted(m[:2] for m in got), [b"\x0a\x0a", b"\x0b\x0b"])
        late = socket.create_connection(("127.0.0.1", self.local), timeout=30)
        self.assertEqual(late.makefile("rb").readline(), b"hello\n")
        client.sendto(query(0x0C0C, "web.test"), ("127.0.0.1", self.dns_port))
        got = []
        while not got and time.monotonic() < deadline:
            got += answers_within(client, 0.5)
        self.assertEqual([m[:2] for m in got], [b"\x0c\x0c"])
        late.close()
        client.close()
        # A clean exit also ends the dial-up helper, which holds the program's output open.
        code, _ = self.prog.stop(signal.SIGTERM, timeout=20)
        self.assertEqual(code, 0, self.prog.err)


if __name__ == "__main__":
    unittest.main()

"""The PNA proxy of the real program between a small Python player and stream server: the
header in two receives, TCP only, and the stream's datagrams delivered to the player's UDP
port through the proxy's own."""
import socket
import struct
import threading
import time
import unittest

from qphelpers import Program
from svchelpers import base_ini, free_port, wait_listening

HEADER_COMPLETE = b"\x00\x02\x01\x01"
CONNECTED = b"\x00\x04\x06\x00OK"


def record(opcode, value=b""):
    return struct.pack(">H", len(value) + 1) + bytes([opcode]) + value


class StreamServer:
    """Reads a request "PLAY <udp port>\\n", answers "OK\\n" on TCP and sends three datagrams
    to the UDP port the request names, at the address of the TCP connection."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, peer), daemon=True).start()

    def _serve(self, conn, peer):
        with conn:
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(1000)
                if not chunk:
                    return
                data += chunk
            self.requests.append(data)
            conn.sendall(b"OK\n")
            udp_port = struct.unpack(">H", data[5:7])[0]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                for i in range(3):
                    u.sendto(b"frame %d" % i, (peer[0], udp_port))
            conn.recv(1000)  # until the player goes

    def close(self):
        self.sock.close()


class PnaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StreamServer()
        cls.port = free_port()
        ini = base_ini().replace("usepna=0", "usepna=1\npnaport=%d" % cls.port)
        cls.prog = Program(ini).start()
        assert wait_listening(cls.port, cls.prog), cls.prog.err

    @classmethod
    def tearDownClass(cls):
        cls.prog.close()
        cls.server.close()

    def play(self, tcp_only, split):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        udp.settimeout(3)
        request = b"PLAY " + struct.pack(">H", udp.getsockname()[1]) + b" stream\n"
        header = (record(2, b"127.0.0.1") + record(3, struct.pack(">H", self.server.port)) +
                  record(4, struct.pack(">H", 5)) + record(5, bytes([tcp_only])) + record(0))
        player = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        everything = header + request
        player.sendall(everything[:split])
        time.sleep(0.1)  # the second part in a receive of its own
        player.sendall(everything[split:])
        got = b""
        while len(got) < 13:
            chunk = player.recv(100)
            if not chunk:
                break
            got += chunk
        self.assertEqual(got, HEADER_COMPLETE + CONNECTED + b"OK\n")
        frames = []
        if not tcp_only:
            for _ in range(3):
                frames.append(udp.recvfrom(100)[0])
        player.close()
        udp.close()
        return self.server.requests[-1], request, frames

    def test_datagrams_reach_the_players_port(self):
        sent_request, request, frames = self.play(tcp_only=0, split=7)
        self.assertEqual(sorted(frames), [b"frame 0", b"frame 1", b"frame 2"])
        # The server was told the proxy's port, not the player's.
        self.assertEqual(sent_request[:5] + sent_request[7:], request[:5] + request[7:])
        self.assertNotEqual(sent_request[5:7], request[5:7])

    def test_tcp_only_forwards_the_request_unchanged(self):
        sent_request, request, _ = self.play(tcp_only=1, split=20)
        self.assertEqual(sent_request, request)


if __name__ == "__main__":
    unittest.main()

"""Half-closing peers through the real program: a side that shuts down its sending side still gets
everything the other side sends until that one ends too. Through a plain mapping (either side
closing first), a SOCKS 5 tunnel and the SMTP relay (a whole session sent at once, then the
client's end); digests of both directions."""
import hashlib
import socket
import struct
import time
import unittest

from aiosmtpd.controller import Controller

from svchelpers import ProgramTest, TcpSink, free_port, pattern, read_all

MB = 1 << 20


def read_to_end(conn):
    h = hashlib.sha256()
    total = 0
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            return h.hexdigest(), total
        h.update(chunk)
        total += len(chunk)


def digest(data):
    return hashlib.sha256(data).hexdigest(), len(data)


class HalfCloseTest(ProgramTest):
    def mapping(self, handler):
        sink = TcpSink(handler)
        self.cleanups.append(sink.close)
        local = free_port()
        self.start("[services]\ngateway0=127.0.0.1\nlocport0=%d\ngwport0=%d\nuse0=1\n" % (local, sink.port), local)
        return local

    # The servers' handlers note what each connection brought (the start-up probe's too, which
    # brings nothing): a test looks for its own upload among them.
    def echo_after_end(self):
        """A server that answers only after the client's end, with all it got: nothing comes back
        before the close."""
        seen = []

        def handler(conn):
            data = read_all(conn)
            seen.append(digest(data))
            conn.sendall(data)

        sink = TcpSink(handler)
        self.cleanups.append(sink.close)
        return sink.port, seen

    def upload_then_end(self, c, seen):
        upload = pattern(2 * MB, seed=21)
        c.sendall(upload)
        c.shutdown(socket.SHUT_WR)
        back = read_to_end(c)
        self.assertIn(digest(upload), seen)  # noted before the echo went back
        self.assertEqual(back, digest(upload))

    def test_client_that_half_closes_gets_the_whole_echo(self):
        port, seen = self.echo_after_end()
        local = free_port()
        self.start("[services]\ngateway0=127.0.0.1\nlocport0=%d\ngwport0=%d\nuse0=1\n" % (local, port), local)
        with socket.create_connection(("127.0.0.1", local), timeout=20) as c:
            self.upload_then_end(c, seen)

    def test_socks_tunnel_client_that_half_closes_gets_the_whole_echo(self):
        port, seen = self.echo_after_end()
        local = free_port()
        self.start("", local, services="usesocks=1\nsocksport=%d" % local)
        with socket.create_connection(("127.0.0.1", local), timeout=20) as c:
            c.sendall(b"\x05\x01\x00")
            self.assertEqual(c.recv(2), b"\x05\x00")
            c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
            reply = b""
            while len(reply) < 10:
                reply += c.recv(10 - len(reply))
            self.assertEqual(reply[:2], b"\x05\x00")
            self.upload_then_end(c, seen)

    def test_server_that_half_closes_still_hears_the_client(self):
        download = pattern(2 * MB, seed=22)
        upload = pattern(1 * MB, seed=23)
        seen = []

        def send_then_listen(conn):
            conn.sendall(download)
            conn.shutdown(socket.SHUT_WR)
            seen.append(read_to_end(conn))

        local = self.mapping(send_then_listen)
        with socket.create_connection(("127.0.0.1", local), timeout=20) as c:
            self.assertEqual(read_to_end(c), digest(download))
            c.sendall(upload)
            c.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + 10
        while digest(upload) not in seen and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertIn(digest(upload), seen)

    def test_smtp_session_sent_at_once_then_half_closed(self):
        received = []

        class Keep:
            async def handle_DATA(self, server, session, envelope):
                received.append(envelope.content)
                return "250 OK"

        ctl = Controller(Keep(), hostname="127.0.0.1", port=free_port())
        ctl.start()
        self.cleanups.append(ctl.stop)
        local = free_port()
        self.start("[smtp]\nuse=1\nlocport=%d\ngwport=%d\ngateway=127.0.0.1\n" % (local, ctl.port), local)
        body = b"".join(b"line %06d of a message sent in one go\r\n" % i for i in range(20000))
        message = b"Subject: at once\r\n\r\n" + body
        session = (b"EHLO client.test\r\nMAIL FROM:<a@example.test>\r\nRCPT TO:<b@example.test>\r\nDATA\r\n"
                   + message + b".\r\nQUIT\r\n")
        with socket.create_connection(("127.0.0.1", local), timeout=20) as c:
            c.sendall(session)
            c.shutdown(socket.SHUT_WR)
            replies = read_all(c)
        codes = [line[:3] for line in replies.split(b"\r\n") if line[3:4] == b" "]
        self.assertEqual(codes, [b"220", b"250", b"250", b"250", b"354", b"250", b"221"], replies)
        self.assertEqual(len(received), 1)
        self.assertEqual(hashlib.sha256(received[0].replace(b"\r\n", b"\n")).hexdigest(),
                         hashlib.sha256(message.replace(b"\r\n", b"\n")).hexdigest())


if __name__ == "__main__":
    unittest.main()

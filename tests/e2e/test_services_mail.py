"""SMTP, POP3 and NNTP through the real program to real local servers."""
import nntplib
import poplib
import signal
import smtplib
import socket
import subprocess
import threading
import time
import unittest
from email.message import EmailMessage

from aiosmtpd.controller import Controller

from svchelpers import ProgramTest, TinyNews, TinyPop3, edit_ini, free_port


class Collect:
    def __init__(self):
        self.messages = []
        self.event = threading.Event()

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
        self.event.set()
        return "250 OK"


class MailTest(ProgramTest):
    def smtp_server(self):
        handler = Collect()
        ctl = Controller(handler, hostname="127.0.0.1", port=free_port())
        ctl.start()
        self.cleanups.append(ctl.stop)
        return handler, ctl.port

    def test_smtp_message_arrives_intact_and_a_changed_gateway_serves_the_next_client(self):
        first, first_port = self.smtp_server()
        second, second_port = self.smtp_server()
        local = free_port()
        self.start("[smtp]\nuse=1\nlocport=%d\ngwport=%d\ngateway=127.0.0.1\n" % (local, first_port), local)
        msg = EmailMessage()
        msg["From"] = "anna@example.test"
        msg["To"] = "ben@example.test"
        msg["Subject"] = "through the proxy"
        body = "".join("line %d with some text\n" % i for i in range(5000)) + ".leading dot\n"
        msg.set_content(body)
        with smtplib.SMTP("127.0.0.1", local, timeout=10) as s:
            s.send_message(msg)
        self.assertTrue(first.event.wait(10))
        mail_from, rcpt, content = first.messages[0]
        self.assertEqual(mail_from, "anna@example.test")
        self.assertEqual(rcpt, ["ben@example.test"])
        self.assertIn(b"Subject: through the proxy", content)
        self.assertIn(body.replace("\n", "\r\n").encode(), content.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
        # [smtp] "gateway" and "gwport" edited by hand: the next client goes to the new server.
        edit_ini(self.prog, "gwport=%d" % first_port, "gwport=%d" % second_port)
        with smtplib.SMTP("127.0.0.1", local, timeout=10) as s:
            s.sendmail("c@example.test", ["d@example.test"], "Subject: two\r\n\r\nsecond\r\n")
        self.assertTrue(second.event.wait(10))
        self.assertEqual(len(first.messages), 1)

    def test_pop3_mailbox_is_picked_by_user_in_any_case(self):
        box_a = TinyPop3("alpha", b"Subject: for anna\r\n\r\nhello anna")
        box_b = TinyPop3("beta", b"Subject: for ben\r\n\r\nhello ben")
        self.cleanups += [box_a.close, box_b.close]
        local = free_port()
        self.start("[pop3]\nuse=1\nlocport=%d\ngwuser0=anna\ngateway0=127.0.0.1\ngwport0=%d\n"
                   "gwuser1=ben@home\ngateway1=127.0.0.1\ngwport1=%d\n" % (local, box_a.port, box_b.port), local)
        for user, box, text in (("anna", box_a, b"hello anna"), ("ANNA", box_a, b"hello anna"),
                                ("Ben@Home", box_b, b"hello ben")):
            p = poplib.POP3("127.0.0.1", local, timeout=10)
            self.assertEqual(p.getwelcome(), b"+OK POP3 server ready")
            p.user(user)
            p.pass_("secret")
            self.assertEqual(p.stat()[0], 1)
            self.assertIn(text, b"\n".join(p.retr(1)[1]))
            p.quit()
            self.assertEqual(box.users[-1], user)  # sent exactly as the client wrote it

    def test_curl_asks_capa_first_and_fetches_the_message(self):
        box = TinyPop3("alpha", b"Subject: for anna\r\n\r\nhello through curl")
        self.cleanups.append(box.close)
        local = free_port()
        self.start("[pop3]\nuse=1\nlocport=%d\ngwuser0=anna\ngateway0=127.0.0.1\ngwport0=%d\n" % (local, box.port),
                   local)
        r = subprocess.run(["curl", "-sS", "-v", "--max-time", "20", "-u", "anna:secret",
                            "pop3://127.0.0.1:%d/1" % local], capture_output=True, timeout=60)
        err = r.stderr.decode("latin-1")
        self.assertEqual(r.returncode, 0, err)
        self.assertRegex(err, r"> CAPA\s*\n< \+OK Capability list follows\s*\n< USER\s*\n")
        self.assertIn(b"hello through curl", r.stdout)
        self.assertEqual(box.users, ["anna"])

    def test_pop3_user_without_mailbox_is_disconnected(self):
        local = free_port()
        box = TinyPop3("alpha", b"x")
        self.cleanups.append(box.close)
        self.start("[pop3]\nuse=1\nlocport=%d\ngwuser0=anna\ngateway0=127.0.0.1\ngwport0=%d\n" % (local, box.port),
                   local)
        p = poplib.POP3("127.0.0.1", local, timeout=10)
        with self.assertRaises((poplib.error_proto, OSError, EOFError)):
            p.user("nobody")
        p.close()
        # A command before USER gets an error and the connection stays; the unknown user ends it.
        with socket.create_connection(("127.0.0.1", local), timeout=10) as c:
            f = c.makefile("rb")
            self.assertEqual(f.readline(), b"+OK POP3 server ready\r\n")
            c.sendall(b"STAT\r\n")
            self.assertEqual(f.readline(), b"-ERR Unknown command\r\n")
            c.sendall(b"USER nobody\r\n")
            self.assertEqual(f.readline(), b"")
        self.prog.stop(signal.SIGTERM)
        self.assertIn(" Error no external host set...", self.prog.out.splitlines())
        self.assertEqual(box.users, [])

    def test_nntp_greeting_reaches_the_client(self):
        news = TinyNews()
        self.cleanups.append(news.close)
        local = free_port()
        self.start("[nntp]\nuse=1\nlocport=%d\ngwport=%d\ngateway=localhost\n" % (local, news.port), local)
        with socket.create_connection(("127.0.0.1", local), timeout=10) as c:
            f = c.makefile("rb")
            self.assertEqual(f.readline(), b"200 tiny news server ready, posting allowed\r\n")
            c.sendall(b"QUIT\r\n")
            self.assertEqual(f.readline(), b"205 bye\r\n")


if __name__ == "__main__":
    unittest.main()

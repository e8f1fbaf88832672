# Notification mail through a mail program that refuses the message: the blocked object is
# answered as always, and the program's failure reaches the log whether the notification
# process or the session's own thread ran it. A mail program that relays by SMTP to a
# server that stalls is ended by a stop of the daemon, which leaves nothing behind.
import os
import socket
import threading

import pytest

from harness import (WAIT, Client, eicar, icap_request, process_gone, read_text,
                     request_bytes, require_test_seams, wait_until)

RECIPIENT = "admin@example.com"


@pytest.mark.parametrize("process", ["1", "0"], ids=["notification-process", "session-thread"])
def test_a_refusing_mail_program_is_logged_and_blocks_nothing(e2e, origin, monkeypatch,
                                                              process):
    require_test_seams("the mail program is chosen through KSPL_TEST_SENDMAIL")
    # The program closes its input unread and fails; the mail (a template larger than a
    # pipe holds) is still being fed to it then.
    program = os.path.join(e2e.directory, "refusing-sendmail")
    with open(program, "w") as f:
        f.write("#!/bin/sh\nexec 0<&-\nexit 75\n")
    os.chmod(program, 0o755)
    monkeypatch.setenv("KSPL_TEST_SENDMAIL", program)
    monkeypatch.setenv("KSPL_TEST_MAIL", "")
    templates = os.path.join(e2e.directory, "templates")
    os.makedirs(templates, exist_ok=True)
    with open(os.path.join(templates, "alert.mail"), "w") as f:
        f.write("ALERT: %ALERT%\n" + "padding line of the alert mail\n" * 8000)
    if process == "0":
        e2e.expect_error(r"^failed to send alert email to %s$" % RECIPIENT)
    origin.serve("/dl/e.com", eicar())
    daemon = e2e.start(EmailTo=RECIPIENT, NotificationProcess=process,
                       TemplateDir=templates)
    with Client(daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/dl/e.com")))
        assert c.response().status == 403
    daemon.wait_log(r"^mail program %s exited with status 75$" % program, "WARNING")
    wait_until(lambda: not [n for n in daemon.temp_files() if "kspl_notify_" in n],
               "the notice file to go")


# ---- a mail program that relays by SMTP, to a server that stalls ----

# A sendmail-like program: sends its standard input (head and text) to the SMTP server
# at argv[1] for the recipients that follow "-oi", with Python's SMTP client (which
# stuffs dots and ends lines with CR LF), and waits as long as the server does.
SMTP_SENDMAIL = """#!/usr/bin/python3
import smtplib, sys
host, port = sys.argv[1].rsplit(":", 1)
recipients = [a for a in sys.argv[2:] if a != "-oi"]
message = sys.stdin.buffer.read()
with smtplib.SMTP(host, int(port)) as smtp:
    smtp.sendmail("palisar@example.com", recipients, message)
"""


class StallingSmtpServer:
    """An SMTP server on a free loopback port that takes one message and then never
    answers its end of data; message_in is set when the whole message has arrived."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.message_in = threading.Event()
        self.released = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(WAIT)
            stream = conn.makefile("rb")
            try:
                conn.sendall(b"220 mail.test ESMTP\r\n")
                while not self.message_in.is_set():
                    line = stream.readline()
                    if not line:
                        return
                    verb = line[:4].upper()
                    if verb in (b"EHLO", b"HELO"):
                        conn.sendall(b"250-mail.test\r\n250-8BITMIME\r\n250 SIZE 1000000\r\n")
                    elif verb == b"DATA":
                        conn.sendall(b"354 go ahead\r\n")
                        while stream.readline() not in (b".\r\n", b""):
                            pass
                        self.message_in.set()
                    else:
                        conn.sendall(b"250 OK\r\n")
                # The end of data is never answered; the connection stays until released.
                self.released.wait(WAIT)
            except OSError:
                pass  # the client went; message_in tells whether the mail came

    def close(self):
        self.released.set()
        self.sock.close()
        self.thread.join(WAIT)


@pytest.fixture
def stalling_relay(e2e, monkeypatch):
    """The SMTP-relaying mail program, as the daemon's only one, and the stalling server
    it talks to; returns the server."""
    require_test_seams("the mail program is chosen through KSPL_TEST_SENDMAIL")
    server = StallingSmtpServer()
    program = os.path.join(e2e.directory, "smtp-sendmail")
    with open(program, "w") as f:
        f.write(SMTP_SENDMAIL)
    os.chmod(program, 0o755)
    # The wrapper puts the server's address before the arguments the daemon gives.
    wrapper = os.path.join(e2e.directory, "sendmail")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec %s %s "$@"\n' % (program, server.address))
    os.chmod(wrapper, 0o755)
    monkeypatch.setenv("KSPL_TEST_SENDMAIL", wrapper)
    monkeypatch.setenv("KSPL_TEST_MAIL", "")
    yield server
    server.close()


def mail_programs(daemon_pid):
    """Process ids of the daemon's children that run the mail program."""
    found = []
    for task in os.listdir("/proc/%d/task" % daemon_pid):
        for pid in read_text("/proc/%d/task/%s/children" % (daemon_pid, task)).split():
            if "smtp-sendmail" in read_text("/proc/%s/cmdline" % pid):
                found.append(int(pid))
    return found


# A stop while a session thread waits for a mail program whose server stalls: the program
# is ended and logged, the session goes on to answer its client, and the stop leaves no
# program running and no notice file behind (it used to wait for the session until its
# time ran out, then end the process without either).
@pytest.mark.parametrize("protocol,pool", [("http", "0"), ("icap", "0"), ("http", "2")],
                         ids=["http", "icap", "http-worker-pool"])
def test_a_stop_ends_a_stalled_mail_program_and_leaves_nothing(e2e, origin, stalling_relay,
                                                                protocol, pool):
    e2e.expect_error(r"^failed to send alert email to %s$" % RECIPIENT)
    origin.serve("/dl/e.com", eicar())
    daemon = e2e.start(EmailTo=RECIPIENT, NotificationProcess="0", ICAPPort="free",
                       WorkerPoolSize=pool)
    if protocol == "http":
        client = Client(daemon.port, timeout=WAIT)
        client.send(request_bytes("GET", origin.url("/dl/e.com")))
    else:
        client = daemon.icap()
        client.send(icap_request(
            "RESPMOD", "icap://127.0.0.1:%d/x" % daemon.icap_port,
            req_head=b"GET http://h/e.com HTTP/1.1\r\nHost: h\r\n\r\n",
            res_head=b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(eicar()),
            body=eicar()))
    with client:
        assert stalling_relay.message_in.wait(WAIT), "the mail did not reach the server"
        programs = mail_programs(daemon.proc.pid)
        assert len(programs) == 1, programs
        assert daemon.stop() == 0
        wait_until(lambda: process_gone(programs[0]), "the mail program to end")
        assert daemon.log_matching(
            r"^mail program \S+/sendmail was stopped: the daemon is shutting down$", "WARNING")
        assert not [n for n in daemon.temp_entries() if "kspl_notify_" in n]
        # The session answered its client before it ended.
        if protocol == "http":
            assert client.response().status == 403
        else:
            answer = client.answer()
            assert answer.status == 200 and answer.heads["res-hdr"].startswith(b"HTTP/1.0 403 ")

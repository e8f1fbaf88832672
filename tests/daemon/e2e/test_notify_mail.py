# Notification mail through a mail program that refuses the message: the blocked object is
# answered as always, and the program's failure reaches the log whether the notification
# process or the session's own thread ran it.
import os

import pytest

from harness import WAIT, Client, eicar, request_bytes, require_test_seams, wait_until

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
